// The bridge listeners against a real broker (scripts/artemis.sh;
// DPX_TEST_AMQP_URL, DPX_TEST_AMQP_USER and DPX_TEST_AMQP_PASSWORD from its
// test.env), with the bridge played by a plain sender on the same address.
#include <gtest/gtest.h>
#include <unistd.h>
#include <proton/binary.hpp>

#include <thread>

#include "internal/multicast/bridge.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;
using kdamqp::testing::Harness;
using kdamqp::testing::WaitUntil;

constexpr const char* kStatus = "ETH_A2_PLC_OBITP_STS_M";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

kdamqp::ConnectionSettings Settings(std::chrono::milliseconds receive_timeout = 0ms) {
  kdamqp::ConnectionSettings s;
  s.url = Env("DPX_TEST_AMQP_URL");
  s.authentication = "SASL";
  s.credential = Env("DPX_TEST_AMQP_USER");
  s.secret = Env("DPX_TEST_AMQP_PASSWORD");
  s.receive_timeout = receive_timeout;
  return s;
}

std::string Unique() {
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

class BridgeBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("DPX_TEST_AMQP_URL").empty()) {
      GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set: start a broker with scripts/artemis.sh";
    }
    address = "pubsub/quil/onboard/" + Unique() + "/ethpd";
  }

  void Publish(const std::function<void(proton::message&)>& make) {
    proton::message m;
    m.to(address);
    make(m);
    ASSERT_FALSE(bridge.conn->Send(async::Never(), "bridge", address, kdamqp::Message(m)));
  }
  void PublishFrame(const std::string& name, std::vector<std::uint8_t> payload) {
    Publish([&](proton::message& m) {
      m.properties().put("frameName", name);
      m.body(proton::binary(payload.begin(), payload.end()));
    });
  }

  // The listener's subscription begins when its link attaches: publish a
  // probe until one comes through, and drain it.
  void WaitForSubscription(MessageQueue& out, const std::string& probe) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      PublishFrame(probe, {0x42});
      auto [m, status] = out.ReceiveFor(300ms);
      if (m) {
        while (out.ReceiveFor(300ms).first) {
        }
        return;
      }
    }
    FAIL() << "the listener never received";
  }

  std::string address;
  Harness bridge{Settings()};
  Harness service{Settings(500ms)};
};

ethpd::model::Frame Def(const std::string& name, const std::string& source) {
  ethpd::model::Frame f;
  f.name = name;
  f.source = source;
  f.size = 32;
  return f;
}

