// The simulated bridge against a real broker: what it publishes is what the
// service's bridge listener takes.
#include "tools/simtrain/bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/multicast/bridge.h"

namespace dpx::simtrain {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

TEST(BridgePublisher, PublishesWhatTheBridgeListenerAccepts) {
  if (Env("DPX_TEST_AMQP_URL").empty()) GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set";
  kdamqp::ConnectionSettings s;
  s.url = Env("DPX_TEST_AMQP_URL");
  s.authentication = "SASL";
  s.credential = Env("DPX_TEST_AMQP_USER");
  s.secret = Env("DPX_TEST_AMQP_PASSWORD");
  const std::string address = "pubsub/quil/onboard/sim-" + std::to_string(::getpid()) + "/ethpd";

  auto receiving = s;
  receiving.receive_timeout = 300ms;
  async::StopSignal stop;
  async::TaskCounter tasks;
  auto conn = kdamqp::NewAMQPConnection(stop, tasks, receiving);
  ASSERT_TRUE(conn.ok());
  ASSERT_FALSE((*conn)->Receive(async::Never(), "r", address).ok());  // subscribes

  auto publisher = BridgePublisher::New(s, address);
  ASSERT_TRUE(publisher.ok());
  const std::vector<std::uint8_t> payload{0, 1, 2, 0xFE};
  std::optional<kdamqp::Message> got;
  for (int i = 0; i < 100 && !got; ++i) {
    (*publisher)->Publish("ETH_A2_PLC_OBITP_STS_M", payload);
    auto r = (*conn)->Receive(async::Never(), "r", address);
    if (r.ok()) got = std::move(*r);
  }
  ASSERT_TRUE(got.has_value());
  auto frame = multicast::validateMessage(got->amqp());
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  EXPECT_EQ(frame->FrameName, "ETH_A2_PLC_OBITP_STS_M");
  EXPECT_EQ(frame->Payload, payload);
  (*publisher)->Stop();
  EXPECT_EQ((*publisher)->Failed(), 0u);
  (*conn)->Close();
  stop.Cancel();
  tasks.Wait();
}

}  // namespace
}  // namespace dpx::simtrain
