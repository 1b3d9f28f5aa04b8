// End to end with the on-train default: the real dpx_ztr binary, with the
// committed local configuration switched to AMQP and the multicast bridge,
// against the broker of scripts/artemis.sh (DPX_TEST_AMQP_URL,
// DPX_TEST_AMQP_USER, DPX_TEST_AMQP_PASSWORD) and the simulated train playing
// the bridge. Runs inside the private network namespace of the multicast
// tests.
//
// Checked: the baseline is detected from the status frame relayed on the
// bridge address with the rolling-stock number filled in; the JRU telegrams
// relayed under the configured source's name reach the shore address with
// every STM driver ID wiped and nothing else changed; SIGTERM ends the
// service in order.
#include <gtest/gtest.h>
#include <unistd.h>
#include <proton/binary.hpp>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "internal/jru/wipers.h"
#include "pkg/ethpd/definitions/definitions.h"
#include "tests/e2e/service_process.h"
#include "tools/simtrain/bridge.h"
#include "tools/simtrain/jru.h"
#include "tools/simtrain/train.h"

namespace dpx::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(BridgeEndToEnd, BaselineOverTheBridgeAndJRUReachesTheShoreWiped) {
  if (EnvVar("DPX_TEST_AMQP_URL").empty()) GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set";
  const fs::path dir = fs::temp_directory_path() / ("dpx_bridge_e2e_" + std::to_string(::getpid()));
  fs::create_directories(dir / "spool");
  const std::string rsu = std::to_string(::getpid() % 100000);

  kdamqp::ConnectionSettings settings;
  settings.url = EnvVar("DPX_TEST_AMQP_URL");
  settings.authentication = "SASL";
  settings.credential = EnvVar("DPX_TEST_AMQP_USER");
  settings.secret = EnvVar("DPX_TEST_AMQP_PASSWORD");

  // The shore, subscribed before anything can be sent.
  auto shore_settings = settings;
  shore_settings.receive_timeout = 1s;
  async::StopSignal stop;
  async::TaskCounter tasks;
  auto shore = kdamqp::NewAMQPConnection(stop, tasks, shore_settings);
  ASSERT_TRUE(shore.ok());
  const std::string jru_address = "pubsub/quil/toshore/" + rsu + "/jru-data.v1";
  (void)(*shore)->Receive(async::Never(), "shore", jru_address);

  // The configuration names "pubsub/quil/onboard/<rsu-number>/ethpd".
  const std::string bridge_address = "pubsub/quil/onboard/" + rsu + "/ethpd";
  auto publisher = simtrain::BridgePublisher::New(settings, bridge_address);
  ASSERT_TRUE(publisher.ok());

  const auto service = StartService(ServiceEnv(dir / "spool",
                                               {
                                                   "QUIL_RSU_ZTR_VT_CLIENT_DISABLED=true",
                                                   "QUIL_RSU_ZTR_AMQP_CLIENT_DISABLED=false",
                                                   "QUIL_RSU_ZTR_MULTICAST_BRIDGE_DISABLED=false",
                                                   "AMQP_URL=" + settings.url,
                                                   "AMQP_CREDENTIAL=" + settings.credential,
                                                   "AMQP_SECRET=" + settings.secret,
                                                   "DPX_ZTR__AMQP__AUTHENTICATION=SASL",
                                               },
                                               rsu),
                                    dir / "dpx_ztr.log");

  auto definitions = ethpd::definitions::Load();
  ASSERT_TRUE(definitions.ok());
  simtrain::Options options;
  options.state.major = 5;
  options.state.minor = 1;
  auto train = simtrain::Train::New(definitions->at("5.1"), options);
  ASSERT_TRUE(train.ok());
  auto* bridge = publisher->get();
  (*train)->SetOnSent(
      [bridge](const simtrain::Sent& s) { bridge->Publish(s.frame->name, s.payload); });
  const std::uint32_t driver = 0xC0FFEE42;
  // The source of configs/local.yml; by UDP too, which the service must not
  // take with the bridge enabled.
  auto recorder = simtrain::JRURecorder::New({{"JRU_CAB1", "239.192.20.1:20001"}}, 200ms, driver);
  ASSERT_TRUE(recorder.ok());
  std::vector<jru::Telegram> sent;
  std::mutex sent_mu;
  (*recorder)->SetOnSent([&](const simtrain::JRUSource& s, const jru::Telegram& t) {
    {
      std::lock_guard lock(sent_mu);
      sent.push_back(t);
    }
    bridge->Publish(s.name, t);
  });
  (*train)->Start();
  (*recorder)->Start();

  std::vector<kdamqp::Message> received;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (received.size() < 3 && std::chrono::steady_clock::now() < deadline) {
    auto m = (*shore)->Receive(async::Never(), "shore", jru_address);
    if (m.ok()) received.push_back(std::move(m->message));
  }
  (*recorder)->Stop();
  (*train)->Stop();
  ASSERT_GE(received.size(), 3u) << service->Log();

  const auto wiper = jru::NewSensitiveDataWiper(
      {{"train_running_number", {.byte_offset = 4, .bit_offset = 0, .size_in_bits = 16}}});
  for (const auto& m : received) {
    ASSERT_EQ(m.amqp().body().type(), proton::BINARY);
    auto b = proton::get<proton::binary>(m.amqp().body());
    const jru::Telegram got(b.begin(), b.end());
    EXPECT_EQ(simtrain::STMDriverIDs(got), std::vector<std::uint32_t>{0});
    // It is one of the telegrams sent, wiped by the configured chain and
    // otherwise unchanged.
    bool matches = false;
    std::lock_guard lock(sent_mu);
    for (auto t : sent) {
      ASSERT_FALSE(wiper->Wipe(t));
      if (t == got) matches = true;
    }
    EXPECT_TRUE(matches);
    EXPECT_EQ(proton::get<std::string>(m.amqp().properties().get("version")), "5.1");
  }

  EXPECT_EQ(service->Terminate(20s), 0);
  const std::string log = service->Log();
  EXPECT_NE(
      log.find("Received initial ETH_A2_PLC_OBITP_STS_M frame containing baseline version 5.1"),
      std::string::npos);
  EXPECT_NE(log.find("jru multicast setup aborted - multicast bridge enabled"), std::string::npos);
  (*publisher)->Stop();
  (*shore)->Close();
  stop.Cancel();
  tasks.Wait();
  if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace dpx::e2e
