// Faults shown with the in-process peer: refused attach, a peer that never
// settles, a peer that goes away, a peer that never answers.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/async/event_loop.h"
#include "pkg/kdamqp/instrumented_connection.h"
#include "pkg/kdamqp/test_peer.h"
#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"

namespace dpx::kdamqp {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using testing::TestMessage;
using testing::TestPeer;
using testing::WaitUntil;

// Only the URL is set, so all other settings keep their defaults. Tests that need a time limit or
// a login change the returned copy before they build the Harness from it.
ConnectionSettings PeerSettings(const TestPeer& peer) {
  ConnectionSettings s;
  s.url = peer.url();
  return s;
}

TEST(Faults, SenderToPubsubAddressCarriesTopicCapabilityOthersDoNot) {
  TestPeer peer;
  Harness h(PeerSettings(peer));
  // An errors::Error converts to true when it holds an error, so ASSERT_FALSE on a Send demands
  // that the message was accepted.
  ASSERT_FALSE(h.conn->Send(h.stop, "a", "pubsub/quil/toshore/1/dpx/events.v1",
                            TestMessage("pubsub/quil/toshore/1/dpx/events.v1")));
  ASSERT_FALSE(h.conn->Send(h.stop, "b", "queue/x", TestMessage("queue/x")));
  auto at = peer.Attaches();
  // Two link names give two attaches. Each Send returns only after its settlement, so the attaches
  // are listed in the order of the calls: "a", then "b".
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0].name, "a");
  EXPECT_EQ(at[0].source_capabilities, std::vector<std::string>{"topic"});
  EXPECT_TRUE(at[1].source_capabilities.empty());
}

TEST(Faults, ReceiverGetsTopicCapabilityFilterAndDurability) {
  TestPeer peer;
  Harness h(PeerSettings(peer));
  ReceiverOptions ro;
  ro.durability = Durability::kUnsettledState;
  ro.filters.push_back(NewSelectorFilter("frameName = 'A'"));
  // The receive gets a stop signal of its own, so that cancelling it leaves h.stop untouched.
  async::StopSignal quick;
  std::thread t([&] {
    std::this_thread::sleep_for(200ms);
    quick.Cancel();
  });
  // Nothing is sent to this address, so the receive can only end through the stop that the thread
  // fires after 200 ms.
  auto r = h.conn->Receive(quick, "rx", "pubsub/bridge", ro);
  // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::Is(r.error(), ErrReceive));
  EXPECT_TRUE(errors::Is(r.error(), ErrCanceled));
  EXPECT_TRUE(h.conn->IsOperational()) << "a cancelled receive does not reconnect";
  auto at = peer.Attaches();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_FALSE(at[0].client_sends);
  EXPECT_EQ(at[0].source_capabilities, std::vector<std::string>{"topic"});
  // 2 is the numeric value of Durability::kUnsettledState, as the peer read it from the attach.
  EXPECT_EQ(at[0].source_durability, 2);
  // The key is asserted first because operator[] below would insert an empty entry for a missing
  // one.
  ASSERT_EQ(at[0].filters.count("apache.org:selector-filter:string"), 1u);
  // Described by 0x468C00000004, printed in decimal.
  EXPECT_EQ(at[0].filters["apache.org:selector-filter:string"],
            "@77567109365764 \"frameName = \\x27A\\x27\"");
}

TEST(Faults, SaslWithTheAnonymousCredentialLogsInAnonymously) {
  TestPeer peer;
  auto s = PeerSettings(peer);
  s.authentication = "SASL";
  s.credential = "anonymous";
  Harness h(s);
  EXPECT_TRUE(h.conn->IsOperational());
  EXPECT_FALSE(h.conn->Send(h.stop, "tx", "queue/x", TestMessage("queue/x")));
}

TEST(Faults, SameLinkNameWithAnotherAddressUsesTheFirstAddress) {
  TestPeer peer;
  Harness h(PeerSettings(peer));
  ASSERT_FALSE(h.conn->Send(h.stop, "same", "queue/first", TestMessage("queue/first")));
  // Links are looked up by name alone. The second address is not used: both messages travel over
  // the link attached to queue/first, hence one attach and two messages.
  ASSERT_FALSE(h.conn->Send(h.stop, "same", "queue/second", TestMessage("queue/second")));
  auto at = peer.Attaches();
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0].address, "queue/first");
  EXPECT_EQ(peer.MessagesReceived(), 2);
}

