// Construction and settings, without a peer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/instrumented_connection.h"
#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"

namespace dpx::kdamqp {
namespace {

using namespace std::chrono_literals;

// The secret contains "/", "+" and "=", which percent-encoding would change, while its start
// "s3cr3t" stays the same either way. Searching for that start finds a leak whether the secret was
// encoded or not.
TEST(NewAMQPConnection, AzureSBCredentialsGoIntoTheEndpointAndAreMaskedWhenShown) {
  async::StopSignal stop;
  async::TaskCounter tasks;
  ConnectionSettings s;
  s.url = "amqp://127.0.0.1:" + std::to_string(testing::FreePort());
  s.authentication = "AZURESB";
  s.credential = "RootManageSharedAccessKey";
  s.secret = "s3cr3t/+=";
  // The capture starts before the connection exists, so the lines of the first attempt, made
  // inside NewAMQPConnection, are checked as well.
  logging::ScopedCapture cap;
  auto c = NewAMQPConnection(stop, tasks, s);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->ShownEndpoint().find("s3cr3t"), std::string::npos) << (*c)->ShownEndpoint();
  EXPECT_NE((*c)->ShownEndpoint().find("RootManageSharedAccessKey:"), std::string::npos);
  for (const auto& e : cap->Entries()) {
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find("s3cr3t"), std::string::npos) << k;
  }
  // Only the attempt made during construction reports its failure at info. Retries log theirs at
  // debug with the next wait in the text, so a retry running meanwhile does not raise this count.
  EXPECT_EQ(cap->Count(logging::Level::kInfo, "failed to connect to AMQP endpoint"), 1);
  EXPECT_FALSE((*c)->IsOperational());
  // An Error tests true when it holds an error, so EXPECT_FALSE here means that Close succeeded,
  // even though no connection was ever made.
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
  // An unreachable endpoint still gives a connection that keeps retrying, but a URL that cannot
  // take the credentials is an error. It is returned before anything is counted in `tasks`, so a
  // caller waiting on the counter is not held up.
  auto c = NewAMQPConnection(stop, tasks, s);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "azuresb configuration failed");
  EXPECT_EQ(tasks.Count(), 0) << "no reconnection task without a connection";
}

// The stop signal ends only the retries and leaves the object usable: calls on it report
// ErrNoConnection until Close, and ErrDestroyed from then on.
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
  // No loop was passed, so the task runs on the connection's own threads and this wait is in real
  // time. The log is read only after the task has ended.
  EXPECT_TRUE(tasks.WaitFor(2s));
  EXPECT_EQ(cap->Count(logging::Level::kDebug, "closing amqp reconnection loop"), 1);
  // `stop` has already fired, yet the answer is ErrNoConnection: the state of the connection is
  // checked ahead of the signal.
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

// The reconnection task on a simulated loop, against an endpoint that
// nothing listens on: every attempt fails at once, and time moves only when
// the test moves it.
class SimulatedReconnection : public ::testing::Test {
 protected:
  // The first attempt is made inside NewAMQPConnection. Running the loop until idle then lets the
  // task arm its first wait, so a test starts with the 500 ms step pending. A test may call this
  // again after TearDown, given a fresh stop signal.
  void SetUp() override {
    ConnectionSettings s;
    s.url = "amqp://127.0.0.1:" + std::to_string(testing::FreePort());
    auto c = NewAMQPConnection(stop_, tasks_, s, &loop_);
    ASSERT_TRUE(c.ok());
    conn_ = *c;
    loop_.RunUntilIdle();
    ASSERT_EQ(tasks_.Count(), 1);
  }
  // The loop has to run after the cancel, because the task ends on the loop and not inside Cancel.
  // The connection is let go only once that has happened.
  void TearDown() override {
    stop_.Cancel();
    loop_.RunUntilIdle();
    conn_.reset();
  }

  // Counts attempts by the line logged as each one starts. The line is written before the blocking
  // part goes to a worker, so an attempt whose work is held is counted too.
  int Attempts() { return cap_->Count(logging::Level::kDebug, "reconnecting to amqp server"); }
  // Moves time a millisecond at a time until the next attempt has started;
  // how long that took, or nothing when none came within `limit`.
  std::optional<std::chrono::milliseconds> UntilNextAttempt(std::chrono::milliseconds limit) {
    const int before = Attempts();
    // The result is in whole milliseconds, rounded up: an attempt due after 487.3 ms is reported
    // as 488 ms. The bounds the tests compare with are whole milliseconds, so the rounding cannot
    // push a valid wait past them.
    for (auto waited = 1ms; waited <= limit; waited += 1ms) {
      loop_.Advance(1ms);
      if (Attempts() > before) return waited;
    }
    return std::nullopt;
  }