TEST_F(BridgeBrokerTest, MeasurementListenerDeliversValidFramesAndDropsTheRest) {
  logging::ScopedCapture log;
  ethpd::model::Frames frames;
  frames.emplace("ETH_X", Def("ETH_X", "SYS_X"));
  frames.emplace("ETH_PROBE", Def("ETH_PROBE", "SYS_P"));
  auto out = std::make_shared<MessageQueue>(0);
  async::StopSignal stop;
  async::TaskCounter tasks;
  NewEthpdMulticastBridgeListener(true, service.conn, out, address, frames, std::nullopt)
      ->Start(stop, tasks);
  WaitForSubscription(*out, "ETH_PROBE");
  chainmonitoring::DefaultStore().Reset();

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
  std::this_thread::sleep_for(1s);
  PublishFrame("ETH_X", {5, 6, 7, 8});

  auto [first, s1] = out->ReceiveFor(20s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Frame, "ETH_X");
  EXPECT_EQ(first->Source, "SYS_X");
  EXPECT_EQ(first->Message, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  auto [second, s2] = out->ReceiveFor(20s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->Message, (std::vector<std::uint8_t>{5, 6, 7, 8}));
  // Stamped when received: a second apart, as published.
  EXPECT_GE(second->Received - first->Received, 800ms);

  for (const char* why : {"frameName is not a string", "frameName is an empty string",
                          "no frameName present", "message value type not bytes"}) {
    int n = 0;
    for (const auto& e : log->Entries()) {
      if (e.message == "invalid message discarded" && e.fields.at("error") == why) ++n;
    }
    EXPECT_EQ(n, 1) << why;
  }
  int unknown = 0;
  for (const auto& e : log->Entries()) {
    if (e.message == "could not get frame source" &&
        e.fields.at("error") == "frame \"ETH_UNKNOWN\" not found")
      ++unknown;
  }
  EXPECT_EQ(unknown, 1);
  EXPECT_EQ(chainmonitoring::Rate("FromRS_SYS_X", "ethpd")->GetValue(), 2u);

  // Everything was settled: nothing comes again.
  EXPECT_FALSE(out->ReceiveFor(1500ms).first.has_value());
  stop.Cancel();
  EXPECT_TRUE(tasks.WaitFor(10s));
}

// The status-frame source gets only the status frame, also behind more
// unwanted frames than its link's credit; the unwanted ones stay on the
// broker for every other receiver.
TEST_F(BridgeBrokerTest, FrameSourceGetsOnlyTheStatusFrameAndLeavesTheRest) {
  logging::ScopedCapture log;
  ethpd::model::Frames frames;
  frames.emplace("ETH_A1_BCU_A1_INFO_M", Def("ETH_A1_BCU_A1_INFO_M", "BCU"));
  frames.emplace(kStatus, Def(kStatus, "HMI_CAB2"));
  auto out = std::make_shared<MessageQueue>(0);
  async::StopSignal listener_stop;
  async::TaskCounter tasks;
  NewEthpdMulticastBridgeListener(true, service.conn, out, address, frames, std::nullopt)
      ->Start(listener_stop, tasks);
  WaitForSubscription(*out, kStatus);

  auto detector = std::make_shared<MessageQueue>(0);
  auto source = NewMulticastBridgeFrameSource(true, service.conn, address);
  async::StopSignal stop;
  ASSERT_FALSE(source->Start(stop, detector));
  ASSERT_FALSE(source->Start(stop, detector));  // once only
  // Its subscription begins when its link attaches: the measurement listener
  // sees the probes too.
  std::thread drain([&] {
    while (out->ReceiveFor(2s).first) {
    }
  });
  WaitForSubscription(*detector, kStatus);
  drain.join();

  for (std::uint8_t i = 0; i < 25; ++i) PublishFrame("ETH_A1_BCU_A1_INFO_M", {i});
  PublishFrame(kStatus, {2});
  auto [m, status] = detector->ReceiveFor(20s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Frame, kStatus);
  EXPECT_EQ(m->Source, "HMI_CAB2");
  EXPECT_EQ(m->Message, std::vector<std::uint8_t>{2});
  EXPECT_EQ(log->Count("undesired message released"), 0);

  for (int i = 0; i < 25; ++i) {
    auto [other, s] = out->ReceiveFor(20s);
    ASSERT_TRUE(other.has_value()) << i;
    EXPECT_EQ(other->Frame, "ETH_A1_BCU_A1_INFO_M");
    EXPECT_EQ(other->Message, std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
  }
  auto [last, s] = out->ReceiveFor(20s);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Frame, kStatus);

  async::StopSignal stopped;
  source->Stop([stopped] { stopped.Cancel(); });
  EXPECT_TRUE(stopped.WaitFor(20s));
  listener_stop.Cancel();
  EXPECT_TRUE(tasks.WaitFor(10s));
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
  auto out = std::make_shared<MessageQueue>(0);
  async::StopSignal stop;
  async::TaskCounter tasks;
  NewEthpdMulticastBridgeListener(true, nowhere.conn, out, "pubsub/x", {}, std::nullopt)
      ->Start(stop, tasks);
  const char* again = "error receiving AMQP message on receiver again 'dpx_ztr_ethpd_listener'";
  ASSERT_TRUE(WaitUntil([&] { return log->Count(again) >= 1; }, 20000ms));
  std::this_thread::sleep_for(3s);
  // Paused 2 s after each repeat: at most a handful of attempts, not thousands.
  EXPECT_LE(log->Count(again), 4);
  EXPECT_EQ(log->Count(logging::Level::Error,
                       "error receiving AMQP message on receiver 'dpx_ztr_ethpd_listener'"),
            1);
  const auto asked = std::chrono::steady_clock::now();
  stop.Cancel();
  ASSERT_TRUE(tasks.WaitFor(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);
}

}  // namespace
}  // namespace dpx::multicast