TEST(Faults, RefusedAttachIsAnAMQPErrorAndRebuildsTheConnection) {
  TestPeer peer;
  peer.SetRefusePrefix("refuse/");
  Harness h(PeerSettings(peer));
  // Attaches the link "ok" before the fault, so that its second attach on the rebuilt connection
  // can be counted below.
  ASSERT_FALSE(h.conn->Send(h.stop, "ok", "queue/ok", TestMessage("queue/ok")));
  errors::Error err = h.conn->Send(h.stop, "bad", "refuse/x", TestMessage("refuse/x"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrSend)) << err.Message();
  EXPECT_TRUE(errors::Is(err, ErrAMQPError)) << err.Message();
  EXPECT_FALSE(h.conn->IsOperational());
  // A link that worked before fails too, because the refused attach took the whole connection
  // down. The check has to run before the reconnection completes.
  EXPECT_TRUE(
      errors::Is(h.conn->Send(h.stop, "ok", "queue/ok", TestMessage("queue/ok")), ErrNoConnection));
  ASSERT_TRUE(WaitUntil([&] { return h.conn->IsOperational(); }, 2s));
  EXPECT_EQ(peer.Connections(), 2);
  // The link "ok" is attached anew on the new connection.
  ASSERT_FALSE(h.conn->Send(h.stop, "ok", "queue/ok", TestMessage("queue/ok")));
  // The peer's list of attaches spans its connections, so "ok" is expected twice: once on the
  // first connection and once on the second.
  int ok_attaches = 0;
  for (const auto& a : peer.Attaches()) ok_attaches += a.name == "ok";
  EXPECT_EQ(ok_attaches, 2);
}

// With a limit of 3 the count of timeouts runs 1, 2, then back to 0 on the success, then 1, 2, 3,
// and only the last one reports ErrMaxTimeoutsHit. Without the reset, the first timeout of the
// second loop would already be the third.
TEST(Faults, TimeoutsEscalateAtTheLimitAndASuccessResetsTheCount) {
  TestPeer peer;
  auto s = PeerSettings(peer);
  s.send_timeout = 150ms;
  s.max_timeouts_until_reconnect = 3;
  Harness h(s);
  const std::string addr = "queue/slow";
  // Attaches the link while the peer still settles, so that the later failures come from missing
  // settlements and not from the attach.
  ASSERT_FALSE(h.conn->Send(h.stop, "tx", addr, TestMessage(addr)));
  peer.SetSettle(false);
  for (int i = 0; i < 2; ++i) {
    errors::Error err = h.conn->Send(h.stop, "tx", addr, TestMessage(addr));
    EXPECT_TRUE(errors::Is(err, ErrSend));
    EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded)) << err.Message();
    EXPECT_FALSE(errors::Is(err, ErrMaxTimeoutsHit));
    EXPECT_TRUE(h.conn->IsOperational());
  }
  peer.SetSettle(true);
  ASSERT_FALSE(h.conn->Send(h.stop, "tx", addr, TestMessage(addr)));  // resets the count
  peer.SetSettle(false);
  for (int i = 0; i < 2; ++i) {
    errors::Error err = h.conn->Send(h.stop, "tx", addr, TestMessage(addr));
    EXPECT_FALSE(errors::Is(err, ErrMaxTimeoutsHit)) << "attempt " << i;
  }
  // The error matches both ErrSend and ErrMaxTimeoutsHit, and reaching the limit marks the
  // connection as down at once.
  errors::Error third = h.conn->Send(h.stop, "tx", addr, TestMessage(addr));
  EXPECT_TRUE(errors::Is(third, ErrSend));
  EXPECT_TRUE(errors::Is(third, ErrMaxTimeoutsHit)) << third.Message();
  EXPECT_FALSE(h.conn->IsOperational());
  // Settling has to be on again before the last send, which would otherwise time out on the new
  // connection as well.
  peer.SetSettle(true);
  ASSERT_TRUE(WaitUntil([&] { return h.conn->IsOperational(); }, 2s));
  EXPECT_EQ(peer.Connections(), 2);
  EXPECT_FALSE(h.conn->Send(h.stop, "tx", addr, TestMessage(addr)));
}

