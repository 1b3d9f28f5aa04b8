// The retriever against a real broker (Apache ActiveMQ Artemis, started by
// scripts/artemis.sh; DPX_TEST_AMQP_URL, DPX_TEST_AMQP_USER and
// DPX_TEST_AMQP_PASSWORD come from its test.env). A shore consumer reads
// every value with the AMQP type it had on the wire. A peer that never
// settles, which no broker can be made to be, is the kdamqp tests' own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/measurements/amqp_retriever.h"
#include "internal/measurements/retriever_fixture.h"
#include "internal/measurements/setup_amqp_transmissions.h"
#include "pkg/async/event_loop.h"
#include "pkg/async/testing/simulated_time_source.h"
#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/test_peer.h"
#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"
#include "tools/shoresink/sink.h"

namespace dpx::measurements {
namespace {

using namespace std::chrono_literals;
using fixture::F;
using nlohmann::json;

// An unset variable and an empty one both come back as "", so callers test for emptiness only.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Fails the sends it is told to and hands everything else to the real
// connection: a broker cannot be made to refuse one send on cue.
class FailingSends final : public kdamqp::Connection {
 public:
  // `c` must not be null: calls are forwarded to it without a check.
  explicit FailingSends(std::shared_ptr<kdamqp::Connection> c) : c_(std::move(c)) {}
  // How many of the coming sends are refused, counted down by DoSend. It is atomic so that a test
  // may set it while sends run on another thread.
  std::atomic<int> fail_next{0};

  errors::Error AcceptMessage(const async::StopSignal& s, const std::string& l,
                              const kdamqp::Message& m) override {
    return c_->AcceptMessage(s, l, m);
  }
  errors::Error ReleaseMessage(const async::StopSignal& s, const std::string& l,
                               const kdamqp::Message& m) override {
    return c_->ReleaseMessage(s, l, m);
  }
  errors::Error Close() override { return c_->Close(); }
  bool IsOperational() const override { return c_->IsOperational(); }

 private:
  // The refusal happens before the wrapped connection is touched, so the broker never sees the
  // message. With fail_next at 1, the first send takes it to 0 and returns the error, and the
  // second goes through.
  errors::Error DoSend(const async::StopSignal& stop, const std::string& link,
                       const std::string& address, const kdamqp::Message& m,
                       const kdamqp::SenderOptions& o) override {
    // The check and the decrement are two separate steps, which relies on sends coming one at a
    // time, as a retriever's ticks do.
    if (fail_next.load() > 0) {
      --fail_next;
      // Wrapping ErrSend makes the refusal look like a send error of the connection itself.
      return errors::Wrap(kdamqp::ErrSend, errors::New("refused for the test"));
    }
    return c_->Send(stop, link, address, m, o);
  }
  errors::Result<kdamqp::ReceivedMessage> DoReceive(const async::StopSignal& s,
                                                    const std::string& l, const std::string& a,
                                                    const kdamqp::ReceiverOptions& o) override {
    return c_->Receive(s, l, a, o);
  }

  std::shared_ptr<kdamqp::Connection> c_;
};

// Tests that need the broker. The retriever under test sends through one connection and the shore
// side reads through another, so what is checked has really passed through the broker. Both
// connections share stop_ and tasks_.
class RetrieverBrokerTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, but TearDown still runs,
  // with one or both connections perhaps unset.
  void SetUp() override {
    if (Env("DPX_TEST_AMQP_URL").empty()) {
      GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set: start a broker with scripts/artemis.sh start "
                      "and source its test.env";
    }
    kdamqp::ConnectionSettings s;
    s.url = Env("DPX_TEST_AMQP_URL");
    s.authentication = "SASL";
    s.credential = Env("DPX_TEST_AMQP_USER");
    s.secret = Env("DPX_TEST_AMQP_PASSWORD");
    s.send_timeout = 20s;
    auto sender = kdamqp::NewAMQPConnection(stop_, tasks_, s);
    ASSERT_TRUE(sender.ok()) << sender.error().Message();
    sender_ = *sender;
    // A receive that finds nothing ends after half a second. Subscribe waits out this time once,
    // and Next uses it as its polling step.
    s.receive_timeout = 500ms;
    auto receiver = kdamqp::NewAMQPConnection(stop_, tasks_, s);
    ASSERT_TRUE(receiver.ok()) << receiver.error().Message();
    receiver_ = *receiver;
  }
  // The null checks cover a SetUp that ended early. The wait comes last because the tasks counted
  // in tasks_ may need the closes and the cancel before they can finish.
  void TearDown() override {
    if (sender_) sender_->Close();
    if (receiver_) receiver_->Close();
    stop_.Cancel();
    tasks_.Wait();
  }

