// JRU forwarding against a real broker (scripts/artemis.sh; DPX_TEST_AMQP_URL,
// DPX_TEST_AMQP_USER and DPX_TEST_AMQP_PASSWORD from its test.env).
#include <gtest/gtest.h>
#include <unistd.h>
#include <proton/binary.hpp>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/jru/handler.h"
#include "internal/outbox/memory_outbox.h"
#include "pkg/async/event_loop.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"

namespace dpx::jru {
namespace {

using namespace std::chrono_literals;
using kdamqp::testing::BrokerSettings;
using kdamqp::testing::Env;
using kdamqp::testing::Harness;
using kdamqp::testing::Unique;
using kdamqp::testing::WaitUntil;

std::uint64_t Rate(const std::string& title, const std::string& subtitle) {
  auto r = chainmonitoring::Rate(title, subtitle);
  return r ? r->GetValue() : 0;
}

// A shore consumer of the JRU address, attached before anything is sent.
struct Shore {
  Harness h{BrokerSettings(700ms)};
  std::string address;

  explicit Shore(std::string a) : address(std::move(a)) {
    auto r = h.conn->Receive(async::Never(), "shore", address);
    EXPECT_FALSE(r.ok()) << "unexpected message on a fresh address";
  }
  // The next message, or nothing within the receive time-out.
  std::optional<kdamqp::Message> Next() {
    auto r = h.conn->Receive(async::Never(), "shore", address);
    if (!r.ok()) return std::nullopt;
    EXPECT_FALSE(h.conn->AcceptMessage(async::Never(), "shore", r->message));
    return std::move(r->message);
  }
  std::optional<kdamqp::Message> NextWithin(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (auto m = Next()) return m;
    }
    return std::nullopt;
  }
};

Telegram Body(const kdamqp::Message& m) {
  auto b = proton::get<proton::binary>(m.amqp().body());
  return Telegram(b.begin(), b.end());
}

class JRUBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("DPX_TEST_AMQP_URL").empty()) {
      GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set: start a broker with scripts/artemis.sh";
    }
    chainmonitoring::DefaultStore().Reset();
  }
};

const Telegram kGood =
    Concatenate(std::vector{NewSTMMessage(2, 177, 0xDEADBEEF), NewMessage(3, 20, 0xFF)});

Telegram Wiped(Telegram t) {
  EXPECT_FALSE(NewSensitiveDataWiper({})->Wipe(t));
  return t;
}

// A telegram that fails the wipe is dropped before it gets a number; the
// others go out wiped, numbered without gaps, with the exact AMQP types.
TEST_F(JRUBrokerTest, SenderSendsWipedTelegramsAndNeverOneThatFailsTheWipe) {
  const std::string rsu = "jru-" + Unique();
  Shore shore(JRUAddress(rsu));
  Harness sender(BrokerSettings());
  auto queue = std::make_shared<TelegramQueue>(kTelegramQueueCapacity);
  async::EventLoop loop;
  async::StopSignal stop;
  async::TaskCounter tasks;
  std::shared_ptr<outbox::Outbox> box = outbox::NewMemoryOutbox(1 << 20);
  New(rsu, box, queue, NewSensitiveDataWiper({}), 1, {5, 1})->Start(loop, stop, tasks);
  StartDrainer(loop, stop, tasks, box, sender.conn, rsu);

  Telegram broken = kGood;
  broken.resize(60);  // the second message's length points beyond the end
  ASSERT_EQ(queue->Send(Telegram(kGood)), async::QueueStatus::kOk);
  ASSERT_EQ(queue->Send(std::move(broken)), async::QueueStatus::kOk);
  ASSERT_EQ(queue->Send(Telegram(kGood)), async::QueueStatus::kOk);

  for (std::int64_t want : {1, 2}) {
    auto m = shore.NextWithin(20s);
    ASSERT_TRUE(m.has_value()) << "message " << want;
    const auto& props = m->amqp().properties();
    EXPECT_EQ(props.size(), 2u);
    ASSERT_EQ(props.get("sequence").type(), proton::LONG);
    EXPECT_EQ(proton::get<std::int64_t>(props.get("sequence")), want);
    ASSERT_EQ(props.get("version").type(), proton::STRING);
    EXPECT_EQ(proton::get<std::string>(props.get("version")), "5.1");
    EXPECT_TRUE(props.get("x-generated-by").empty());
    ASSERT_EQ(m->amqp().body().type(), proton::BINARY);
    EXPECT_EQ(Body(*m), Wiped(kGood));
    EXPECT_NE(Body(*m), kGood);
    EXPECT_EQ(m->amqp().priority(), 4);
  }
  EXPECT_FALSE(shore.Next().has_value());
  EXPECT_TRUE(WaitUntil([] { return Rate("ToQUIL_AMQP", "jru_data_sent_ok") == 2; }, 5000ms));
  EXPECT_EQ(Rate("ToQUIL_AMQP", "jru_data_sent_nok"), 1u);
  EXPECT_EQ(Rate("FromRS_JRU", "subset27"), 3u);
  stop.Cancel();
  tasks.Wait();
}