  // Members are destroyed in reverse order, so the loop, declared first, outlives the connection
  // and the task counter that depend on it.
  async::testing::SimulatedDispatcher loop_;
  async::StopSignal stop_;
  async::TaskCounter tasks_;
  logging::ScopedCapture cap_;
  std::shared_ptr<AMQPConnection> conn_;
};

// Attempts come 0.5, 1, 2, then every 5 s apart, each wait moved by up to
// a tenth of its step; each failure names the next step.
TEST_F(SimulatedReconnection, WaitsOutTheBackOffWithJitterBetweenAttempts) {
  bool any_moved = false;
  for (auto step : {500ms, 1000ms, 2000ms, 5000ms, 5000ms, 5000ms}) {
    SCOPED_TRACE(step.count());
    // The limit is twice the step, well above the longest allowed wait, so a wait that is somewhat
    // too long fails the upper bound below with its value shown instead of appearing as no attempt
    // at all.
    auto waited = UntilNextAttempt(step * 2);
    ASSERT_TRUE(waited.has_value());
    // For the 500 ms step the range is 450 to 550 ms, for 5000 ms it is 4500 to 5500 ms.
    // Multiplying before dividing keeps the integer arithmetic exact.
    EXPECT_GE(*waited, step * 9 / 10);
    EXPECT_LE(*waited, step * 11 / 10);
    // A single wait may land on its step by chance, so movement is required of the six waits
    // together and not of each.
    any_moved = any_moved || *waited != step;
  }
  EXPECT_TRUE(any_moved) << "the waits are moved at random";
  // Six attempts fail. The one after 500 ms names 1000, the one after 1000 ms names 2000, and the
  // one after 2000 ms and the three after 5000 ms name 5000, which makes four. No retry names 500,
  // since that wait follows the attempt made at construction.
  for (auto [step, failures] : std::vector<std::pair<int, int>>{{1000, 1}, {2000, 1}, {5000, 4}}) {
    EXPECT_EQ(cap_->Count(logging::Level::kDebug,
                          fmt::format("failed to connect to AMQP endpoint retrying in {}ms", step)),
              failures)
        << step;
  }
  EXPECT_FALSE(conn_->IsOperational());
  EXPECT_EQ(tasks_.Count(), 1);
}