  // Subscribes to the topic before anything is sent (a topic keeps nothing
  // for subscribers that come later).
  void Subscribe(const std::string& address) {
    // The receive is made for its side effect, attaching the link, and is expected to time out
    // empty. Next uses the same link name, so it reads from this very subscription. A message left
    // unread by an earlier step on the same address would fail the check.
    auto r = receiver_->Receive(stop_, "shore-" + address, address);
    ASSERT_FALSE(r.ok()) << "unexpected message on a fresh topic";
  }
  // The next message on the address as the shore sees it, or null after 30 s.
  json Next(const std::string& address) {
    // The deadline is looked at only between receives, so the wait can run over by up to one
    // receive time-out.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      auto r = receiver_->Receive(stop_, "shore-" + address, address);
      if (r.ok()) {
        // The message is accepted before it is described, so the broker is done with it whatever
        // the test then makes of its content.
        receiver_->AcceptMessage(stop_, "shore-" + address, r->message);
        return shoresink::Describe(address, r->message.amqp());
      }
    }
    // This turns into a JSON null, which callers detect with is_null().
    return nullptr;
  }
  // Digs the "measurements" list out of a described message. The body is a list whose first
  // element is a map, and a map is described as an array of [key, value] pairs, hence the search
  // instead of a look-up by key. The result refers into `message`, which must outlive it.
  static const json& Measurements(const json& message) {
    const json& map = message["body"]["value"].at(0);
    for (const auto& entry : map["value"]) {
      if (entry[0]["value"] == "measurements") return entry[1]["value"];
    }
    // Static, because the function returns a reference. A message without the entry thus compares
    // as null instead of dangling.
    static const json none;
    return none;
  }

  async::StopSignal stop_;
  async::TaskCounter tasks_;
  std::shared_ptr<kdamqp::AMQPConnection> sender_;
  std::shared_ptr<kdamqp::AMQPConnection> receiver_;
};

// Builds the form in which a described AMQP value appears. A null has no "value" member, so the
// tests write nulls out by hand instead of using this.
json Typed(const std::string& type, json value) { return {{"type", type}, {"value", value}}; }