// A batch leaves at once and each message gets its own settlement; the
// instrumented connection forwards it and measures each message.
TEST(Faults, ABatchReportsTheSettlementOfEachMessage) {
  using O = SendOutcome;
  struct Case {
    const char* name;
    // Puts the peer into its faulty state. It is applied after the first message was settled and
    // before the batch is sent.
    std::function<void(TestPeer&)> peer;
    std::vector<O> want;
    int received;  // messages that reached the peer, the first one included
  };
  // The number given to Reject or Release is the one given to TestMessage: Reject(2) hits the
  // second message of the batch, so results[1] is kRejected. With a peer that never settles all 5
  // messages still arrive, although the batch fails; with a peer gone only the first one did.
  const std::vector<Case> cases = {
      {"all accepted",
       [](TestPeer&) {},
       {O::kAccepted, O::kAccepted, O::kAccepted, O::kAccepted},
       5},
      {"one rejected",
       [](TestPeer& p) { p.Reject(2); },
       {O::kAccepted, O::kRejected, O::kAccepted, O::kAccepted},
       5},
      {"one released, a later one accepted",
       [](TestPeer& p) { p.Release(1); },
       {O::kReleased, O::kAccepted, O::kAccepted, O::kAccepted},
       5},
      {"a peer that never settles",
       [](TestPeer& p) { p.SetSettle(false); },
       {O::kFailed, O::kFailed, O::kFailed, O::kFailed},
       5},
      {"a peer gone",
       [](TestPeer& p) { p.Down(); },
       {O::kFailed, O::kFailed, O::kFailed, O::kFailed},
       1},
  };
  // Both forms: waiting on the caller's thread, and without the wait, the
  // results coming on the loop.
  async::EventLoop loop;
  // Each of the five cases runs in both forms with a new peer and a new connection, so no fault
  // carries over to the next run. Only the loop is shared.
  for (const bool without_wait : {false, true})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (without_wait ? ", without the wait" : ""));
      TestPeer peer;
      auto s = PeerSettings(peer);
      // Bounds the case without settlements: its four messages fail after about 300 ms.
      s.send_timeout = 300ms;
      Harness h(s);
      // A plain int is enough. In the form without the wait it is raised on the loop before the
      // results are handed over, and the promise and future order those writes before the read
      // below.
      int measured = 0;
      // The empty receive recorder switches off the measuring of receives. The first message goes
      // through h.conn directly and is not measured, so the count ends at 4 and not 5.
      ConnectionPtr conn = NewInstrumentedConnection(
          h.conn,
          [&] { return Record([&](const std::string&, const std::string&) { ++measured; }); },
          nullptr);
      const std::string addr = "queue/batch";
      // The link exists before the fault.
      ASSERT_FALSE(h.conn->Send(h.stop, "tx", addr, TestMessage(addr, 100)));
      c.peer(peer);
      // A peer gone is seen as gone before the batch (its close takes a moment).
      if (c.received == 1) {
        // Only the case of a peer gone expects a single message. Without this wait the batch could
        // start while the connection still looks usable.
        ASSERT_TRUE(WaitUntil([&] { return !h.conn->IsOperational(); }, 5s));
      }
      std::vector<Message> batch;
      for (std::int64_t i = 1; i <= 4; ++i) batch.push_back(TestMessage(addr, i));
      SenderOptions opts;
      std::vector<SendResult> results;
      if (without_wait) {
        std::promise<std::vector<SendResult>> answered;
        std::atomic<bool> on_loop{false};
        conn->SendBatchAsync(loop, h.stop, "tx", addr, batch, opts, [&](std::vector<SendResult> r) {
          // Stored before set_value, so the test thread sees the flag once it has the answer.
          on_loop = loop.IsLoopThread();
          answered.set_value(std::move(r));
        });
        auto answer = answered.get_future();
        // The limit turns a callback that never comes into a failed test instead of a hang.
        ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
        results = answer.get();
        EXPECT_TRUE(on_loop.load());
      } else {
        results = conn->SendBatch(h.stop, "tx", addr, batch, opts);
      }
      // Has to hold before the loop indexes c.want with positions of results.
      ASSERT_EQ(results.size(), c.want.size());
      for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].outcome, c.want[i]) << i;
        // An error is present exactly when the outcome is not kAccepted, whichever way the message
        // failed.
        EXPECT_EQ(static_cast<bool>(results[i].err), c.want[i] != O::kAccepted) << i;
      }
      EXPECT_EQ(measured, 4);
      EXPECT_EQ(peer.MessagesReceived(), c.received);
    }
}