// The service's stop, Close and the destruction each end the task with their
// own line, between attempts or once the attempt in progress has returned;
// no attempt follows.
TEST_F(SimulatedReconnection, EndsOnStopCloseOrDestructionAfterTheAttemptInProgress) {
  enum class End { kStop, kClose, kDestruction };
  struct Case {
    End end;
    bool during_attempt;
    const char* line;
  };
  // This text is the beginning of the next one. The sum checked at the end of each case is
  // therefore 1 only because Count matches whole messages; a substring match would count a
  // destroyed line twice.
  const char* stopped = "closing amqp reconnection loop";
  const char* destroyed = "closing amqp reconnection loop - instance destroyed";
  const Case cases[] = {
      {End::kStop, false, stopped},          {End::kStop, true, stopped},
      {End::kClose, false, destroyed},       {End::kClose, true, destroyed},
      {End::kDestruction, false, destroyed}, {End::kDestruction, true, destroyed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.end) << " " << c.during_attempt);
    // The fixture has already been set up once, so each case first ends the connection left from
    // before. The order matters: a cancelled signal would end the new task at once, so it is
    // replaced before SetUp, and the log is cleared after TearDown, whose cancel may itself log a
    // closing line.
    TearDown();
    stop_ = async::StopSignal();
    cap_->Clear();
    SetUp();
    if (c.during_attempt) {
      // Holding begins after SetUp, so it catches a retry. The first wait is at most 550 ms, well
      // within the 1 s limit, and the attempt then stays queued until it is released below.
      loop_.HoldBlockingWork(true);
      ASSERT_TRUE(UntilNextAttempt(1s).has_value());
      ASSERT_EQ(loop_.HeldBlockingWork(), 1u);
    }
    switch (c.end) {
      case End::kStop:
        stop_.Cancel();
        break;
      case End::kClose:
        // Close has to return while the attempt is still held: this same thread releases it
        // further down, so a Close that waited for it would never come back.
        EXPECT_FALSE(conn_->Close());
        break;
      // `conn_` has to be the last owner. If the task kept the connection alive, the reset would
      // not run the destructor and the task would go on.
      case End::kDestruction:
        // Ends at once: the attempt held here has not started.
        conn_.reset();
        break;
    }
    loop_.RunUntilIdle();
    if (c.during_attempt && c.end != End::kDestruction) {
      EXPECT_EQ(tasks_.Count(), 1) << "the attempt in progress ends first";
      EXPECT_EQ(cap_->Count(logging::Level::kDebug, c.line), 0);
    }
    // From here the held attempt can run and return, which lets a stopped or closed task finish.
    // In the cases without an attempt there is nothing to release.
    loop_.HoldBlockingWork(false);
    loop_.ReleaseBlockingWork();
    loop_.RunUntilIdle();
    EXPECT_EQ(tasks_.Count(), 0);
    EXPECT_EQ(cap_->Count(logging::Level::kDebug, c.line), 1);
    EXPECT_EQ(cap_->Count(logging::Level::kDebug, stopped) +
                  cap_->Count(logging::Level::kDebug, destroyed),
              1);
    const int attempts = Attempts();
    // A minute is more than ten times the longest wait of 5.5 s, so a task still alive would have
    // made several attempts. The timer check then shows that no wait was left armed.
    loop_.Advance(std::chrono::minutes(1));
    EXPECT_EQ(Attempts(), attempts);
    EXPECT_EQ(loop_.EnabledTimers(), 0u);
  }
}

// A connection that answers every call with a fixed result.
class FixedConnection : public Connection {
 public:
  // Returned by sends, settlements, receives and Close alike; the default value means success.
  errors::Error err;
  // The options of the latest send and receive.
  SenderOptions sent_with;
  // Stored before the outcome is decided, so a failing receive records its options too.
  ReceiverOptions received_with;
  // Received messages carry their number (from 1) as body; after
  // `receivable` of them a receive runs out of time.
  std::int64_t received = 0;
  // `received` counts up from 0 and never equals -1, so the default sets no limit.
  std::int64_t receivable = -1;
  std::vector<std::string> settled;  // "accept 1", "release 2", ...
  errors::Error AcceptMessage(const async::StopSignal&, const std::string&,
                              const Message& m) override {
    // The settlement is noted even when `err` makes the call fail.
    settled.push_back("accept " + Number(m));
    return err;
  }
  errors::Error ReleaseMessage(const async::StopSignal&, const std::string&,
                               const Message& m) override {
    settled.push_back("release " + Number(m));
    return err;
  }
  // A default-constructed message has no body and gives "-". Otherwise the body must hold exactly
  // an int64, as DoReceive writes it, because proton::get throws on another type.
  static std::string Number(const Message& m) {
    return m.amqp().body().empty() ? "-"
                                   : std::to_string(proton::get<std::int64_t>(m.amqp().body()));
  }
  errors::Error Close() override { return err; }
  bool IsOperational() const override { return true; }

 private:
  errors::Error DoSend(const async::StopSignal&, const std::string&, const std::string&,
                       const Message&, const SenderOptions& options) override {
    sent_with = options;
    return err;
  }
  errors::Result<ReceivedMessage> DoReceive(const async::StopSignal&, const std::string&,
                                            const std::string&,
                                            const ReceiverOptions& options) override {
    received_with = options;
    if (err) return err;
    // Compared before the increment: with `receivable` at 2, messages 1 and 2 are delivered and
    // the third call times out. A set `err` takes precedence and uses up no number.
    if (received == receivable) return ErrDeadlineExceeded;
    ReceivedMessage out;
    out.message.amqp().body(++received);
    return out;
  }
};

