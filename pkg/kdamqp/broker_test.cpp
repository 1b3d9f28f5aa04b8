// The connection against a real AMQP 1.0 broker (Apache ActiveMQ Artemis,
// started by scripts/artemis.sh; DPX_TEST_AMQP_URL, DPX_TEST_AMQP_USER,
// DPX_TEST_AMQP_PASSWORD and DPX_TEST_ARTEMIS come from build/artemis/test.env).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <thread>

#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"

namespace dpx::kdamqp {
namespace {

using namespace std::chrono_literals;
using testing::BrokerSettings;
using testing::Env;
using testing::Harness;
using testing::OwnBroker;
using testing::TestMessage;
using testing::Unique;
using testing::WaitUntil;

class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("DPX_TEST_AMQP_URL").empty()) {
      GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set: start a broker with scripts/artemis.sh start "
                      "and source build/artemis/test.env";
    }
  }
  static ConnectionSettings Settings() { return BrokerSettings(); }
  // Receivers give up after a short while, so that "nothing more arrives"
  // can be checked.
  static ConnectionSettings ReceiverSettings() { return BrokerSettings(700ms); }
  // Attaches the receiver link (its first receive times out on an empty node).
  static void Attach(AMQPConnection& c, const std::string& name, const std::string& address,
                     const ReceiverOptions& ro = {}) {
    auto r = c.Receive(async::Never(), name, address, ro);
    ASSERT_FALSE(r.ok()) << "unexpected message on a fresh node";
    ASSERT_TRUE(errors::Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  }
};

std::map<std::string, proton::value> AsMap(const proton::value& v) {
  std::map<std::string, proton::value> m;
  proton::get(v, m);
  return m;
}

std::vector<proton::value> AsList(const proton::value& v) {
  std::vector<proton::value> l;
  proton::get(v, l);
  return l;
}

TEST_F(BrokerTest, ShoreMessagesSettleAcceptedAndArriveWithEveryFieldAndType) {
  const std::string rsu = "1234-" + Unique();
  const std::vector<std::string> addresses = {
      "pubsub/quil/toshore/" + rsu + "/dpx/measurements.v1",
      "pubsub/quil/toshore/" + rsu + "/dpx/events.v1",
      "pubsub/quil/toshore/" + rsu + "/dpx/counters.v1",
  };
  Harness rx(ReceiverSettings());
  Harness tx(Settings());
  const auto created = std::chrono::system_clock::time_point(1709784367089ms);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    const std::string link = "test-rx-" + std::to_string(i);
    Attach(*rx.conn, link, addresses[i]);
    Table gnss{{"latitude", proton::value(47.5f)}, {"measured", proton::value(std::string("t"))}};
    Table payload{{"code", proton::value(std::string("E1"))}, {"gnss", proton::value(gnss)}};
    auto m = NewMessageBuilder()
                 .WithTo(addresses[i])
                 .WithSubject(addresses[i])
                 .WithCreationTimestamp(created)
                 .WithTTL(60000ms)
                 .WithPriority(4)
                 .WithDurability(true)
                 .WithProperty("x-generated-by", "dpx_ztr")
                 .WithProperty("sequence", std::int64_t{42})
                 .WithProperty("designation", std::uint16_t{1234})
                 .WithProperty("dpx-message-type", "event")
                 .WithPayload(payload)
                 .Build();
    ASSERT_TRUE(m.ok());
    ASSERT_FALSE(
        tx.conn->Send(tx.stop, "test-tx-" + std::to_string(i), addresses[i], *m, SenderOptions{}));
    auto got = rx.conn->Receive(rx.stop, link, addresses[i]);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const proton::message& pm = got->message.amqp();
    EXPECT_EQ(pm.to(), addresses[i]);
    EXPECT_EQ(pm.subject(), addresses[i]);
    EXPECT_EQ(pm.creation_time().milliseconds(), 1709784367089);
    EXPECT_EQ(pm.ttl().milliseconds(), 60000u);
    EXPECT_EQ(pm.priority(), 4);
    EXPECT_TRUE(pm.durable());
    EXPECT_TRUE(pm.content_type().empty());
    const auto& props = pm.properties();
    ASSERT_EQ(props.get("x-generated-by").type(), proton::STRING);
    EXPECT_EQ(proton::get<std::string>(props.get("x-generated-by")), "dpx_ztr");
    ASSERT_EQ(props.get("sequence").type(), proton::LONG);
    EXPECT_EQ(proton::get<std::int64_t>(props.get("sequence")), 42);
    ASSERT_EQ(props.get("designation").type(), proton::USHORT);
    EXPECT_EQ(proton::get<std::uint16_t>(props.get("designation")), 1234);
    ASSERT_EQ(props.get("dpx-message-type").type(), proton::STRING);
    // A table travels as an AMQP list holding one AMQP map.
    ASSERT_EQ(pm.body().type(), proton::LIST);
    auto list = AsList(pm.body());
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].type(), proton::MAP);
    auto body = AsMap(list[0]);
    EXPECT_EQ(proton::get<std::string>(body["code"]), "E1");
    auto g = AsMap(body["gnss"]);
    ASSERT_EQ(g["latitude"].type(), proton::FLOAT);
    EXPECT_EQ(proton::get<float>(g["latitude"]), 47.5f);
    EXPECT_FALSE(rx.conn->AcceptMessage(rx.stop, link, got->message));
  }
}

