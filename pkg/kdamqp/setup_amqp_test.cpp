// The entry's AMQP step (cmd/dpx_ztr/setup_amqp.cpp).
#include "cmd/dpx_ztr/setup_amqp.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/kdamqp/interface.h"
#include "pkg/kdamqp/test_peer.h"
#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"

namespace dpx {
namespace {

using namespace std::chrono_literals;

// Keeps the conditions in a public member, so a test can read which names SetupAMQPClient
// registered and their current states.
class Registry : public kdhttp::ReadinessConditionRegistry {
 public:
  std::shared_ptr<kdhttp::ReadinessCondition> NewReadinessCondition(
      const std::string& name) override {
    return conditions.Add(name);
  }
  kdhttp::ReadinessConditions conditions;
};

TEST(SetupAMQPClient, BothDisabledCreatesNothing) {
  config::ServiceConfig cfg;
  // Both flags are needed to suppress the connection; the next test sets just this one and still
  // gets it.
  cfg.features.amqp_client_disabled = true;
  cfg.features.multicast_bridge_disabled = true;
  Registry reg;
  async::StopSignal stop;
  async::TaskCounter tasks;
  // Must exist before the setup call, or the log line would be missed.
  logging::ScopedCapture cap;
  AMQPClient c = SetupAMQPClient(stop, tasks, cfg, reg);
  EXPECT_FALSE(c.connection);
  // Not even a condition is registered, unlike a failed setup, which leaves "AMQP" registered as
  // false.
  EXPECT_EQ(reg.conditions.Size(), 0u);
  EXPECT_EQ(
      cap->Count(logging::Level::kDebug,
                 "AMQP client and multicast bridge disabled: not initializing AMQP connection"),
      1);
  c.close();  // does nothing
  EXPECT_EQ(tasks.Count(), 0);
}

TEST(SetupAMQPClient, UnreachableBrokerIsStillReadyAndCloseClearsIt) {
  config::ServiceConfig cfg;
  cfg.features.amqp_client_disabled = true;  // the bridge alone needs the connection
  cfg.amqp.url = "amqp://127.0.0.1:" + std::to_string(kdamqp::testing::FreePort());
  Registry reg;
  async::StopSignal stop;
  async::TaskCounter tasks;
  AMQPClient c = SetupAMQPClient(stop, tasks, cfg, reg);
  ASSERT_TRUE(c.connection);
  // Ready although no broker answers: the condition does not depend on a live link, and sends
  // report ErrNoConnection instead.
  EXPECT_EQ(reg.conditions.States(), (std::map<std::string, bool>{{"AMQP", true}}));
  EXPECT_EQ(c.connection->Send(stop, "tx", "queue/x", kdamqp::Message()), kdamqp::ErrNoConnection);
  // Cancel, then wait for the background tasks, then close.
  stop.Cancel();
  tasks.Wait();
  c.close();
  EXPECT_EQ(reg.conditions.States(), (std::map<std::string, bool>{{"AMQP", false}}));
  // The connection object outlives close(), and its error changes from ErrNoConnection to
  // ErrDestroyed, so a closed client can be told from an unreachable broker.
  EXPECT_EQ(c.connection->Send(stop, "tx", "queue/x", kdamqp::Message()), kdamqp::ErrDestroyed);
}

TEST(SetupAMQPClient, AzureSBWithAnUnparsableURLLeavesAMQPNotReady) {
  config::ServiceConfig cfg;
  cfg.amqp.url = "::";
  cfg.amqp.authentication = "AZURESB";
  Registry reg;
  async::StopSignal stop;
  async::TaskCounter tasks;
  logging::ScopedCapture cap;
  AMQPClient c = SetupAMQPClient(stop, tasks, cfg, reg);
  // Setup reports this failure through a null connection, a false condition and one error line;
  // close() can still be called.
  EXPECT_FALSE(c.connection);
  EXPECT_EQ(reg.conditions.States(), (std::map<std::string, bool>{{"AMQP", false}}));
  EXPECT_EQ(cap->Count(logging::Level::kError, "Failed to setup AMQP connection"), 1);
  c.close();
}

TEST(SetupAMQPClient, SendsGoThroughTheTimedConnection) {
  // Declared first, so it is destroyed last, after the client that talks to it.
  kdamqp::testing::TestPeer peer;
  config::ServiceConfig cfg;
  cfg.amqp.url = peer.url();
  Registry reg;
  async::StopSignal stop;
  async::TaskCounter tasks;
  AMQPClient c = SetupAMQPClient(stop, tasks, cfg, reg);
  ASSERT_TRUE(c.connection);
  // Checked without waiting: with a reachable peer, setup returns with the connection already
  // usable.
  EXPECT_TRUE(c.connection->IsOperational());
  auto m = kdamqp::Message(proton::message(proton::value(std::string("x"))));
  m.amqp().subject("queue/x");
  // An error converts to true, so false means the send succeeded. The count is read straight
  // afterwards, which relies on Send returning only once the peer has the message.
  EXPECT_FALSE(c.connection->Send(stop, "tx", "queue/x", m));
  EXPECT_EQ(peer.MessagesReceived(), 1);
  stop.Cancel();
  tasks.Wait();
  c.close();
}

}  // namespace
}  // namespace dpx