// The fields of the options that reach the broker, comparable.
auto Fields(const SenderOptions& o) {
  // Only fields listed here are compared, so a new option has to be added to the tuple before the
  // tests notice it being lost.
  return std::make_tuple(o.name, o.durability, o.target_durability, o.expiry_policy, o.capabilities,
                         o.target_capabilities, o.settle_limit);
}
auto Fields(const ReceiverOptions& o) {
  std::vector<std::string> filters;
  // Filters are compared by name and order; their values are not part of the comparison.
  for (const auto& f : o.filters) filters.push_back(f.name);
  return std::make_tuple(o.name, o.credit, o.durability, o.expiry_policy, o.source_capabilities,
                         filters, o.linger);
}

// A call without options hands the connection default-constructed ones,
// whatever the static type it is made through; given options arrive as
// they are, also through the instrumented connection.
TEST(Connection, OptionsReachTheConnectionAsGivenOrDefaultConstructed) {
  // Each field needs a value other than its default, or the comparisons below could not tell given
  // options from default ones.
  SenderOptions so;
  so.name = "named";
  so.durability = Durability::kUnsettledState;
  so.target_durability = Durability::kConfiguration;
  so.expiry_policy = ExpiryPolicy::kNever;
  so.capabilities = {"topic"};
  so.target_capabilities = {"queue"};
  so.settle_limit = 3s;
  ReceiverOptions ro;
  ro.name = "named";
  ro.credit = 7;
  ro.durability = Durability::kUnsettledState;
  ro.expiry_policy = ExpiryPolicy::kNever;
  ro.source_capabilities = {"topic"};
  ro.filters.push_back(NewSelectorFilter("frameName = 'A'"));
  ro.linger = 5ms;
  auto fixed = std::make_shared<FixedConnection>();
  const ConnectionPtr instrumented = NewInstrumentedConnection(fixed, nullptr, nullptr);
  struct Case {
    const char* name;
    Connection* via;
  };
  for (const Case& c : {Case{"direct", fixed.get()}, Case{"instrumented", instrumented.get()}}) {
    SCOPED_TRACE(c.name);
    // Filled with the non-default options first, so the next check passes only if the call really
    // delivered default ones, not because nothing was written.
    fixed->sent_with = so;
    EXPECT_FALSE(c.via->Send(async::Never(), "l", "a", Message()));
    EXPECT_EQ(Fields(fixed->sent_with), Fields(SenderOptions{}));
    EXPECT_FALSE(c.via->Send(async::Never(), "l", "a", Message(), so));
    EXPECT_EQ(Fields(fixed->sent_with), Fields(so));
    fixed->received_with = ro;
    EXPECT_TRUE(c.via->Receive(async::Never(), "l", "a").ok());
    EXPECT_EQ(Fields(fixed->received_with), Fields(ReceiverOptions{}));
    EXPECT_TRUE(c.via->Receive(async::Never(), "l", "a", ro).ok());
    EXPECT_EQ(Fields(fixed->received_with), Fields(ro));
  }
  // Through the derived type too.
  fixed->sent_with = so;
  EXPECT_FALSE(fixed->Send(async::Never(), "l", "a", Message()));
  EXPECT_EQ(Fields(fixed->sent_with), Fields(SenderOptions{}));
}

TEST(InstrumentedConnection, RecordsSendsAndReceivesWithTheirOutcome) {
  auto inner = std::make_shared<FixedConnection>();
  std::vector<std::string> sends, receives;
  int started = 0;
  // Builds the start hook of a measurement: calling it counts a start and returns the function
  // that later takes the address and outcome. `into` refers to the caller's vector, so capturing
  // it by reference stays valid after `rec` has returned.
  auto rec = [&](std::vector<std::string>& into) {
    return [&started, &into]() -> Record {
      ++started;
      return [&into](const std::string& address, const std::string& result) {
        into.push_back(address + "=" + result);
      };
    };
  };
  auto c = NewInstrumentedConnection(inner, rec(sends), rec(receives));
  // Measured with options or without.
  SenderOptions so;
  so.durability = Durability::kUnsettledState;
  ReceiverOptions ro;
  ro.credit = 3;
  EXPECT_FALSE(c->Send(async::Never(), "l", "a1", Message()));
  inner->err = ErrNoConnection;
  EXPECT_EQ(c->Send(async::Never(), "l", "a2", Message(), so), ErrNoConnection);
  EXPECT_FALSE(c->Receive(async::Never(), "l", "a3").ok());
  inner->err = {};
  EXPECT_TRUE(c->Receive(async::Never(), "l", "a4", ro).ok());
  // Settlements pass unmeasured.
  EXPECT_FALSE(c->AcceptMessage(async::Never(), "l", Message()));
  EXPECT_FALSE(c->ReleaseMessage(async::Never(), "l", Message()));
  EXPECT_EQ(sends, (std::vector<std::string>{"a1=ok", "a2=nok"}));
  EXPECT_EQ(receives, (std::vector<std::string>{"a3=nok", "a4=ok"}));
  // Two sends and two receives, failed ones included; the two settlements start no measurement.
  EXPECT_EQ(started, 4);
}