// A batch sent without the wait ends when its stop fires, long before the
// send limit, with every unsettled message failed as canceled; the link stays
// usable.
TEST(Faults, AStopEndsABatchSentWithoutTheWait) {
  TestPeer peer;
  auto s = PeerSettings(peer);
  // Far beyond the 10 s allowed below, so only the stop can end the batch in time.
  s.send_timeout = 60s;
  Harness h(s);
  async::EventLoop loop;
  const std::string addr = "queue/batch";
  ASSERT_FALSE(h.conn->Send(h.stop, "tx", addr, TestMessage(addr, 100)));
  peer.SetSettle(false);
  // The batch gets a derived signal, because h.stop must stay unfired for the last send.
  async::StopSignal stop = h.stop.Derive();
  std::promise<std::vector<SendResult>> answered;
  h.conn->SendBatchAsync(loop, stop, "tx", addr, {TestMessage(addr, 1), TestMessage(addr, 2)}, {},
                         [&](std::vector<SendResult> r) { answered.set_value(std::move(r)); });
  auto answer = answered.get_future();
  // Three messages are the first one plus the two of the batch. Once they have arrived, the batch
  // is waiting for settlements only, which is the state the stop should interrupt.
  ASSERT_TRUE(WaitUntil([&] { return peer.MessagesReceived() == 3; }, 5s));
  EXPECT_EQ(answer.wait_for(200ms), std::future_status::timeout);  // still waiting
  stop.Cancel();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  auto results = answer.get();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r.outcome, SendOutcome::kFailed);
    EXPECT_TRUE(errors::Is(r.err, ErrCanceled)) << r.err.Message();
  }
  peer.SetSettle(true);
  // Uses the same link name again, to show that the abandoned deliveries did not block the link.
  EXPECT_FALSE(h.conn->Send(h.stop, "tx", addr, TestMessage(addr, 101)));
}

TEST(Faults, WithoutATimeoutLimitTimeoutsNeverReconnect) {
  TestPeer peer;
  auto s = PeerSettings(peer);
  s.send_timeout = 100ms;
  // max_timeouts_until_reconnect keeps its default here. Five timeouts in a row must then leave
  // the first connection in place.
  Harness h(s);
  peer.SetSettle(false);
  for (int i = 0; i < 5; ++i) {
    errors::Error err = h.conn->Send(h.stop, "tx", "queue/x", TestMessage("queue/x"));
    EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded));
    EXPECT_FALSE(errors::Is(err, ErrMaxTimeoutsHit));
  }
  EXPECT_TRUE(h.conn->IsOperational());
  EXPECT_EQ(peer.Connections(), 1);
}

TEST(Faults, AcceptOnUnknownLinkIsReceiverNotFoundAndHarmless) {
  TestPeer peer;
  Harness h(PeerSettings(peer));
  Message m = TestMessage("queue/x");
  // No receive was made under the name "never", so there is no link to settle on. The error
  // concerns the call alone: the connection stays up and is not rebuilt.
  EXPECT_EQ(h.conn->AcceptMessage(h.stop, "never", m), ErrReceiverNotFound);
  EXPECT_EQ(h.conn->ReleaseMessage(h.stop, "never", m), ErrReceiverNotFound);
  EXPECT_TRUE(h.conn->IsOperational());
  EXPECT_EQ(peer.Connections(), 1);
}

