// Alarm events and JRU telegrams through the outbox to peers that go away:
// the shore (the real broker of scripts/artemis.sh, reached through a TCP
// relay that the test cuts, as a tunnel cuts the train's link) and VT (a
// local HTTP server answering what the test says).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <mutex>

#include "internal/alarms/fake_vt.h"
#include "internal/alarms/handler.h"
#include "internal/alarms/pam559.h"
#include "internal/jru/handler.h"
#include "internal/outbox/memory_outbox.h"
#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/kdamqp/tcp_relay.h"
#include "pkg/kdamqp/test_util.h"

namespace dpx::outbox {
namespace {

using namespace std::chrono_literals;
using kdamqp::testing::BrokerSettings;
using kdamqp::testing::Env;
using kdamqp::testing::Harness;
using kdamqp::testing::Range;
using kdamqp::testing::ShoreAddress;
using kdamqp::testing::TCPRelay;
using kdamqp::testing::WaitUntil;

// Gives the handlers a version that does not change during a test.
struct FixedVersion : baseline::VersionSource {
  baseline::Version GetVersion() const override { return {5, 1}; }
};

// Reads a counter of the shore connection by its subtitle. A counter that does not exist yet reads
// as 0, so callers can poll it before the first message is sent.
std::uint64_t Rate(const std::string& subtitle) {
  auto r = chainmonitoring::Rate("ToQUIL_AMQP", subtitle);
  return r ? r->GetValue() : 0;
}

int BrokerPort(const std::string& url) { return std::stoi(url.substr(url.rfind(':') + 1)); }

// Builds n events with ids counting up from first, so Events(100, 6) holds E100 to E105. They pass
// through XML and the real decoder, so the handler gets what it would get from a received
// document. The function returns a value, which rules out ASSERT; a decoding error is recorded and
// an empty transmission returned.
alarms::DiagnosticDataTransmission Events(int first, int n) {
  alarms::pam559::Document d;
  for (int i = first; i < first + n; ++i) {
    d.events.push_back({.id = "E" + std::to_string(i),
                        .lv = "A",
                        .veh = "2405",
                        .st = "1",
                        .gts = "2024-05-01T12:30:45.100"});
  }
  auto r = alarms::XMLDecode(alarms::pam559::XML(d));
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : alarms::DiagnosticDataTransmission{};
}

jru::Telegram Telegram(std::uint8_t fill) { return jru::NewMessage(3, 10, fill); }

// The train enters a tunnel: telegrams and events of the outage wait in the
// outbox and reach the shore after it, once each, in order, with their
// numbers; new ones queue behind them.
TEST(DeliveryTest, WhatCameDuringATunnelArrivesAfterItOnceInOrder) {
  if (Env("DPX_TEST_AMQP_URL").empty()) GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set";
  // The store is shared by the whole process, and the test compares absolute counts at its end.
  chainmonitoring::DefaultStore().Reset();
  // A new address for each run keeps messages of other runs out of the counts.
  const std::string rsu = "tunnel-" + kdamqp::testing::Unique();
  TCPRelay relay(BrokerPort(Env("DPX_TEST_AMQP_URL")));
  ASSERT_TRUE(relay.ok());

  // The shore is connected to the broker directly, not through the relay, so it keeps listening
  // while the train is cut off.
  Harness shore(BrokerSettings(3s));
  ShoreAddress jru_at_shore{&shore, "jru", jru::JRUAddress(rsu), {}};
  ShoreAddress events_at_shore{
      &shore, "events", "pubsub/quil/toshore/" + rsu + "/dpx/events.v1", {}};
  // Subscriptions first: a topic keeps nothing for late comers.
  jru_at_shore.Take(1);
  events_at_shore.Take(1);
  ASSERT_TRUE(jru_at_shore.seen.empty() && events_at_shore.seen.empty());

  kdamqp::ConnectionSettings through = BrokerSettings();
  through.url = "amqp://127.0.0.1:" + std::to_string(relay.Port());
  Harness train(through);
  ASSERT_TRUE(train.conn->IsOperational());

  std::shared_ptr<Outbox> box = NewMemoryOutbox(4 << 20);
  async::EventLoop loop;
  async::StopSignal stop;
  async::TaskCounter tasks;
  auto telegrams = std::make_shared<jru::TelegramQueue>(jru::kTelegramQueueCapacity);
  jru::New(rsu, box, telegrams, jru::NewSensitiveDataWiper({}), 1, {5, 1})
      ->Start(loop, stop, tasks);
  // The handlers fill the outbox and the drainers empty it into the train's connection. Both sides
  // share nothing but the box, so filling goes on while the connection is down.
  jru::StartDrainer(loop, stop, tasks, box, train.conn, rsu);
  auto alarm_queue = std::make_shared<alarms::AlarmQueue>(10);
  auto handler = alarms::NewEventMessageHandler(
      std::make_shared<FixedVersion>(), alarm_queue, std::string(vantor::messages::kEventsPath),
      rsu, box, nullptr, {false, true, {}}, std::make_shared<const RE2>("^U\\d+_"),
      alarms::NewInMemoryTracker(2min));
  handler->Start(loop, stop, tasks);
  alarms::StartEventDrainers(loop, stop, tasks, box, nullptr, train.conn, rsu);

  // Sends telegrams one by one but all events as one transmission. `first` marks the contents; the
  // numbers the shore sees are given out on the way and run on across calls. With first + i at
  // most 209, the fill fits a byte.
  auto send = [&](int first, int telegram_count, int event_count) {
    for (int i = 0; i < telegram_count; ++i) {
      ASSERT_EQ(telegrams->Send(Telegram(static_cast<std::uint8_t>(first + i))),
                async::QueueStatus::kOk);
    }
    ASSERT_EQ(alarm_queue->Send({Events(first, event_count)}), async::QueueStatus::kOk);
  };

  // Before the tunnel.
  send(1, 5, 3);
  jru_at_shore.Take(5);
  events_at_shore.Take(3);
  ASSERT_EQ(jru_at_shore.seen, Range(1, 5));
  ASSERT_EQ(events_at_shore.seen, Range(1, 3));

  // The broker's settlements are back (a message whose settlement the cut
  // cuts off is sent again: at least once).
  ASSERT_TRUE(WaitUntil(
      [&] {
        return box->Stats(StreamId::kShoreJRU).messages == 0 &&
               box->Stats(StreamId::kShoreEvents).messages == 0;
      },
      10000ms));

  // In the tunnel.
  relay.Cut();
  // Waits until the train has noticed the cut, so that the whole next batch falls into the outage.
  ASSERT_TRUE(WaitUntil([&] { return !train.conn->IsOperational(); }, 20000ms));
  send(100, 40, 6);
  // All 40 telegrams and 6 events must be held, none lost and none counted as sent. The text after
  // << is built when the wait fails and lists the event numbers still in the box.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return box->Stats(StreamId::kShoreJRU).messages == 40 &&
               box->Stats(StreamId::kShoreEvents).messages == 6;
      },
      20000ms))
      << [&] {
           std::string held;
           for (const auto& e : box->Peek(StreamId::kShoreEvents, 0, 100)) {
             held += std::to_string(e.sequence) + " ";
           }
           return held;
         }();

  // Out of it: the backlog first, then what comes now.
  relay.Open();
  // Sent at once after the relay opens, while the backlog may still be waiting, to show that new
  // messages do not overtake it.
  send(200, 10, 2);
  // Totals since the start: 5 + 40 + 10 telegrams and 3 + 6 + 2 events.
  jru_at_shore.Take(55);
  events_at_shore.Take(11);
  EXPECT_EQ(jru_at_shore.seen, Range(1, 55));
  EXPECT_EQ(events_at_shore.seen, Range(1, 11));
  // Nothing twice.
  jru_at_shore.Take(56);
  events_at_shore.Take(12);
  EXPECT_EQ(jru_at_shore.seen.size(), 55u);
  EXPECT_EQ(events_at_shore.seen.size(), 11u);
  // Polled, because the shore can have a message before the train has seen its settlement and
  // counted it.
  EXPECT_TRUE(WaitUntil([&] { return Rate("jru_data_sent_ok") == 55; }, 5000ms));
  EXPECT_EQ(Rate("events_sent_ok"), 11u);
  EXPECT_EQ(box->Stats(StreamId::kShoreJRU).messages, 0u);
  EXPECT_EQ(box->Stats(StreamId::kShoreEvents).messages, 0u);
  stop.Cancel();
  tasks.Wait();
  chainmonitoring::DefaultStore().Reset();
}

