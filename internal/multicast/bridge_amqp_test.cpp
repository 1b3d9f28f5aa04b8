// The bridge listeners against a real broker (scripts/artemis.sh;
// DPX_TEST_AMQP_URL, DPX_TEST_AMQP_USER and DPX_TEST_AMQP_PASSWORD from its
// test.env), with the bridge played by a plain sender on the same address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <proton/binary.hpp>

#include <filesystem>
#include <thread>

#include "internal/multicast/bridge.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;
using kdamqp::testing::BrokerSettings;
using kdamqp::testing::Env;
using kdamqp::testing::Harness;
using kdamqp::testing::OwnBroker;
using kdamqp::testing::Unique;
using kdamqp::testing::WaitUntil;

constexpr const char* kStatus = "ETH_A2_PLC_OBITP_STS_M";

class BridgeBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("DPX_TEST_AMQP_URL").empty()) {
      GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set: start a broker with scripts/artemis.sh";
    }
    address_ = "pubsub/quil/onboard/" + Unique() + "/ethpd";
    chainmonitoring::DefaultStore().Reset();
  }

  void Publish(const std::function<void(proton::message&)>& make) {
    proton::message m;
    m.to(address_);
    make(m);
    ASSERT_FALSE(bridge_.conn->Send(async::Never(), "bridge", address_, kdamqp::Message(m)));
  }
  void PublishFrame(const std::string& name, std::vector<std::uint8_t> payload) {
    Publish([&](proton::message& m) {
      m.properties().put("frameName", name);
      m.body(proton::binary(payload.begin(), payload.end()));
    });
  }

  // A listener's subscription begins when its link attaches; its first
  // receive on the empty subscription times out, and says so.
  void WaitForSubscription(logging::CaptureOutput& log, const std::string& link) {
    ASSERT_TRUE(WaitUntil(
        [&] { return log.Count("'" + link + "' timed out receiving message, trying again") > 0; },
        30000ms));
  }

  std::optional<store::Message> Stored(const std::string& frame) {
    for (auto& m : frames_->GetAllMessages()) {
      if (m.Frame == frame) return m;
    }
    return std::nullopt;
  }
  bool WaitStored(const std::string& frame, const std::vector<std::uint8_t>& payload) {
    return WaitUntil(
        [&] {
          auto m = Stored(frame);
          return m && m->Message == payload;
        },
        20000ms);
  }

  std::string address_;
  Harness bridge_{BrokerSettings()};
  Harness service_{BrokerSettings(500ms)};
  std::shared_ptr<store::Store> frames_ = store::New();
  std::shared_ptr<baseline::VersionQueue> versions_ = std::make_shared<baseline::VersionQueue>(1);
  std::shared_ptr<Pipeline> pipeline_ =
      std::make_shared<Pipeline>(SetupEthpdFilters(), frames_, versions_);
};

ethpd::model::Frame Def(const std::string& name, const std::string& source) {
  ethpd::model::Frame f;
  f.name = name;
  f.source = source;
  f.size = 32;
  f.period = std::chrono::milliseconds(100);
  return f;
}

int Logged(logging::CaptureOutput& log, const std::string& message, const std::string& error) {
  int n = 0;
  for (const auto& e : log.Entries()) {
    if (e.message == message && e.fields.count("error") && e.fields.at("error") == error) ++n;
  }
  return n;
}