TEST(Faults, CloseEndsABlockedReceivePromptlyAndEverythingAfterIsDestroyed) {
  TestPeer peer;
  Harness h(PeerSettings(peer));
  errors::Error got;
  // The thread writes got and the test reads it only after the join, so it needs no lock.
  std::thread rx([&] {
    auto r = h.conn->Receive(h.stop, "rx", "queue/empty");
    got = r.ok() ? errors::Error() : r.error();
  });
  // Once the attach is seen, the receive is under way on an empty queue, and Close has something
  // to interrupt.
  ASSERT_TRUE(WaitUntil([&] { return peer.Attaches().size() == 1; }, 2s));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(h.conn->Close());
  rx.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(errors::Is(got, ErrReceive)) << got.Message();
  // h.stop never fired, so the error must not look like a cancellation by the caller.
  EXPECT_FALSE(errors::Is(got, ErrCanceled));
  // The reconnection task has ended.
  EXPECT_TRUE(h.tasks.WaitFor(1s));
  Message m = TestMessage("queue/x");
  SenderOptions so;
  so.durability = Durability::kUnsettledState;
  ReceiverOptions ro;
  ro.credit = 1;
  // Sends and receives are tried with and without options, and all must report ErrDestroyed.
  EXPECT_EQ(h.conn->Send(h.stop, "tx", "queue/x", m), ErrDestroyed);
  EXPECT_EQ(h.conn->Send(h.stop, "tx", "queue/x", m, so), ErrDestroyed);
  EXPECT_EQ(h.conn->Receive(h.stop, "rx", "queue/x").error(), ErrDestroyed);
  EXPECT_EQ(h.conn->Receive(h.stop, "rx", "queue/x", ro).error(), ErrDestroyed);
  // A closed connection answers ErrDestroyed here, not the ErrReceiverNotFound that an open one
  // gives for an unknown link.
  EXPECT_EQ(h.conn->AcceptMessage(h.stop, "rx", m), ErrDestroyed);
  EXPECT_EQ(h.conn->ReleaseMessage(h.stop, "rx", m), ErrDestroyed);
  EXPECT_FALSE(h.conn->IsOperational());
}

TEST(Faults, UnreachableAtStartThenRetriesWithBackOff) {
  // A port that nothing listens on: the peer's, once it is down.
  auto peer = std::make_unique<TestPeer>();
  peer->Down();
  // Installed before the Harness, because the first failed dial is logged while the connection is
  // being built.
  logging::ScopedCapture cap;
  Harness h(PeerSettings(*peer));
  ASSERT_TRUE(h.conn);
  EXPECT_FALSE(h.conn->IsOperational());
  EXPECT_EQ(cap->Count(logging::Level::kInfo, "failed to connect to AMQP endpoint"), 1);
  EXPECT_EQ(h.conn->Send(h.stop, "tx", "queue/x", TestMessage("queue/x")), ErrNoConnection);
  // Attempts come 500, 1000 and 2000 ms apart.
  std::vector<std::chrono::steady_clock::time_point> at;
  auto start = std::chrono::steady_clock::now();
  // Each new log line adds one time stamp. The three waits add up to 3.5 s, so 6 s leaves room for
  // a slow machine.
  while (at.size() < 3 && std::chrono::steady_clock::now() - start < 6s) {
    if (cap->Count(logging::Level::kDebug, "reconnecting to amqp server") >
        static_cast<int>(at.size())) {
      at.push_back(std::chrono::steady_clock::now());
    }
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(at.size(), 3u);
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  // The tolerance of 250 ms absorbs the 2 ms polling step and scheduling delays, and still tells
  // the doubled waits apart.
  EXPECT_NEAR(ms(at[0] - start), 500, 250);
  EXPECT_NEAR(ms(at[1] - at[0]), 1000, 250);
  EXPECT_NEAR(ms(at[2] - at[1]), 2000, 250);
  // The third failure announces the steady 5 s wait.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return cap->Count(logging::Level::kDebug,
                          "failed to connect to AMQP endpoint retrying in 5000ms") == 1;
      },
      1s));
  // The next attempt may be almost 5 s away, hence the wait of 6 s below.
  peer->Up();
  ASSERT_TRUE(WaitUntil([&] { return h.conn->IsOperational(); }, 6s));
  EXPECT_EQ(cap->Count(logging::Level::kDebug, "session re-established"), 1);
  EXPECT_FALSE(h.conn->Send(h.stop, "tx", "queue/x", TestMessage("queue/x")));
}

TEST(Faults, PeerThatNeverAnswersTheOpenLeavesTheConnectionDown) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes TCP handshakes for a listening socket even though accept is never called.
  // The dial therefore connects and then waits for an answer that does not come.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ConnectionSettings s;
  s.url = "amqp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto start = std::chrono::steady_clock::now();
  {
    // The inner scope destroys the Harness before the listening socket is closed.
    Harness h(s);
    ASSERT_TRUE(h.conn);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s) << "the dial waits its 5 s";
    EXPECT_FALSE(h.conn->IsOperational());
    EXPECT_EQ(h.conn->Send(h.stop, "tx", "queue/x", TestMessage("queue/x")), ErrNoConnection);
    // Closing while a reconnection attempt hangs does not wait for it.
    std::this_thread::sleep_for(700ms);
    // The pause of 700 ms outlasts the first back-off of 500 ms, so a new dial is hanging by now.
    // Close must return within 2 s, well before that dial's 5 s are over.
    auto close_start = std::chrono::steady_clock::now();
    h.conn->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - close_start, 2s);
  }
  ::close(fd);
}

