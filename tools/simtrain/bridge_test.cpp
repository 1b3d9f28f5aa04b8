// The simulated bridge against a real broker: what it publishes is what the
// service's bridge listener takes.
#include "tools/simtrain/bridge.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/multicast/bridge.h"
#include "pkg/kdamqp/test_util.h"

namespace dpx::simtrain {
namespace {

using namespace std::chrono_literals;

TEST(BridgePublisher, PublishesWhatTheBridgeListenerAccepts) {
  const kdamqp::ConnectionSettings s = kdamqp::testing::BrokerSettings();
  if (s.url.empty()) GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set";
  const std::string address = "pubsub/quil/onboard/sim-" + std::to_string(::getpid()) + "/ethpd";

  // Only the receiving connection gets the short timeout; the publisher is still made from the
  // unchanged settings in s.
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
  // Each round publishes again and then tries one receive, so a message that is lost or late in
  // one round does not fail the test. If each receive waits its full 300 ms, 100 rounds come to
  // about 30 s.
  for (int i = 0; i < 100 && !got; ++i) {
    (*publisher)->Publish("ETH_A2_PLC_OBITP_STS_M", payload);
    auto r = (*conn)->Receive(async::Never(), "r", address);
    if (r.ok()) got = std::move(r->message);
  }
  ASSERT_TRUE(got.has_value());
  auto frame = multicast::ValidateMessage(got->amqp());
  ASSERT_TRUE(frame.ok()) << frame.error().Message();
  EXPECT_EQ(frame->FrameName, "ETH_A2_PLC_OBITP_STS_M");
  EXPECT_EQ(frame->Payload, payload);
  (*publisher)->Stop();
  // The number of rounds varies from run to run, so the test checks the failures and not how many
  // messages were published.
  EXPECT_EQ((*publisher)->Failed(), 0u);
  (*conn)->Close();
  stop.Cancel();
  tasks.Wait();
}

// A burst larger than one batch: every message arrives once, in the order
// it was queued, and each is counted once as published.
TEST(BridgePublisher, PublishesABurstInOrderAndCountsEachMessage) {
  const kdamqp::ConnectionSettings s = kdamqp::testing::BrokerSettings();
  if (s.url.empty()) GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set";
  const std::string address = "pubsub/quil/onboard/burst-" + std::to_string(::getpid()) + "/ethpd";

  auto receiving = s;
  receiving.receive_timeout = 300ms;
  async::StopSignal stop;
  async::TaskCounter tasks;
  auto conn = kdamqp::NewAMQPConnection(stop, tasks, receiving);
  ASSERT_TRUE(conn.ok());
  kdamqp::ReceiverOptions options;
  // A credit of 1000 is more than the 700 messages sent, so the broker can deliver the whole burst
  // without waiting for new credit.
  options.credit = 1000;
  // This receive is expected to come back empty. It sets up the receiver before the burst starts,
  // since an address that keeps nothing for absent subscribers would lose the first messages.
  ASSERT_FALSE((*conn)->Receive(async::Never(), "r", address, options).ok());

  auto publisher = BridgePublisher::New(s, address);
  ASSERT_TRUE(publisher.ok());
  constexpr std::uint32_t kMessages = 700;  // more than two batches
  for (std::uint32_t i = 0; i < kMessages; ++i) {
    // The index goes in as two bytes, high byte first: message 300 carries {1, 44}. One byte would
    // repeat after 256 messages and could hide a swap between batches.
    const std::vector<std::uint8_t> payload{static_cast<std::uint8_t>(i >> 8),
                                            static_cast<std::uint8_t>(i)};
    (*publisher)->Publish("ETH_A2_PLC_OBITP_STS_M", payload);
  }
  std::uint32_t got = 0;
  bool in_order = true;
  while (got < kMessages) {
    auto r = (*conn)->Receive(async::Never(), "r", address, options);
    // Leaving the loop instead of failing here lets the count below show how many messages
    // arrived.
    if (!r.ok()) break;
    auto frame = multicast::ValidateMessage(r->message.amqp());
    ASSERT_TRUE(frame.ok()) << frame.error().Message();
    // The size is checked before the two bytes are read. Once one message is out of place,
    // in_order stays false.
    in_order = in_order && frame->Payload.size() == 2 &&
               (static_cast<std::uint32_t>(frame->Payload[0]) << 8 | frame->Payload[1]) == got;
    ++got;
    (void)(*conn)->AcceptMessage(async::Never(), "r", r->message);
  }
  EXPECT_EQ(got, kMessages);
  EXPECT_TRUE(in_order);
  // Nothing more than what was published.
  EXPECT_FALSE((*conn)->Receive(async::Never(), "r", address, options).ok());
  // The receiver can see the last message before the publisher has counted its outcome, so the
  // counters are read only after all 700 have settled.
  EXPECT_TRUE((*publisher)->AwaitSettled(kMessages, std::chrono::steady_clock::now() + 10s));
  (*publisher)->Stop();
  EXPECT_EQ((*publisher)->Published(), kMessages);
  EXPECT_EQ((*publisher)->Failed(), 0u);
  EXPECT_EQ((*publisher)->Dropped(), 0u);
  (*conn)->Close();
  stop.Cancel();
  tasks.Wait();
}

}  // namespace
}  // namespace dpx::simtrain