// Each bridge source receives only its own telegrams; a source name cannot
// widen its selector.
TEST_F(JRUBrokerTest, BridgeSourcesTakeOnlyTheirOwnTelegrams) {
  const std::string rsu = "jru-" + Unique();
  const std::string bridge = "pubsub/quil/onboard/" + rsu + "/ethpd";
  Shore shore(JRUAddress(rsu));
  Harness service(BrokerSettings(500ms));
  Harness bridge_side(BrokerSettings());
  logging::ScopedCapture log;

  HandlerConfig cfg;
  cfg.RSUNumber = rsu;
  cfg.MulticastBridgeAddress = bridge;
  cfg.MulticastBridgeEnabled = true;
  cfg.AMQPClientEnabled = true;
  cfg.JRUConfig.sources = {{"239.1.1.1", 5000, "A"},
                           {"239.1.1.2", 5000, "B"},
                           {"239.1.1.3", 5000, "X' OR frameName <> 'X"}};
  cfg.Version = {5, 1};
  async::EventLoop loop;
  async::StopSignal stop;
  std::shared_ptr<outbox::Outbox> box = outbox::NewMemoryOutbox(1 << 20);
  async::TaskCounter drainers;
  StartDrainer(loop, stop, drainers, box, service.conn, rsu);
  auto handler = StartHandler(loop, service.conn, box, cfg);

  auto publish = [&](const proton::scalar& frame_name, const proton::value& body,
                     bool data_section = false) {
    proton::message m;
    m.to(bridge);
    m.properties().put("frameName", frame_name);
    m.body(body);
    m.inferred(data_section);
    ASSERT_FALSE(bridge_side.conn->Send(async::Never(), "bridge", bridge, kdamqp::Message(m)));
  };
  const auto telegram = [](std::uint8_t fill) {
    Telegram t =
        Concatenate(std::vector{NewSTMMessage(2, 177, 0x12345678), NewMessage(fill, 10, fill)});
    return proton::binary(t.begin(), t.end());
  };

  // The listeners subscribe in their own time: publish until each source's
  // telegram has come through once.
  for (auto [name, fill] :
       {std::pair{"A", std::uint8_t{0xA0}}, std::pair{"B", std::uint8_t{0xB0}}}) {
    bool seen = false;
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!seen && std::chrono::steady_clock::now() < end) {
      publish(std::string(name), telegram(fill));
      while (auto m = shore.Next()) {
        if (Body(*m)[55] == fill) seen = true;
      }
    }
    ASSERT_TRUE(seen) << name;
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        return log->Count(
                   "jru multicast bridge listener started for source: X' OR frameName <> 'X") == 1;
      },
      5000ms));

  // A name nobody listens for, a body that is not binary, a binary in a data
  // section instead of an AMQP value, then a marker.
  publish(std::string("C"), telegram(0xC0));
  publish(std::string("A"), proton::value(std::string("not bytes")));
  publish(std::string("A"), telegram(0xE0), true);
  publish(std::string("X' OR frameName <> 'X"), telegram(0xD0));
  std::vector<std::uint8_t> fills;
  while (auto m = shore.NextWithin(5s)) {
    Telegram got = Body(*m);
    // Every forwarded telegram has its driver ID wiped.
    EXPECT_EQ(got, Wiped(got));
    fills.push_back(got[55]);
    if (got[55] == 0xD0) break;
  }
  while (auto m = shore.Next()) fills.push_back(Body(*m)[55]);
  EXPECT_EQ(std::count(fills.begin(), fills.end(), 0xD0), 1);
  EXPECT_EQ(std::count(fills.begin(), fills.end(), 0xC0), 0);
  EXPECT_EQ(std::count(fills.begin(), fills.end(), 0xE0), 0);
  // Both refusals are one kind of line: the first is logged, the second held
  // back by the throttle and counted with the next.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return log->Count(
                   logging::Level::kError,
                   "expected bytes from AMQP message on receiver 'dpx-ztr-jru-listener-A'") == 1;
      },
      5000ms));
  int not_bytes = 0;
  for (const auto& e : log->Entries()) {
    if (e.message == "expected bytes from AMQP message on receiver 'dpx-ztr-jru-listener-A'" &&
        e.fields.count("error") && e.fields.at("error") == "message value type not bytes") {
      ++not_bytes;
    }
  }
  EXPECT_EQ(not_bytes, 1);
  EXPECT_EQ(log->Count("jru multicast setup aborted - multicast bridge enabled"), 1);

  handler->Stop();
  stop.Cancel();
  drainers.Wait();
  // The listeners wait in a receive when they are stopped: that receive ends
  // by the stop signal, which is no failure.
  for (const char* source : {"A", "B"}) {
    const std::string link = std::string("dpx-ztr-jru-listener-") + source;
    EXPECT_EQ(log->Count(logging::Level::kError,
                         "error receiving AMQP message on receiver '" + link + "'"),
              0)
        << source;
    EXPECT_EQ(log->Count(logging::Level::kError,
                         "error accepting AMQP message on receiver '" + link + "'"),
              0)
        << source;
  }
}