TEST(Faults, PeerGoingDownAndUpTwentyTimesNeitherLeaksThreadsNorHangs) {
  TestPeer peer;
  Harness h(PeerSettings(peer));
  const std::string addr = "pubsub/quil/toshore/1/dpx/measurements.v1";
  ASSERT_FALSE(h.conn->Send(h.stop, "tx", addr, TestMessage(addr)));
  // Taken after the first successful send, when the threads of a working connection are already
  // running.
  int threads = testing::ThreadCount();
  long rss_after_first = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    peer.Down();
    ASSERT_TRUE(WaitUntil([&] { return !h.conn->IsOperational(); }, 2s)) << "cycle " << cycle;
    errors::Error err = h.conn->Send(h.stop, "tx", addr, TestMessage(addr));
    EXPECT_TRUE(errors::Is(err, ErrNoConnection)) << err.Message();
    peer.Up();
    ASSERT_TRUE(WaitUntil([&] { return h.conn->IsOperational(); }, 6s)) << "cycle " << cycle;
    ASSERT_FALSE(h.conn->Send(h.stop, "tx", addr, TestMessage(addr))) << "cycle " << cycle;
    // The memory baseline is taken after one full cycle, so what the first reconnection allocates
    // for good does not count as growth.
    if (cycle == 0) rss_after_first = testing::RSSKiB();
  }
  EXPECT_EQ(testing::ThreadCount(), threads);
  EXPECT_LT(testing::RSSKiB() - rss_after_first, 8 * 1024) << "KiB grown over 19 cycles";
  // The first connection plus one for each of the 20 cycles.
  EXPECT_EQ(peer.Connections(), 21);
}

// A peer that accepts TCP connections and never says a word.
class Tarpit {
 public:
  // The socket listens before the constructor returns, so url() is usable at once. Port 0 lets the
  // kernel choose a free port, which getsockname then reads back. The checks are EXPECTs because a
  // failing ASSERT needs a plain return, which a constructor does not allow.
  Tarpit() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        pollfd p{fd_, POLLIN, 0};
        // Waking every 50 ms lets the thread notice stop_; a bare accept could block for ever with
        // no client.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        accepted_.push_back(c);
      }
    });
  }
  // The thread is joined before any descriptor is closed, so it cannot poll a closed one, and
  // accepted_ can then be read without the lock.
  ~Tarpit() {
    stop_ = true;
    thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  std::string url() const { return "amqp://127.0.0.1:" + std::to_string(port_); }
  // Accepted sockets are kept until destruction, so this number never falls.
  int Accepted() {
    std::lock_guard lock(mu_);
    return static_cast<int>(accepted_.size());
  }
  // Connections the client has not closed.
  int Open() {
    std::lock_guard lock(mu_);
    int open = 0;
    for (int c : accepted_) {
      // A poll that returns 0 reports no hang-up, so the client still holds the socket. Unread
      // bytes do not matter, because POLLIN is not asked for.
      pollfd p{c, POLLRDHUP, 0};
      if (::poll(&p, 1, 0) == 0) ++open;
    }
    return open;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  // Guards accepted_, which the accepting thread fills while the test thread counts.
  std::mutex mu_;
  std::vector<int> accepted_;
  std::thread thread_;
};

TEST(Faults, DialsThatTimeOutAtATarpitLeaveAtMostOneSocketOpen) {
  Tarpit tarpit;
  ConnectionSettings s;
  s.url = tarpit.url();
  Harness h(s);
  ASSERT_TRUE(h.conn);
  EXPECT_FALSE(h.conn->IsOperational());
  // The first dial and two reconnection attempts have timed out once the
  // fourth attempt is under way.
  ASSERT_TRUE(WaitUntil([&] { return tarpit.Accepted() >= 4; }, 40s));
  // The fourth dial may hold one socket. The 3 s give the client time to close the one before,
  // while the fourth is still within its own 5 s.
  EXPECT_TRUE(WaitUntil([&] { return tarpit.Open() <= 1; }, 3s))
      << tarpit.Open() << " of " << tarpit.Accepted() << " connections still open";
}

}  // namespace
}  // namespace dpx::kdamqp
