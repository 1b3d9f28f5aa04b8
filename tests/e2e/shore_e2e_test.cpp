// End to end towards the shore: the real dpx_ztr binary with the committed
// local configuration, the simulated train and a real broker (Apache ActiveMQ
// Artemis from scripts/artemis.sh; DPX_TEST_AMQP_URL, DPX_TEST_AMQP_USER and
// DPX_TEST_AMQP_PASSWORD from its test.env). A shore consumer reads the
// measurements messages with the AMQP types they have on the wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/ethpd/definitions/definitions.h"
#include "pkg/kdamqp/connection.h"
#include "tests/e2e/service_process.h"
#include "tools/shoresink/sink.h"
#include "tools/simtrain/train.h"

namespace dpx::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The committed local configuration with shorter sending intervals.
std::string FasterLocalConfig(const fs::path& dir) {
  std::ifstream in(std::string(DPX_SOURCE_DIR) + "/configs/local.yml");
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"frequency: 10s", "frequency: 1s"}, {"frequency: 30s", "frequency: 2s"}}) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at)) {
      s.replace(at, from.size(), to);
    }
  }
  const fs::path out = dir / "local-fast.yml";
  std::ofstream(out) << s;
  return out.string();
}

TEST(ShoreEndToEnd, MeasurementsReachTheShoreAtEachFilesFrequencyNumberedFromOne) {
  if (EnvVar("DPX_TEST_AMQP_URL").empty()) {
    GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set: start a broker with scripts/artemis.sh start";
  }
  const fs::path dir = fs::temp_directory_path() / ("dpx_shore_e2e_" + std::to_string(::getpid()));
  fs::create_directories(dir / "spool");
  const std::string address = "pubsub/quil/toshore/4711/dpx/measurements.v1";

  // The shore, subscribed before the service starts.
  async::StopSignal stop;
  async::TaskCounter tasks;
  kdamqp::ConnectionSettings settings;
  settings.url = EnvVar("DPX_TEST_AMQP_URL");
  settings.authentication = "SASL";
  settings.credential = EnvVar("DPX_TEST_AMQP_USER");
  settings.secret = EnvVar("DPX_TEST_AMQP_PASSWORD");
  settings.receive_timeout = 500ms;
  auto shore = kdamqp::NewAMQPConnection(stop, tasks, settings);
  ASSERT_TRUE(shore.ok()) << shore.error().Message();
  ASSERT_FALSE((*shore)->Receive(stop, "shore", address).ok());
  std::mutex mu;
  std::map<std::string, std::vector<json>> by_file;  // enumeration → messages
  async::TaskCounter consumers;
  async::Go(
      [&] {
        shoresink::Consume(
            stop, **shore, address,
            [&](const json& m) {
              const json& map = m["body"]["value"].at(0)["value"];
              for (const auto& entry : map) {
                if (entry[0]["value"] == "enumeration") {
                  std::lock_guard lock(mu);
                  by_file[entry[1]["value"]].push_back(m);
                }
              }
            },
            nullptr);
      },
      &consumers);

  auto definitions = ethpd::definitions::Load();
  ASSERT_TRUE(definitions.ok()) << definitions.error().Message();
  simtrain::Options options;
  options.state.major = 5;
  options.state.minor = 1;
  auto train = simtrain::Train::New(definitions->at("5.1"), options);
  ASSERT_TRUE(train.ok()) << train.error().Message();

  const auto service = StartService(ServiceEnv(dir / "spool",
                                               {
                                                   "QUIL_RSU_ZTR_VT_CLIENT_DISABLED=true",
                                                   "AMQP_URL=" + settings.url,
                                                   "AMQP_CREDENTIAL=" + settings.credential,
                                                   "AMQP_SECRET=" + settings.secret,
                                               }),
                                    dir / "dpx_ztr.log", FasterLocalConfig(dir));
  (*train)->Start();

  // Four messages of the frequent file and three of the slow one.
  const std::map<std::string, std::pair<std::size_t, std::chrono::milliseconds>> want{
      {"measurements_general_5.1.yml", {4, 1s}}, {"measurements_version_5.1.yml", {3, 2s}}};
  auto enough = [&] {
    std::lock_guard lock(mu);
    for (const auto& [file, w] : want) {
      if (by_file[file].size() < w.first) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!enough() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  (*train)->Stop();
  // Bounded only so that a hung shutdown fails here rather than at the test's time-out.
  const int status = service->Terminate(60s);
  stop.Cancel();
  consumers.Wait();
  (*shore)->Close();
  tasks.Wait();

  std::lock_guard lock(mu);
  bool ok = true;
  for (const auto& [file, w] : want) {
    SCOPED_TRACE(file);
    const auto& messages = by_file[file];
    if (messages.size() < w.first) {
      ADD_FAILURE() << "too few measurements messages reached the shore: " << messages.size();
      continue;
    }
    std::vector<std::int64_t> created;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const json& m = messages[i];
      EXPECT_EQ(m["application_properties"]["sequence"],
                (json{{"type", "long"}, {"value", static_cast<std::int64_t>(i + 1)}}));
      EXPECT_EQ(m["application_properties"]["designation"],
                (json{{"type", "ushort"}, {"value", 4711}}));
      created.push_back(m["properties"]["creation_time_ms"].get<std::int64_t>());
      // Early messages may come before every frame did; the last one may not.
      if (i + 1 < messages.size()) continue;
      for (const auto& e : m["body"]["value"][0]["value"]) {
        if (e[0]["value"] != "measurements") continue;
        for (const auto& element : e[1]["value"]) ok = ok && element["type"] != "null";
      }
    }
    // A ticker at the file's frequency: never faster, on average not much slower.
    const auto span = created.back() - created.front();
    const auto per = span / static_cast<std::int64_t>(created.size() - 1);
    EXPECT_GE(per, w.second.count() * 9 / 10);
    EXPECT_LE(per, w.second.count() * 3);
  }
  // Every field of the committed files has a value once the train's frames arrived.
  EXPECT_TRUE(ok);
  EXPECT_EQ(status, 0) << "SIGTERM ends the service in order";
  if (HasFailure()) {
    std::cerr << "---- dpx_ztr log ----\n" << service->Log() << "---------------------\n";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dpx::e2e