// A sender that cannot keep up holds the telegrams back on the link, not in
// memory: every one is handed over once, in order, after it makes room.
TEST_F(JRUBrokerTest, ABusySenderHoldsTelegramsBackOnTheLink) {
  const std::string bridge = "pubsub/quil/onboard/jru-" + Unique() + "/ethpd";
  Harness service(BrokerSettings(500ms));
  Harness bridge_side(BrokerSettings());
  logging::ScopedCapture log;
  auto queue = std::make_shared<TelegramQueue>(1);
  async::StopSignal stop;
  async::TaskCounter tasks;
  NewMulticastBridgeListener(true, service.conn, queue, bridge, "A")->Start(stop, tasks);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return log->Count("'dpx-ztr-jru-listener-A' timed out receiving message, trying again") > 0;
      },
      30000ms));
  const int n = 3 * static_cast<int>(kBridgeListenerCredit) + 5;
  auto numbered = [](int i) {
    return Telegram{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
  };
  for (int i = 0; i < n; ++i) {
    proton::message m;
    m.to(bridge);
    m.properties().put("frameName", std::string("A"));
    const Telegram t = numbered(i);
    m.body(proton::binary(t.begin(), t.end()));
    ASSERT_FALSE(bridge_side.conn->Send(async::Never(), "bridge", bridge, kdamqp::Message(m)));
  }
  // Taken only now: all but the first waited for room.
  async::EventLoop loop;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Telegram> taken;
  queue->Start(loop, [&](Telegram& t, const async::StopSignal&) {
    {
      std::lock_guard lock(mu);
      taken.push_back(std::move(t));
    }
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return taken.size() >= static_cast<std::size_t>(n); }))
        << taken.size();
    for (int i = 0; i < n; ++i) EXPECT_EQ(taken[i], numbered(i)) << i;
  }
  EXPECT_EQ(Rate("FromRS_AMQP", "jru_data"), static_cast<std::uint64_t>(n));
  stop.Cancel();
  EXPECT_TRUE(tasks.WaitFor(10s));
  queue->Stop();
  EXPECT_EQ(log->Count(logging::Level::kError,
                       "error accepting AMQP message on receiver 'dpx-ztr-jru-listener-A'"),
            0);
}

}  // namespace
}  // namespace dpx::jru
