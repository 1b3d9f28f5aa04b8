// Construction and settings, without a peer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "pkg/flowboard/flowboard.h"
#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/instrumented_connection.h"
#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"

namespace dpx::kdamqp {
namespace {

using namespace std::chrono_literals;

TEST(NewAMQPConnection, AzureSBCredentialsGoIntoTheEndpointAndAreMaskedWhenShown) {
  async::StopSignal stop;
  async::TaskCounter tasks;
  ConnectionSettings s;
  s.url = "amqp://127.0.0.1:" + std::to_string(testing::FreePort());
  s.authentication = "AZURESB";
  s.credential = "RootManageSharedAccessKey";
  s.secret = "s3cr3t/+=";
  logging::ScopedCapture cap;
  auto c = NewAMQPConnection(stop, tasks, s);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->ShownEndpoint().find("s3cr3t"), std::string::npos) << (*c)->ShownEndpoint();
  EXPECT_NE((*c)->ShownEndpoint().find("RootManageSharedAccessKey:"), std::string::npos);
  for (const auto& e : cap->Entries()) {
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find("s3cr3t"), std::string::npos) << k;
  }
  EXPECT_EQ(cap->Count(logging::Level::Info, "failed to connect to AMQP endpoint"), 1);
  EXPECT_FALSE((*c)->IsOperational());
  EXPECT_FALSE((*c)->Close());
  stop.Cancel();
  EXPECT_TRUE(tasks.WaitFor(2s));
}

TEST(NewAMQPConnection, AzureSBWithAnUnparsableURLFails) {
  async::StopSignal stop;
  async::TaskCounter tasks;
  ConnectionSettings s;
  s.url = "not a url";
  s.authentication = "AZURESB";
  auto c = NewAMQPConnection(stop, tasks, s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "azuresb configuration failed");
  EXPECT_EQ(tasks.Count(), 0) << "no reconnection task without a connection";
}

TEST(NewAMQPConnection, StopSignalEndsTheReconnectionTask) {
  async::StopSignal stop;
  async::TaskCounter tasks;
  ConnectionSettings s;
  s.url = "amqp://127.0.0.1:" + std::to_string(testing::FreePort());
  logging::ScopedCapture cap;
  auto c = NewAMQPConnection(stop, tasks, s);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(tasks.Count(), 1);
  stop.Cancel();
  EXPECT_TRUE(tasks.WaitFor(2s));
  EXPECT_EQ(cap->Count(logging::Level::Debug, "closing amqp reconnection loop"), 1);
  EXPECT_EQ((*c)->Send(stop, "tx", "queue/x", Message()), ErrNoConnection);
  EXPECT_FALSE((*c)->Close());
  EXPECT_EQ((*c)->Send(stop, "tx", "queue/x", Message()), ErrDestroyed);
}

TEST(SettingsFromConfig, ReceiveTimeoutAbsentMeansNone) {
  Config cfg;
  cfg.url = "amqp://h";
  cfg.send_timeout = 2s;
  cfg.max_timeouts_until_reconnect = 3;
  auto s = SettingsFromConfig(cfg);
  EXPECT_EQ(s.receive_timeout, 0s);
  EXPECT_EQ(s.send_timeout, 2s);
  EXPECT_EQ(s.max_timeouts_until_reconnect, 3u);
  cfg.receive_timeout = 4s;
  EXPECT_EQ(SettingsFromConfig(cfg).receive_timeout, 4s);
}