TEST_F(RetrieverBrokerTest, AMessageCarriesEveryFieldTypeExactlyAsTheShoreReadsIt) {
  auto s = store::New();
  fixture::StoreTestFrame(*s);
  const async::testing::SimulatedTimeSource prepared(
      std::chrono::system_clock::time_point(1700000000123ms));
  // A number of its own (the designation is a ushort): the service's
  // end-to-end tests publish as 4711 on the same broker meanwhile.
  const int designation = 10000 + static_cast<int>(::getpid() % 50000);
  // The designation lies between 10000 and 59999 and so fits a ushort, whose maximum is 65535.
  // Process id 123456, for example, gives 10000 + 23456 = 33456.
  const std::string rsu = std::to_string(designation);
  // The retriever keeps a reference to the time source, so `prepared` has to be declared before it
  // and outlive it.
  auto r = NewRetriever(1s, rsu, fixture::EveryTypeFile(), {fixture::kFrame},
                        fixture::TestDecoder(), s, sender_, prepared);
  Subscribe(r->Address());
  ASSERT_EQ(r->RunOnce(stop_), Retriever::Tick::kSent);
  const json m = Next(r->Address());
  ASSERT_FALSE(m.is_null());

  EXPECT_EQ(m["header"]["ttl_ms"], 259200000);
  EXPECT_EQ(m["header"]["priority"], 4);
  EXPECT_EQ(m["header"]["durable"], false);
  EXPECT_EQ(m["properties"]["to"], "pubsub/quil/toshore/" + rsu + "/dpx/measurements.v1");
  EXPECT_EQ(m["properties"]["subject"], "pubsub/quil/toshore/" + rsu + "/dpx/measurements.v1");
  // The milliseconds of the simulated clock, unchanged. The "created" text checked below is the
  // same instant, 1700000000 s and 123 ms, written in UTC.
  EXPECT_EQ(m["properties"]["creation_time_ms"], 1700000000123);
  EXPECT_FALSE(m["properties"].contains("content_type"));
  EXPECT_EQ(m["application_properties"]["x-generated-by"], Typed("string", "dpx_ztr"));
  EXPECT_EQ(m["application_properties"]["sequence"], Typed("long", 1));
  EXPECT_EQ(m["application_properties"]["designation"], Typed("ushort", designation));

  // An AMQP value section holding a list with exactly one map.
  ASSERT_EQ(m["body"]["type"], "list");
  ASSERT_EQ(m["body"]["value"].size(), 1u);
  const json& map = m["body"]["value"][0];
  ASSERT_EQ(map["type"], "map");
  ASSERT_EQ(map["value"].size(), 3u);
  // Collected by key so that the order of the entries on the wire does not matter. A key that is
  // absent yields a null below and fails its comparison.
  std::map<std::string, json> entries;
  for (const auto& e : map["value"]) {
    ASSERT_EQ(e[0]["type"], "string");
    entries[e[0]["value"]] = e[1];
  }
  EXPECT_EQ(entries["enumeration"], Typed("string", "measurements_general_test.yml"));
  EXPECT_EQ(entries["created"], Typed("string", "2023-11-14T22:13:20.123Z"));
  ASSERT_EQ(entries["measurements"]["type"], "list");

  // One entry per field, in the order of the file. JSON numbers compare by value alone, so
  // 1700000000 as ulong and as long would look equal; the type string beside each is what tells
  // them apart. The null at the end shows that a field without a value still takes up its place.
  const std::vector<json> want{
      Typed("boolean", true),     Typed("boolean", true),     Typed("ubyte", 160),
      Typed("ubyte", 96),         Typed("ubyte", 1),          Typed("ubyte", 2),
      Typed("ubyte", 10),         Typed("ubyte", 10),         Typed("ubyte", 200),
      Typed("ubyte", 200),        Typed("byte", -5),          Typed("int", 90),
      Typed("int", 90),           Typed("ushort", 0x1234),    Typed("short", -200),
      Typed("uint", 0xDEADBEEFu), Typed("int", -123),         Typed("int", -123),
      Typed("float", 1.5),        Typed("ulong", 1700000000), Typed("long", 1700000000),
      json{{"type", "null"}},
  };
  const json& list = entries["measurements"]["value"];
  // The sizes must agree before the loop, which indexes both lists with the same i.
  ASSERT_EQ(list.size(), want.size());
  const auto& fields = fixture::EveryTypeFile()->fields;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(list[i], want[i]) << "element " << i << " (" << fields[i].name << " as "
                                << fields[i].type << ")";
  }
}

TEST_F(RetrieverBrokerTest, ASendFailureLeavesTheSequenceNumberForTheNextMessage) {
  auto s = store::New();
  fixture::StoreTestFrame(*s);
  auto failing = std::make_shared<FailingSends>(sender_);
  auto r = NewRetriever(1s, "4712", fixture::File("f", {F("U8", "ubyte")}), {fixture::kFrame},
                        fixture::TestDecoder(), s, failing);
  Subscribe(r->Address());
  ASSERT_EQ(r->RunOnce(stop_), Retriever::Tick::kSent);
  // The number goes from 1 to 2 with the first send, stays at 2 through the refused one and
  // reaches 3 with the next. The shore therefore reads 1 and 2, with no gap where the failure was.
  failing->fail_next = 1;
  ASSERT_EQ(r->RunOnce(stop_), Retriever::Tick::kSendFailed);
  EXPECT_EQ(r->SequenceNumber(), 2);
  ASSERT_EQ(r->RunOnce(stop_), Retriever::Tick::kSent);
  EXPECT_EQ(r->SequenceNumber(), 3);
  EXPECT_EQ(Next(r->Address())["application_properties"]["sequence"], Typed("long", 1));
  EXPECT_EQ(Next(r->Address())["application_properties"]["sequence"], Typed("long", 2));
}