TEST_F(BrokerTest, ListAndBytePayloadsTravelAsTheyAre) {
  const std::string addr = "pubsub/quil/toshore/" + Unique() + "/dpx/jru.v1";
  Harness rx(ReceiverSettings());
  Harness tx(Settings());
  Attach(*rx.conn, "rx", addr);
  List measurements{proton::value(Table{{"enumeration", proton::value(std::string("m1"))}}),
                    proton::value(Table{{"enumeration", proton::value(std::string("m2"))}})};
  auto list_msg =
      NewMessageBuilder().WithTo(addr).WithSubject(addr).WithPayload(measurements).Build();
  auto bytes_msg = NewMessageBuilder()
                       .WithTo(addr)
                       .WithSubject(addr)
                       .WithPayload(std::vector<std::uint8_t>{0x00, 0xff, 0x10})
                       .Build();
  ASSERT_FALSE(tx.conn->Send(tx.stop, "tx", addr, *list_msg));
  ASSERT_FALSE(tx.conn->Send(tx.stop, "tx", addr, *bytes_msg));
  auto a = rx.conn->Receive(rx.stop, "rx", addr);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->message.amqp().body().type(), proton::LIST);
  auto l = AsList(a->message.amqp().body());
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(proton::get<std::string>(AsMap(l[1])["enumeration"]), "m2");
  auto b = rx.conn->Receive(rx.stop, "rx", addr);
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->message.amqp().body().type(), proton::BINARY);
  EXPECT_EQ(proton::get<proton::binary>(b->message.amqp().body()),
            proton::binary({0x00, 0xff, 0x10}));
  EXPECT_FALSE(rx.conn->AcceptMessage(rx.stop, "rx", a->message));
  EXPECT_FALSE(rx.conn->AcceptMessage(rx.stop, "rx", b->message));
}

TEST_F(BrokerTest, SelectorReceiverGetsOnlyItsFrames) {
  const std::string addr = "pubsub/quil/bridge/" + Unique();
  Harness rx(ReceiverSettings());
  Harness tx(Settings());
  ReceiverOptions a;
  a.filters.push_back(NewSelectorFilter("frameName = 'A'"));
  ReceiverOptions b;
  b.filters.push_back(NewSelectorFilter("frameName = 'B'"));
  Attach(*rx.conn, "sel-a", addr, a);
  Attach(*rx.conn, "sel-b", addr, b);
  for (const char* frame : {"A", "B", "A"}) {
    auto m = NewMessageBuilder()
                 .WithTo(addr)
                 .WithSubject(addr)
                 .WithProperty("frameName", frame)
                 .WithPayload(std::vector<std::uint8_t>{1, 2, 3})
                 .Build();
    ASSERT_FALSE(tx.conn->Send(tx.stop, "tx", addr, *m));
  }
  auto frames_of = [&](const std::string& link, const ReceiverOptions& ro) {
    std::vector<std::string> got;
    for (;;) {
      auto r = rx.conn->Receive(rx.stop, link, addr, ro);
      if (!r.ok()) break;
      got.push_back(proton::get<std::string>(r->message.amqp().properties().get("frameName")));
      EXPECT_FALSE(rx.conn->AcceptMessage(rx.stop, link, r->message));
    }
    return got;
  };
  EXPECT_EQ(frames_of("sel-a", a), (std::vector<std::string>{"A", "A"}));
  EXPECT_EQ(frames_of("sel-b", b), (std::vector<std::string>{"B"}));
}