TEST_F(BridgeBrokerTest, MeasurementListenerDeliversValidFramesAndDropsTheRest) {
  logging::ScopedCapture log;
  ethpd::model::Frames defs;
  defs.emplace("ETH_X", Def("ETH_X", "SYS_X"));
  defs.emplace("ETH_MARK", Def("ETH_MARK", "SYS_M"));
  pipeline_->StartStoring(defs);
  async::StopSignal stop;
  async::TaskCounter tasks;
  NewEthpdMulticastBridgeListener(true, service_.conn, pipeline_, address_, defs, std::nullopt)
      ->Start(stop, tasks);
  WaitForSubscription(*log, kBridgeListenerName);

  const proton::binary bytes(std::string("\x01\x02\x03\x04", 4));
  Publish([&](proton::message& m) {
    m.properties().put("frameName", std::int64_t{7});
    m.body(bytes);
  });
  Publish([&](proton::message& m) {
    m.properties().put("frameName", std::string());
    m.body(bytes);
  });
  Publish([&](proton::message& m) { m.body(bytes); });
  Publish([&](proton::message& m) {
    m.properties().put("frameName", std::string("ETH_X"));
    m.body(bytes);
    m.inferred(true);  // a data section
  });
  PublishFrame("ETH_UNKNOWN", {9});
  PublishFrame("ETH_X", {1, 2, 3, 4});
  ASSERT_TRUE(WaitStored("ETH_X", {1, 2, 3, 4}));
  const auto first = Stored("ETH_X")->Received;
  EXPECT_EQ(Stored("ETH_X")->Source, "SYS_X");
  std::this_thread::sleep_for(1s);
  PublishFrame("ETH_X", {5, 6, 7, 8});
  ASSERT_TRUE(WaitStored("ETH_X", {5, 6, 7, 8}));
  // Stamped when received: about a second apart, as published.
  EXPECT_GE(Stored("ETH_X")->Received - first, 800ms);
  // Everything published before the marker has been handled once it is in.
  PublishFrame("ETH_MARK", {1});
  ASSERT_TRUE(WaitStored("ETH_MARK", {1}));

  for (const char* why : {"frameName is not a string", "frameName is an empty string",
                          "no frameName present", "message value type not bytes"}) {
    EXPECT_EQ(Logged(*log, "invalid message discarded", why), 1) << why;
  }
  EXPECT_EQ(Logged(*log, "could not get frame source", "frame \"ETH_UNKNOWN\" not found"), 1);
  EXPECT_EQ(chainmonitoring::Rate("FromRS_SYS_X", "ethpd")->GetValue(), 2u);
  stop.Cancel();
  EXPECT_TRUE(tasks.WaitFor(10s));
}

// The status-frame source delivers only the status frame, also behind more
// unwanted frames than its link's credit; every other receiver still gets
// them all; and the measurement listener takes its link over afterwards.
TEST_F(BridgeBrokerTest, FrameSourceDeliversOnlyTheStatusFrameAndLeavesTheRest) {
  logging::ScopedCapture log;
  Harness other_side(BrokerSettings(500ms));
  ASSERT_FALSE(other_side.conn->Receive(async::Never(), "another-receiver", address_).ok());

  auto source = NewMulticastBridgeFrameSource(true, service_.conn, address_);
  async::StopSignal stop;
  ASSERT_FALSE(source->Start(stop, pipeline_));
  ASSERT_FALSE(source->Start(stop, pipeline_));  // once only
  WaitForSubscription(*log, kBridgeListenerName);

  const int unwanted = static_cast<int>(kBridgeListenerCredit) + 20;
  for (int i = 0; i < unwanted; ++i) {
    PublishFrame("ETH_A1_BCU_A1_INFO_M", {static_cast<std::uint8_t>(i), 0, 0, 0});
  }
  std::vector<std::uint8_t> status(128, 0);
  status[88] = 5;
  status[89] = 1;
  PublishFrame(kStatus, status);
  auto [version, got] = versions_->ReceiveFor(20s);
  ASSERT_TRUE(version.has_value());
  EXPECT_EQ(*version, (baseline::Version{5, 1}));
  EXPECT_EQ(log->Count("undesired message dropped"), unwanted);
  async::StopSignal stopped;
  source->Stop([stopped] { stopped.Cancel(); });
  ASSERT_TRUE(stopped.WaitFor(20s));

  for (int i = 0; i < unwanted; ++i) {
    auto m = other_side.conn->Receive(async::Never(), "another-receiver", address_);
    ASSERT_TRUE(m.ok()) << i << ": " << m.error().Message();
    ASSERT_FALSE(other_side.conn->AcceptMessage(async::Never(), "another-receiver", m->message));
    auto frame = ValidateMessage(m->message.amqp());
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(frame->FrameName, "ETH_A1_BCU_A1_INFO_M");
    EXPECT_EQ(frame->Payload[0], static_cast<std::uint8_t>(i));
  }

  ethpd::model::Frames defs;
  defs.emplace("ETH_A1_BCU_A1_INFO_M", Def("ETH_A1_BCU_A1_INFO_M", "BCU"));
  pipeline_->StartStoring(defs);
  async::StopSignal listener_stop;
  async::TaskCounter tasks;
  NewEthpdMulticastBridgeListener(true, service_.conn, pipeline_, address_, defs, std::nullopt)
      ->Start(listener_stop, tasks);
  PublishFrame("ETH_A1_BCU_A1_INFO_M", {99, 0, 0, 0});
  EXPECT_TRUE(WaitStored("ETH_A1_BCU_A1_INFO_M", {99, 0, 0, 0}));
  listener_stop.Cancel();
  EXPECT_TRUE(tasks.WaitFor(10s));
}