// Each send's outcome reaches the flow board under its address.
TEST(InstrumentedConnection, NotesEverySendOnTheFlowBoard) {
  auto inner = std::make_shared<FixedConnection>();
  auto c = NewInstrumentedConnection(inner, nullptr, nullptr);
  // The default board is shared by the whole process, so the exact counts below hold only while no
  // other test sends to this address.
  const std::string address = "pubsub/quil/toshore/flowboard-test/x.v1";
  EXPECT_FALSE(c->Send(async::Never(), "l", address, Message()));
  inner->err = ErrNoConnection;
  EXPECT_TRUE(c->Send(async::Never(), "l", address, Message()));
  // A batch notes each of its messages: two failed, then one taken.
  EXPECT_EQ(c->SendBatch(async::Never(), "l", address, {Message(), Message()}, {}).size(), 2u);
  inner->err = {};
  EXPECT_EQ(c->SendBatch(async::Never(), "l", address, {Message()}, {}).size(), 1u);
  const auto snap = flowboard::Default().Get();
  auto it = std::find_if(snap.destinations.begin(), snap.destinations.end(),
                         [&](const auto& d) { return d.name == address; });
  ASSERT_NE(it, snap.destinations.end());
  // Sent is one single message plus the batch of one; failed is one single message plus the batch
  // of two. The last failure's reason stays although a later send succeeded.
  EXPECT_EQ(it->sent, 2u);
  EXPECT_EQ(it->failed, 3u);
  EXPECT_EQ(it->last_failure_reason, ErrNoConnection.Message());
}

// Without a consume of its own, a connection consumes over Receive: each
// message goes to the consumer in order and is settled as it decides, until
// one is kept (returned unsettled) or a receive fails.
TEST(Connection, ConsumeOverReceiveSettlesAsTheConsumerDecides) {
  using D = Disposition;
  struct Case {
    const char* name;
    std::vector<D> decisions;  // for messages 1, 2, ...
    std::int64_t receivable;
    std::string returned;  // the kept message's number, or "" for the error
    std::vector<std::string> settled;
  };
  // The decisions past the end are there to be left unused: in "kept" the fourth must not be asked
  // for once message 3 is kept, and in "receive ends" the third finds no message because the
  // receive times out after two.
  const std::vector<Case> cases = {
      {"kept", {D::kAccept, D::kRelease, D::kKeep, D::kAccept}, -1, "3", {"accept 1", "release 2"}},
      {"kept first", {D::kKeep}, -1, "1", {}},
      {"receive ends", {D::kAccept, D::kRelease, D::kAccept}, 2, "", {"accept 1", "release 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedConnection fixed;
    fixed.receivable = c.receivable;
    ReceiverOptions ro;
    ro.credit = 7;
    std::vector<std::string> taken;
    Consumer consumer;
    consumer.take = [&](const proton::message& m, std::chrono::system_clock::time_point when) {
      EXPECT_NE(when.time_since_epoch().count(), 0);
      taken.push_back(FixedConnection::Number(Message(m)));
      // The n-th call gets the n-th decision. A call beyond the list makes at() throw, so a
      // consume that went on after "kept first" would not pass unnoticed.
      return c.decisions.at(taken.size() - 1);
    };
    auto r = fixed.Consume(async::Never(), "l", "a", ro, consumer);
    if (c.returned.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), ErrDeadlineExceeded);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(FixedConnection::Number(*r), c.returned);
      EXPECT_EQ(taken.back(), c.returned) << "the consumer was called after it kept one";
    }
    EXPECT_EQ(fixed.settled, c.settled);
    // The caller's options reach the underlying receives, not just the consume call itself.
    EXPECT_EQ(fixed.received_with.credit, 7u);
  }
}

}  // namespace
}  // namespace dpx::kdamqp