// A connection that answers every call with a fixed result.
class FixedConnection : public Connection {
 public:
  errors::Error err;
  errors::Error SendWithOpts(const async::StopSignal&, const std::string&, const std::string&,
                             const Message&, const SenderOptions&) override {
    return err;
  }
  errors::Result<Message> ReceiveWithOpts(const async::StopSignal&, const std::string&,
                                          const std::string&, const ReceiverOptions&) override {
    if (err) return err;
    return Message();
  }
  errors::Result<ReceivedMessage> ReceiveWithOptsCtx(const async::StopSignal&, const std::string&,
                                                     const std::string&,
                                                     const ReceiverOptions&) override {
    return err ? errors::Result<ReceivedMessage>(err) : ReceivedMessage{};
  }
  errors::Error AcceptMessage(const async::StopSignal&, const std::string&,
                              const Message&) override {
    return err;
  }
  errors::Error ReleaseMessage(const async::StopSignal&, const std::string&,
                               const Message&) override {
    return err;
  }
  errors::Error Close() override { return err; }
  errors::Error Send(const async::StopSignal&, const std::string&, const std::string&,
                     const Message&) override {
    return err;
  }
  errors::Result<Message> Receive(const async::StopSignal&, const std::string&,
                                  const std::string&) override {
    return err ? errors::Result<Message>(err) : Message();
  }
  errors::Result<ReceivedMessage> ReceiveWithCtx(const async::StopSignal&, const std::string&,
                                                 const std::string&) override {
    return err ? errors::Result<ReceivedMessage>(err) : ReceivedMessage{};
  }
  bool IsOperational() const override { return true; }
};

TEST(InstrumentedConnection, RecordsSendsAndReceivesWithTheirOutcome) {
  auto inner = std::make_shared<FixedConnection>();
  std::vector<std::string> sends, receives;
  int started = 0;
  auto rec = [&](std::vector<std::string>& into) {
    return [&started, &into]() -> Record {
      ++started;
      return [&into](const std::string& address, const std::string& result) {
        into.push_back(address + "=" + result);
      };
    };
  };
  auto c = NewInstrumentedConnection(inner, rec(sends), rec(receives));
  EXPECT_FALSE(c->SendWithOpts(async::Never(), "l", "a1", Message(), {}));
  inner->err = ErrNoConnection;
  EXPECT_EQ(c->SendWithOpts(async::Never(), "l", "a2", Message(), {}), ErrNoConnection);
  EXPECT_FALSE(c->ReceiveWithOpts(async::Never(), "l", "a3", {}).ok());
  inner->err = {};
  EXPECT_TRUE(c->ReceiveWithOpts(async::Never(), "l", "a4", {}).ok());
  // Everything else passes unmeasured.
  EXPECT_FALSE(c->AcceptMessage(async::Never(), "l", Message()));
  EXPECT_TRUE(c->ReceiveWithOptsCtx(async::Never(), "l", "a5", {}).ok());
  EXPECT_EQ(sends, (std::vector<std::string>{"a1=ok", "a2=nok"}));
  EXPECT_EQ(receives, (std::vector<std::string>{"a3=nok", "a4=ok"}));
  EXPECT_EQ(started, 4);
}

// Each send's outcome reaches the flow board under its address.
TEST(InstrumentedConnection, NotesEverySendOnTheFlowBoard) {
  auto inner = std::make_shared<FixedConnection>();
  auto c = NewInstrumentedConnection(inner, nullptr, nullptr);
  const std::string address = "pubsub/quil/toshore/flowboard-test/x.v1";
  EXPECT_FALSE(c->SendWithOpts(async::Never(), "l", address, Message(), {}));
  inner->err = ErrNoConnection;
  EXPECT_TRUE(c->SendWithOpts(async::Never(), "l", address, Message(), {}));
  // A batch notes each of its messages: two failed, then one taken.
  EXPECT_EQ(c->SendBatch(async::Never(), "l", address, {Message(), Message()}, {}).size(), 2u);
  inner->err = {};
  EXPECT_EQ(c->SendBatch(async::Never(), "l", address, {Message()}, {}).size(), 1u);
  const auto snap = flowboard::Default().Get();
  auto it = std::find_if(snap.destinations.begin(), snap.destinations.end(),
                         [&](const auto& d) { return d.name == address; });
  ASSERT_NE(it, snap.destinations.end());
  EXPECT_EQ(it->sent, 2u);
  EXPECT_EQ(it->failed, 3u);
  EXPECT_EQ(it->last_failure_reason, ErrNoConnection.Message());
}

}  // namespace
}  // namespace dpx::kdamqp