// Many frames in a row, more than the link's window several times over: the
// credit given back in batches lets every one through, once. Stopping a
// listener that waits for a frame is no failure: the receive the stop signal
// ends is noted at debug level only.
TEST_F(BridgeBrokerTest, ManyFramesArriveOnceInOrderAndStoppingLogsNoError) {
  Harness waiting(BrokerSettings());  // no receive time limit: receives wait
  ethpd::model::Frames defs;
  defs.emplace("ETH_X", Def("ETH_X", "SYS_X"));
  pipeline_->StartStoring(defs);
  logging::ScopedCapture log;
  const int n = 3 * static_cast<int>(kBridgeListenerCredit) + 7;
  {
    async::StopSignal stop;
    async::TaskCounter tasks;
    NewEthpdMulticastBridgeListener(true, waiting.conn, pipeline_, address_, defs, std::nullopt)
        ->Start(stop, tasks);
    // Published until the subscription exists and the first frame is stored.
    ASSERT_TRUE(WaitUntil(
        [&] {
          PublishFrame("ETH_X", {0xFF, 0, 0, 0});
          return WaitUntil([&] { return Stored("ETH_X").has_value(); }, 200ms);
        },
        30000ms));
    const std::uint64_t before = chainmonitoring::Rate("FromRS_SYS_X", "ethpd")->GetValue();
    for (int i = 0; i < n; ++i) {
      PublishFrame("ETH_X",
                   {static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1, 1});
    }
    const std::vector<std::uint8_t> last = {static_cast<std::uint8_t>((n - 1) >> 8),
                                            static_cast<std::uint8_t>(n - 1), 1, 1};
    ASSERT_TRUE(WaitStored("ETH_X", last));
    EXPECT_EQ(chainmonitoring::Rate("FromRS_SYS_X", "ethpd")->GetValue() - before,
              static_cast<std::uint64_t>(n));
    stop.Cancel();
    ASSERT_TRUE(tasks.WaitFor(10s));
  }
  EXPECT_EQ(log->Count(logging::Level::kError,
                       "error receiving AMQP message on receiver 'dpx_ztr_ethpd_listener'"),
            0);
  EXPECT_LE(log->Count(logging::Level::kDebug,
                       "error receiving AMQP message on receiver 'dpx_ztr_ethpd_listener'"),
            1);
  EXPECT_EQ(log->Count(logging::Level::kError,
                       "error accepting AMQP message on receiver 'dpx_ztr_ethpd_listener'"),
            0);
}