TEST_F(BrokerTest, TopicCapabilityGivesEverySubscriberItsOwnCopy) {
  const std::string addr = "pubsub/quil/toshore/" + Unique() + "/dpx/events.v1";
  Harness rx(ReceiverSettings());
  Harness tx(Settings());
  Attach(*rx.conn, "sub-1", addr);
  Attach(*rx.conn, "sub-2", addr);
  ASSERT_FALSE(tx.conn->Send(tx.stop, "tx", addr, TestMessage(addr, 3)));
  for (const char* link : {"sub-1", "sub-2"}) {
    auto r = rx.conn->Receive(rx.stop, link, addr);
    ASSERT_TRUE(r.ok()) << link << ": " << r.error().Message();
    EXPECT_EQ(proton::get<std::int64_t>(r->message.amqp().properties().get("sequence")), 3);
    EXPECT_FALSE(rx.conn->AcceptMessage(rx.stop, link, r->message));
  }
}

TEST_F(BrokerTest, ReleasedMessageComesAgainAndAcceptedOneDoesNot) {
  const std::string addr = "queue/dpx-test-release-" + Unique();
  Harness rx(ReceiverSettings());
  Harness tx(Settings());
  Attach(*rx.conn, "rx", addr);
  ASSERT_FALSE(tx.conn->Send(tx.stop, "tx", addr, TestMessage(addr, 7)));
  auto first = rx.conn->Receive(rx.stop, "rx", addr);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_FALSE(rx.conn->ReleaseMessage(rx.stop, "rx", first->message));
  auto again = rx.conn->Receive(rx.stop, "rx", addr);
  ASSERT_TRUE(again.ok()) << "a released message is delivered again";
  EXPECT_EQ(proton::get<std::int64_t>(again->message.amqp().properties().get("sequence")), 7);
  EXPECT_FALSE(rx.conn->AcceptMessage(rx.stop, "rx", again->message));
  auto none = rx.conn->Receive(rx.stop, "rx", addr);
  ASSERT_FALSE(none.ok()) << "an accepted message is gone";
  EXPECT_TRUE(errors::Is(none.error(), ErrDeadlineExceeded));
  EXPECT_TRUE(rx.conn->IsOperational());
}