// VT as the test wants it: each request is answered by `answer` with the
// document's sequence number and how often that number came.
class ScriptedVT {
 public:
  using Answer = std::function<int(std::int64_t sequence, int attempt)>;
  explicit ScriptedVT(Answer answer) : answer_(std::move(answer)) {
    // Port 0 lets the system pick a free one, which Client() asks for afterwards.
    server_ = async::StartServerWithOptions(
        tasks_, "127.0.0.1", 0,
        kdhttp::HandlerFromFunc([this](kdhttp::Request& req, kdhttp::Response& res) {
          const auto seq =
              nlohmann::json::parse(req.http.body)["header"]["sequenceNumber"].get<std::int64_t>();
          // The lock covers the script, the attempts and the list, so requests handled at the same
          // time cannot mix them up. A number not seen before starts at 0 in the map, so its first
          // attempt counts as 1.
          std::lock_guard lock(mu_);
          res.status = answer_(seq, ++attempts_[seq]);
          // Refused requests are counted as attempts but not as taken.
          if (res.status == 200 || res.status == 204) taken_.push_back(seq);
        }),
        {});
  }
  // The handler uses this object, so the server must be down and its work finished before the
  // members are destroyed.
  ~ScriptedVT() {
    server_->Shutdown();
    tasks_.Wait();
  }
  std::shared_ptr<vantor::client::VTClient> Client() const {
    vantor::client::Config c;
    c.host = "127.0.0.1";
    c.port = server_->Port();
    auto client = vantor::client::NewVTClient(c, 5);
    return client.ok() ? std::shared_ptr<vantor::client::VTClient>(*client) : nullptr;
  }
  // Returns a copy, since the server may add to the list while the test looks at it.
  std::vector<std::int64_t> Taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  Answer answer_;
  async::TaskCounter tasks_;
  std::shared_ptr<async::HttpServer> server_;
  std::mutex mu_;
  std::map<std::int64_t, int> attempts_;
  std::vector<std::int64_t> taken_;
};