// While the broker cannot be reached every receive fails at once: the
// listener pauses after the same error again instead of spinning, and the
// stop signal ends the pause at once.
TEST(BridgeWithoutBroker, PausesOnARepeatedErrorAndStopsAtOnce) {
  logging::ScopedCapture log;
  kdamqp::ConnectionSettings s;
  s.url = "amqp://127.0.0.1:1";
  s.authentication = "ANONYMOUS";
  Harness nowhere(s);
  auto pipeline = std::make_shared<Pipeline>(SetupEthpdFilters(), store::New(),
                                             std::make_shared<baseline::VersionQueue>(1));
  async::StopSignal stop;
  async::TaskCounter tasks;
  NewEthpdMulticastBridgeListener(true, nowhere.conn, pipeline, "pubsub/x", {}, std::nullopt)
      ->Start(stop, tasks);
  const char* again = "error receiving AMQP message on receiver again 'dpx_ztr_ethpd_listener'";
  ASSERT_TRUE(WaitUntil([&] { return log->Count(again) >= 1; }, 20000ms));
  std::this_thread::sleep_for(3s);
  // Paused 2 s after each repeat: at most a handful of attempts, not thousands.
  EXPECT_LE(log->Count(again), 4);
  EXPECT_EQ(log->Count(logging::Level::kError,
                       "error receiving AMQP message on receiver 'dpx_ztr_ethpd_listener'"),
            1);
  const auto asked = std::chrono::steady_clock::now();
  stop.Cancel();
  ASSERT_TRUE(tasks.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
}

std::chrono::microseconds CPUTime() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// While the broker is away the listener waits instead of spinning; when it
// is back, frames flow again.
TEST(BridgeBrokerRestart, AwayForTenSecondsCostsNoCPUAndFramesFlowAgain) {
  if (Env("DPX_TEST_ARTEMIS").empty()) GTEST_SKIP() << "DPX_TEST_ARTEMIS is not set";
  OwnBroker broker;
  ASSERT_TRUE(broker.Run("start"));
  auto settings = BrokerSettings(500ms);
  settings.url = broker.url();
  Harness service(settings);
  settings.receive_timeout = 0ms;
  Harness bridge(settings);
  const std::string address = "pubsub/quil/onboard/" + Unique() + "/ethpd";
  auto publish = [&](std::uint8_t b) {
    proton::message m;
    m.to(address);
    m.properties().put("frameName", std::string("ETH_X"));
    m.body(proton::binary(std::string(1, static_cast<char>(b))));
    return !bridge.conn->Send(async::Never(), "bridge", address, kdamqp::Message(m));
  };

  logging::ScopedCapture log;
  auto frames = store::New();
  auto pipeline = std::make_shared<Pipeline>(SetupEthpdFilters(), frames,
                                             std::make_shared<baseline::VersionQueue>(1));
  ethpd::model::Frames defs;
  defs.emplace("ETH_X", Def("ETH_X", "SYS_X"));
  pipeline->StartStoring(defs);
  async::StopSignal stop;
  async::TaskCounter tasks;
  NewEthpdMulticastBridgeListener(true, service.conn, pipeline, address, defs, std::nullopt)
      ->Start(stop, tasks);
  auto stored = [&](std::uint8_t b) {
    for (auto& m : frames->GetAllMessages()) {
      if (m.Frame == "ETH_X" && m.Message == std::vector<std::uint8_t>{b}) return true;
    }
    return false;
  };
  // Published until the listener's subscription exists and takes it.
  ASSERT_TRUE(WaitUntil([&] { return publish(1) && stored(1); }, 30000ms));

  ASSERT_TRUE(broker.Run("stop"));
  const char* again = "error receiving AMQP message on receiver again 'dpx_ztr_ethpd_listener'";
  const int repeats_before = log->Count(again);
  const auto cpu_before = CPUTime();
  std::this_thread::sleep_for(10s);
  const auto cpu_away = CPUTime() - cpu_before;
  // A receive loop without a pause would burn the whole 10 s of a core.
  EXPECT_LT(cpu_away, 2s) << "CPU while the broker was away";
  // One attempt per 2-second pause.
  EXPECT_LE(log->Count(again) - repeats_before, 6);

  ASSERT_TRUE(broker.Run("start"));
  EXPECT_TRUE(WaitUntil([&] { return publish(2) && stored(2); }, 90000ms))
      << "no frame came through after the broker came back";
  stop.Cancel();
  EXPECT_TRUE(tasks.WaitFor(10s));
}

}  // namespace
}  // namespace dpx::multicast