TEST_F(RetrieverBrokerTest, FieldsWithoutValuesOrOfTheWrongKindTravelAsNulls) {
  struct Case {
    std::string what;
    std::vector<fixture::ef::Field> fields;
    std::vector<json> want;
    // How many times the partial-payload warning is expected from the case's single tick.
    int warnings;
  };
  // In the first case nothing is filled but nothing fails either, so the nulls are sent without a
  // warning. In the second, U16 does not fit a uint and gives a null and one warning, while the
  // ushort gets 0x1234. That good field matters: if the failing one stood alone, the tick would
  // end as kPayloadFailed and send nothing.
  const std::vector<Case> cases{
      {"no variable of the file was decoded",
       {F("NOPE", "uint"), F("NADA", "booleans", {F("NIX", "boolean")})},
       {json{{"type", "null"}}, json{{"type", "null"}}},
       0},
      {"one field of the wrong kind, one right",
       {F("U16", "uint"), F("U16", "ushort")},
       {json{{"type", "null"}}, Typed("ushort", 0x1234)},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture for each case, so that warnings of the previous one are not counted.
    logging::ScopedCapture capture;
    auto s = store::New();
    fixture::StoreTestFrame(*s);
    // One address for all cases: retrievers share one sender link, which
    // stays attached to the address it was first used with.
    auto r = NewRetriever(1s, "4713", fixture::File("f", c.fields), {fixture::kFrame},
                          fixture::TestDecoder(), s, sender_);
    // From the second case on, this also checks that the previous case left no message behind on
    // the shared address.
    Subscribe(r->Address());
    ASSERT_EQ(r->RunOnce(stop_), Retriever::Tick::kSent);
    const json m = Next(r->Address());
    ASSERT_FALSE(m.is_null());
    EXPECT_EQ(Measurements(m), json(c.want));
    EXPECT_EQ(
        capture->Count(logging::Level::kWarning,
                       "failed to convert some measurements to AMQP payload, sending the rest"),
        c.warnings);
  }
}

TEST_F(RetrieverBrokerTest, StartedRetrieverSendsEachIntervalWithRisingNumbers) {
  auto s = store::New();
  fixture::StoreTestFrame(*s);
  auto r = NewRetriever(200ms, "4715", fixture::File("f", {F("U8", "ubyte")}), {fixture::kFrame},
                        fixture::TestDecoder(), s, sender_);
  Subscribe(r->Address());
  async::EventLoop loop;
  // The retriever gets a derived signal and a counter of its own, so the test can stop it and wait
  // for it while the fixture's connections stay up until TearDown.
  async::StopSignal stop = stop_.Derive();
  async::TaskCounter tasks;
  r->Start(loop, stop, tasks);
  // Exact numbers are expected, not just rising ones: a skipped or repeated number fails the test.
  // The first message is due 200 ms after the start, the third after about 600 ms.
  for (int want = 1; want <= 3; ++want) {
    const json m = Next(r->Address());
    ASSERT_FALSE(m.is_null()) << "message " << want;
    EXPECT_EQ(m["application_properties"]["sequence"], Typed("long", want));
  }
  stop.Cancel();
  // The loop is stopped only after the retriever has left the counter, since its ticks and sends
  // run on that loop and its workers.
  ASSERT_TRUE(tasks.WaitFor(30s));
  loop.Stop();
}

// A peer that takes the message and never settles it holds the send for up
// to the send time-out (a minute here); the stop ends it at once, and the
// stop waits for it.
TEST(RetrieverHeldSendTest, TheStopCutsShortASendThePeerHoldsAndWaitsForIt) {
  kdamqp::testing::TestPeer peer;
  peer.SetSettle(false);
  kdamqp::ConnectionSettings settings;
  settings.url = peer.url();
  // Much longer than the 10 s the test later waits for the tasks, so a stop that merely let the
  // send time out would fail.
  settings.send_timeout = 60s;
  kdamqp::testing::Harness h(settings);
  ASSERT_TRUE(h.conn);
  auto s = store::New();
  fixture::StoreTestFrame(*s);
  // At 50 ms, further ticks can fall due while the first send is held. They must be dropped, which
  // the message count of 1 confirms.
  auto r = NewRetriever(50ms, "4717", fixture::File("f", {F("U8", "ubyte")}), {fixture::kFrame},
                        fixture::TestDecoder(), s, h.conn);
  logging::ScopedCapture capture;
  async::EventLoop loop;
  async::StopSignal stop;
  async::TaskCounter tasks;
  r->Start(loop, stop, tasks);
  // Waiting for the message to reach the peer ensures that a send is really in progress when the
  // stop comes.
  ASSERT_TRUE(kdamqp::testing::WaitUntil([&] { return peer.MessagesReceived() >= 1; }, 10s));
  stop.Cancel();
  ASSERT_TRUE(tasks.WaitFor(10s)) << "the held send was not cut short";
  EXPECT_EQ(peer.MessagesReceived(), 1) << "no second send while one is held, none after the stop";
  EXPECT_EQ(r->SequenceNumber(), 1) << "an unsettled message does not count as sent";
  // A send ended by the stop is expected at debug level, once.
  EXPECT_EQ(capture->Count(logging::Level::kDebug, "measurements message not sent"), 1);
  EXPECT_EQ(capture->Count(logging::Level::kDebug, "shutting down"), 1);
  loop.Stop();
}

TEST_F(RetrieverBrokerTest, SetupMakesOneRetrieverPerFileWithItsFrequencyAndFrames) {
  config::ServiceConfig cfg;
  fixture::ef::Enumerations enumerations;
  enumerations.base_directory = "/nowhere";
  // "a.yml" is configured twice with different frequencies, and "c.yml" has no counterpart among
  // the loaded files. "b.yml", loaded below, is missing here.
  enumerations.files = {
      {"a.yml", "measurements", 5s}, {"a.yml", "measurements", 7s}, {"c.yml", "counters", 9s}};
  fixture::ef::EnumerationList loaded{*fixture::File("a.yml", {}), *fixture::File("b.yml", {})};
  const std::map<std::string, std::vector<std::string>> frames{{"a.yml", {fixture::kFrame}},
                                                               {"b.yml", {"OTHER"}}};
  auto s = store::New();

  auto rs = SetupAMQPTransmissions(cfg, fixture::TestDecoder(), sender_, loaded, s, frames,
                                   enumerations, "4716");
  // The loaded files decide how many retrievers there are and in what order: "a.yml" and "b.yml"
  // give one each, the double entry adds none, and neither does "c.yml".
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0]->Interval(), 7s);  // the last configured entry of the name
  EXPECT_EQ(rs[0]->Frames(), std::vector<std::string>{fixture::kFrame});
  EXPECT_EQ(rs[1]->Interval(), 0s);  // no configured file of that name: never runs
  EXPECT_EQ(rs[1]->Frames(), std::vector<std::string>{"OTHER"});
  EXPECT_EQ(rs[0]->Address(), "pubsub/quil/toshore/4716/dpx/measurements.v1");

  // Begins after the first setup, so that only the lines of the disabled one are counted.
  logging::ScopedCapture capture;
  // Everything else stays as in the call that gave two retrievers, so the empty result is due to
  // this switch alone.
  cfg.features.amqp_client_disabled = true;
  EXPECT_TRUE(SetupAMQPTransmissions(cfg, fixture::TestDecoder(), sender_, loaded, s, frames,
                                     enumerations, "4716")
                  .empty());
  EXPECT_EQ(capture->Count(logging::Level::kInfo,
                           "amqp measurements retrievers not setup - amqp disabled"),
            1);
}

}  // namespace
}  // namespace dpx::measurements