// Settlements and credit leave in batches without the caller waiting for
// them: all of them reach the broker (what was accepted never comes again,
// what was not comes to the next consumer), a message is settled only once,
// and credit keeps flowing far past the first window.
TEST_F(BrokerTest, BatchedSettlementsAllReachTheBrokerAndCreditKeepsFlowing) {
  const std::string addr = "queue/dpx-test-batched-" + Unique();
  const int n = 3 * 10 + 3;  // three windows of the default credit and some
  const int kept = 4;        // the last ones are received and not accepted
  // One queue that every consumer shares (anycast), not a subscription each.
  SenderOptions so;
  so.target_capabilities = {"queue"};
  ReceiverOptions ro;
  ro.source_capabilities = {"queue"};
  Harness tx(Settings());
  Harness rx(ReceiverSettings());
  Attach(*rx.conn, "rx", addr, ro);
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(tx.conn->Send(tx.stop, "tx", addr, TestMessage(addr, i), so));
  }
  std::optional<Message> first;
  for (int i = 0; i < n; ++i) {
    auto r = rx.conn->Receive(rx.stop, "rx", addr, ro);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
    EXPECT_EQ(proton::get<std::int64_t>(r->message.amqp().properties().get("sequence")), i);
    if (i >= n - kept) continue;
    ASSERT_FALSE(rx.conn->AcceptMessage(rx.stop, "rx", r->message)) << i;
    if (i == 0) first = r->message;
  }
  // The next consumer subscribes while the first one still holds the queue
  // (an auto-created queue goes when its last consumer does); closing the
  // first gives back what it did not accept, and only that.
  Harness next(ReceiverSettings());
  Attach(*next.conn, "rx", addr, ro);
  auto twice = rx.conn->AcceptMessage(rx.stop, "rx", *first);
  EXPECT_TRUE(errors::Is(twice, ErrNotAccepted)) << twice.Message();
  EXPECT_FALSE(rx.conn->Close());
  std::vector<std::int64_t> again;
  for (;;) {
    auto r = next.conn->Receive(next.stop, "rx", addr, ro);
    if (!r.ok()) break;
    again.push_back(proton::get<std::int64_t>(r->message.amqp().properties().get("sequence")));
    EXPECT_FALSE(next.conn->AcceptMessage(next.stop, "rx", r->message));
  }
  std::vector<std::int64_t> want;
  for (int i = n - kept; i < n; ++i) want.push_back(i);
  EXPECT_EQ(again, want);
}

// A consumer takes each message on the connection's own thread and settles
// it as it decides: what it accepted never comes again, what it released
// comes again, the one it kept comes back to its caller unsettled, and the
// messages behind that one wait for the next call. Credit keeps flowing far
// past the first window, and every settlement reaches the broker: the next
// consumer gets nothing.
TEST_F(BrokerTest, ConsumerSettlesWhereMessagesArriveAndKeepsOneForItsCaller) {
  const std::string addr = "queue/dpx-test-consume-" + Unique();
  const int n = 3 * 10 + 3;  // three windows of the default credit and some
  const std::int64_t keep = n - 6;
  SenderOptions so;
  so.target_capabilities = {"queue"};
  ReceiverOptions ro;
  ro.source_capabilities = {"queue"};
  Harness tx(Settings());
  Harness rx(ReceiverSettings());
  Attach(*rx.conn, "rx", addr, ro);
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(tx.conn->Send(tx.stop, "tx", addr, TestMessage(addr, i), so));
  }
  std::map<std::int64_t, int> seen;
  std::vector<std::int64_t> first_seen;
  std::set<std::thread::id> threads;
  bool stamped = true;
  Consumer consumer;
  consumer.take = [&](const proton::message& m, std::chrono::system_clock::time_point received) {
    threads.insert(std::this_thread::get_id());
    stamped = stamped && received.time_since_epoch().count() != 0;
    const auto seq = proton::get<std::int64_t>(m.properties().get("sequence"));
    if (seen[seq]++ > 0) return Disposition::kAccept;
    first_seen.push_back(seq);
    if (seq == keep) return Disposition::kKeep;
    return seq % 5 == 1 ? Disposition::kRelease : Disposition::kAccept;
  };
  auto kept = rx.conn->Consume(rx.stop, "rx", addr, ro, consumer);
  ASSERT_TRUE(kept.ok()) << kept.error().Message();
  EXPECT_EQ(proton::get<std::int64_t>(kept->amqp().properties().get("sequence")), keep);
  EXPECT_EQ(first_seen.back(), keep) << "the consumer was called after it kept a message";
  // The caller settles the kept message; released, it comes again.
  EXPECT_FALSE(rx.conn->ReleaseMessage(rx.stop, "rx", *kept));
  auto end = rx.conn->Consume(rx.stop, "rx", addr, ro, consumer);
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(errors::Is(end.error(), ErrDeadlineExceeded)) << end.error().Message();

  std::vector<std::int64_t> all(n);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(first_seen, all) << "each message first seen once, in order";
  for (const auto& [seq, times] : seen) {
    EXPECT_EQ(times, seq % 5 == 1 || seq == keep ? 2 : 1) << seq;
  }
  EXPECT_TRUE(stamped);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());

  Harness next(ReceiverSettings());
  Attach(*next.conn, "rx", addr, ro);
  EXPECT_FALSE(rx.conn->Close());
  auto none = next.conn->Receive(next.stop, "rx", addr, ro);
  EXPECT_FALSE(none.ok()) << "a message settled by the consumer came again";
}