TEST(DeliveryTest, VTThatIsAwayOrRefusesGetsEveryDocumentOnceInOrder) {
  struct Case {
    const char* name;
    ScriptedVT::Answer answer;
    std::vector<std::int64_t> taken;
    std::uint64_t refused;
  };
  // Attempts are counted per document. In the first case each of the six is refused three times
  // and taken at the fourth; in the second, 1 and 2 go at once and 3 to 6 at their third attempt.
  // A 503 is tried again, while a 400 is final: document 2 is dropped and counted, and 3 follows.
  const std::vector<Case> cases = {
      {"503 for the first requests, then 200",
       [](std::int64_t, int attempt) { return attempt <= 3 ? 503 : 200; }, Range(1, 6), 0},
      {"a VT restarting in the middle",
       [](std::int64_t seq, int attempt) { return seq >= 3 && attempt <= 2 ? 503 : 204; },
       Range(1, 6), 0},
      {"400 for one document: dropped, counted, the next one goes",
       [](std::int64_t seq, int) { return seq == 2 ? 400 : 200; },
       {1, 3, 4, 5, 6},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedVT vt(c.answer);
    std::shared_ptr<Outbox> box = NewMemoryOutbox(1 << 20);
    auto queue = std::make_shared<alarms::AlarmQueue>(10);
    auto handler = alarms::NewEventMessageHandler(
        std::make_shared<FixedVersion>(), queue, std::string(vantor::messages::kEventsPath), "1234",
        box, nullptr, {true, false, {}}, std::make_shared<const RE2>("^U\\d+_"),
        alarms::NewInMemoryTracker(2min));
    async::EventLoop loop;
    async::StopSignal stop;
    async::TaskCounter tasks;
    handler->Start(loop, stop, tasks);
    alarms::StartEventDrainers(loop, stop, tasks, box, vt.Client(), nullptr, "1234");
    ASSERT_EQ(queue->Send({Events(1, 6)}), async::QueueStatus::kOk);
    // Waits for at least the wanted number, so that one too many still reaches the exact
    // comparison below.
    EXPECT_TRUE(WaitUntil([&] { return vt.Taken().size() >= c.taken.size(); }, 30000ms));
    // The server notes a document before its answer is back at the drainer, so the box empties a
    // little later.
    EXPECT_TRUE(WaitUntil([&] { return box->Stats(StreamId::kVTEvents).messages == 0; }, 10000ms));
    EXPECT_EQ(vt.Taken(), c.taken);
    EXPECT_EQ(box->Stats(StreamId::kVTEvents).dropped_refused, c.refused);
    // A refused document does not count as sent: 5 in the last case, beside 1 refused.
    EXPECT_EQ(box->Stats(StreamId::kVTEvents).sent, c.taken.size());
    stop.Cancel();
    tasks.Wait();
  }
}

}  // namespace
}  // namespace dpx::outbox
