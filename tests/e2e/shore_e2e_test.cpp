// End to end towards the shore: the real dpx_ztr binary with the committed
// local configuration, the simulated train and a real broker (Apache ActiveMQ
// Artemis from scripts/artemis.sh; DPX_TEST_AMQP_URL, DPX_TEST_AMQP_USER and
// DPX_TEST_AMQP_PASSWORD from its test.env). A shore consumer reads the
// measurements messages with the AMQP types they have on the wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
#include "tools/shoresink/sink.h"
#include "tools/simtrain/train.h"

namespace dpx::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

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
  if (Env("DPX_TEST_AMQP_URL").empty()) {
    GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set: start a broker with scripts/artemis.sh start";
  }
  const fs::path dir = fs::temp_directory_path() / ("dpx_shore_e2e_" + std::to_string(::getpid()));
  fs::create_directories(dir / "spool");
  const std::string address = "pubsub/quil/toshore/4711/dpx/measurements.v1";

  // The shore, subscribed before the service starts.
  async::StopSignal stop;
  async::TaskCounter tasks;
  kdamqp::ConnectionSettings settings;
  settings.url = Env("DPX_TEST_AMQP_URL");
  settings.authentication = "SASL";
  settings.credential = Env("DPX_TEST_AMQP_USER");
  settings.secret = Env("DPX_TEST_AMQP_PASSWORD");
  settings.receive_timeout = 500ms;
  auto shore = kdamqp::NewAMQPConnection(stop, tasks, settings);
  ASSERT_TRUE(shore.ok()) << shore.error().Message();
  ASSERT_FALSE((*shore)->ReceiveWithOpts(stop, "shore", address, {}).ok());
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

  const fs::path log = dir / "dpx_ztr.log";
  const std::string config = FasterLocalConfig(dir);
  std::vector<std::string> env = {
      "QUIL_RSU_TYPE=ZTR",
      "QUIL_RSU_NR=4711",
      "PATH=/usr/bin:/bin",
      "QUIL_RSU_ZTR_VT_CLIENT_DISABLED=true",
      "AMQP_URL=" + settings.url,
      "AMQP_CREDENTIAL=" + settings.credential,
      "AMQP_SECRET=" + settings.secret,
      "DPX_ZTR__EVENTS__LISTEN_PORT=" + std::to_string(FreePort()),
      "DPX_ZTR__METRICS__PROMETHEUS__PORT=" + std::to_string(FreePort()),
      "DPX_ZTR__SDIAG__PORT=" + std::to_string(FreePort()),
      "DPX_ZTR__CHAINMONITORING__SPOOL_DIRECTORY=" + (dir / "spool").string(),
  };
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The configuration names its enumeration files relative to the repository.
    if (::chdir(DPX_SOURCE_DIR) != 0) ::_exit(126);
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(DPX_ZTR_BINARY), const_cast<char*>("--config"),
                    const_cast<char*>(config.c_str()), nullptr};
    ::execve(DPX_ZTR_BINARY, argv, envp.data());
    ::_exit(127);
  }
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
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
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
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (HasFailure()) {
    std::ifstream in(log);
    std::cerr << "---- dpx_ztr log ----\n" << in.rdbuf() << "---------------------\n";
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace dpx::e2e