// A caller that keeps every message (its own queue is full) gets them all,
// one call each: a message kept from those that waited on the link gives its
// credit back as a consumed one does, so the window never shrinks.
TEST_F(BrokerTest, AConsumerThatKeepsEveryMessageStillGetsThemAll) {
  const std::string addr = "queue/dpx-test-consume-keep-" + Unique();
  const int n = 3 * 10 + 3;  // three windows of the default credit and some
  SenderOptions so;
  so.target_capabilities = {"queue"};
  ReceiverOptions ro;
  ro.source_capabilities = {"queue"};
  Harness tx(Settings());
  Harness rx(ReceiverSettings());
  Attach(*rx.conn, "rx", addr, ro);
  // A window of them waits on the link before the first call.
  for (int i = 0; i < n; ++i) {
    ASSERT_FALSE(tx.conn->Send(tx.stop, "tx", addr, TestMessage(addr, i), so));
  }
  Consumer keep_all;
  keep_all.take = [](const proton::message&, std::chrono::system_clock::time_point) {
    return Disposition::kKeep;
  };
  for (std::int64_t i = 0; i < n; ++i) {
    auto kept = rx.conn->Consume(rx.stop, "rx", addr, ro, keep_all);
    ASSERT_TRUE(kept.ok()) << i << ": " << kept.error().Message();
    EXPECT_EQ(proton::get<std::int64_t>(kept->amqp().properties().get("sequence")), i);
    ASSERT_FALSE(rx.conn->AcceptMessage(rx.stop, "rx", *kept));
  }
}

// A consumer call ends on its stop signal; after that the consumer is not
// called, and what arrives waits on the link for the next receive.
TEST_F(BrokerTest, ConsumeEndsOnStopAndLeavesLaterMessagesOnTheLink) {
  const std::string addr = "queue/dpx-test-consume-stop-" + Unique();
  Harness tx(Settings());
  Harness rx(ReceiverSettings());
  Attach(*rx.conn, "rx", addr);
  ASSERT_FALSE(tx.conn->Send(tx.stop, "tx", addr, TestMessage(addr, 0)));
  async::StopSignal stop;
  int calls = 0;
  Consumer consumer;
  consumer.take = [&](const proton::message&, std::chrono::system_clock::time_point) {
    ++calls;
    stop.Cancel();
    return Disposition::kAccept;
  };
  auto ended = rx.conn->Consume(stop, "rx", addr, {}, consumer);
  ASSERT_FALSE(ended.ok());
  EXPECT_TRUE(errors::Is(ended.error(), ErrCanceled)) << ended.error().Message();
  for (std::int64_t i = 1; i <= 3; ++i) {
    ASSERT_FALSE(tx.conn->Send(tx.stop, "tx", addr, TestMessage(addr, i)));
  }
  for (std::int64_t i = 1; i <= 3; ++i) {
    auto r = rx.conn->Receive(rx.stop, "rx", addr);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().Message();
    EXPECT_EQ(proton::get<std::int64_t>(r->message.amqp().properties().get("sequence")), i);
    EXPECT_FALSE(rx.conn->AcceptMessage(rx.stop, "rx", r->message));
  }
  EXPECT_EQ(calls, 1);
}

// Durable receivers are detached (not closed) when the connection is torn
// down, so the broker keeps their subscription for the next connection with
// the same container id and link name.
TEST_F(BrokerTest, DurableSubscriptionKeepsMessagesWhileDetached) {
  const std::string addr = "pubsub/quil/toshore/" + Unique() + "/dpx/durable.v1";
  ReceiverOptions ro;
  ro.durability = Durability::kUnsettledState;
  ro.expiry_policy = ExpiryPolicy::kNever;
  auto s = ReceiverSettings();
  s.identifier = "dpx-test-durable-" + Unique();
  {
    Harness rx(s);
    Attach(*rx.conn, "durable-rx", addr, ro);
  }
  Harness tx(Settings());
  ASSERT_FALSE(tx.conn->Send(tx.stop, "tx", addr, TestMessage(addr, 11)));
  Harness rx(s);
  auto got = rx.conn->Receive(rx.stop, "durable-rx", addr, ro);
  ASSERT_TRUE(got.ok()) << "the subscription outlived its link: " << got.error().Message();
  EXPECT_EQ(proton::get<std::int64_t>(got->message.amqp().properties().get("sequence")), 11);
  EXPECT_FALSE(rx.conn->AcceptMessage(rx.stop, "durable-rx", got->message));
}

TEST_F(BrokerTest, PlainCredentialsInTheURLWorkAndTheSecretIsNeverShown) {
  auto s = Settings();
  s.url =
      "amqp://" + s.credential + ":" + s.secret + "@" + s.url.substr(std::string("amqp://").size());
  s.authentication = "";
  logging::ScopedCapture cap;
  Harness h(s);
  EXPECT_TRUE(h.conn->IsOperational());
  EXPECT_EQ(h.conn->ShownEndpoint().find(s.secret), std::string::npos) << h.conn->ShownEndpoint();
  for (const auto& e : cap->Entries()) {
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find(s.secret), std::string::npos) << k;
  }
  EXPECT_FALSE(h.conn->Send(h.stop, "tx", "queue/dpx-test-url", TestMessage("queue/dpx-test-url")));
}

TEST_F(BrokerTest, WrongPasswordFailsCleanlyWithoutShowingIt) {
  auto s = Settings();
  s.secret = "not-the-password-0451";
  logging::ScopedCapture cap;
  Harness h(s);
  ASSERT_TRUE(h.conn) << "the connection exists even though the login failed";
  EXPECT_FALSE(h.conn->IsOperational());
  EXPECT_EQ(cap->Count(logging::Level::kInfo, "failed to connect to AMQP endpoint"), 1);
  for (const auto& e : cap->Entries()) {
    EXPECT_EQ(e.message.find(s.secret), std::string::npos);
    for (const auto& [k, v] : e.fields) EXPECT_EQ(v.find(s.secret), std::string::npos) << k;
  }
  EXPECT_EQ(h.conn->Send(h.stop, "tx", "queue/x", TestMessage("queue/x")), ErrNoConnection);
}

TEST_F(BrokerTest, BrokerStoppedAndStartedAgainWhileSending) {
  if (Env("DPX_TEST_ARTEMIS").empty()) GTEST_SKIP() << "DPX_TEST_ARTEMIS is not set";
  OwnBroker broker;
  ASSERT_TRUE(broker.Run("start"));
  auto s = Settings();
  s.url = broker.url();
  Harness h(s);
  const std::string addr = "pubsub/quil/toshore/1234/dpx/events.v1";
  // A broker just started on a loaded machine may miss the first dial's
  // limit; the connection's own reconnection then gets there.
  ASSERT_TRUE(WaitUntil([&] { return h.conn->IsOperational(); }, 30s));
  ASSERT_FALSE(h.conn->Send(h.stop, "tx", addr, TestMessage(addr)));
  ASSERT_TRUE(broker.Run("stop"));
  // Sends fail fast while the broker is away.
  ASSERT_TRUE(WaitUntil([&] { return !h.conn->IsOperational(); }, 2s));
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    errors::Error err = h.conn->Send(h.stop, "tx", addr, TestMessage(addr));
    EXPECT_TRUE(errors::Is(err, ErrNoConnection)) << err.Message();
    // Far below the send time-out of 5 s: it does not wait for the broker.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  }
  ASSERT_TRUE(broker.Run("start"));
  auto up = std::chrono::steady_clock::now();
  // The back-off waits at most 5 s between dials; a loaded machine's fresh
  // broker may take longer to answer them.
  ASSERT_TRUE(WaitUntil([&] { return !h.conn->Send(h.stop, "tx", addr, TestMessage(addr)); }, 30s))
      << "sending resumes after the restart";
  std::cerr << "resumed after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - up)
                   .count()
            << " ms\n";
}

}  // namespace
}  // namespace dpx::kdamqp
