// An upload's events at VT (a fake over real HTTP) and at the shore (the real
// broker, scripts/artemis.sh; DPX_TEST_AMQP_URL and friends from its
// test.env).
#include <gtest/gtest.h>

#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>

#include <nlohmann/json.hpp>

#include "internal/alarms/fake_vt.h"
#include "internal/alarms/handler.h"
#include "internal/alarms/pam559.h"
#include "internal/outbox/memory_outbox.h"
#include "pkg/async/event_loop.h"
#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/test_util.h"

namespace dpx::alarms {
namespace {

using namespace std::chrono_literals;
using kdamqp::testing::BrokerSettings;
using kdamqp::testing::Env;

struct FixedVersion : baseline::VersionSource {
  baseline::Version GetVersion() const override { return {5, 1}; }
};

// proton::get throws when the value is no map, so the test checks the type of a message body
// before calling this.
std::map<std::string, proton::value> AsMap(const proton::value& v) {
  std::map<std::string, proton::value> m;
  proton::get(v, m);
  return m;
}

TEST(HandlerBrokerTest, ThreeEventsGiveThreeVTRequestsAndThreeShoreMessages) {
  if (Env("DPX_TEST_AMQP_URL").empty()) GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set";
  // A rolling-stock number of this run only, so that no other run's
  // messages are seen.
  const std::string rsu = std::to_string(
      1000 + std::chrono::steady_clock::now().time_since_epoch().count() / 1000 % 60000);
  // Built from the run's own number, which lies between 1000 and 60999 and so fits the 16 bits of
  // the designation property checked below.
  const std::string address = "pubsub/quil/toshore/" + rsu + "/dpx/events.v1";
  kdamqp::testing::Harness rx(BrokerSettings(3s));
  kdamqp::testing::Harness tx(BrokerSettings());
  ASSERT_TRUE(rx.conn && tx.conn);
  // Attach the subscription first: a topic keeps nothing for late comers.
  ASSERT_FALSE(rx.conn->Receive(rx.stop, "rx", address).ok());

  testing::FakeVT vt;
  auto queue = std::make_shared<AlarmQueue>(10);
  std::shared_ptr<outbox::Outbox> box = outbox::NewMemoryOutbox(1 << 20);
  // Both flags are on, so each event goes to VT and to the shore. The map renames vehicle 2405 to
  // ABC in the event code, and the pattern matches vehicles such as U12_A, which none of the
  // events below has.
  auto handler = NewEventMessageHandler(
      std::make_shared<FixedVersion>(), queue, std::string(vantor::messages::kEventsPath), rsu, box,
      nullptr, {true, true, {{"2405", "ABC"}}}, std::make_shared<const RE2>("^U\\d+_"),
      NewInMemoryTracker(2min));
  async::EventLoop loop;
  async::StopSignal stop;
  async::TaskCounter tasks;
  handler->Start(loop, stop, tasks);
  StartEventDrainers(loop, stop, tasks, box, vt.Client(), tx.conn, rsu);

  pam559::Document d;
  d.cTs = "2024-05-01T12:30:45.123";
  d.events = {{.id = "E1",
               .lv = "A",
               .veh = "2405",
               .st = "1",
               .gts = "2024-05-01T12:30:46.001",
               .gps = true,
               .lat = 47.5f,
               .lon = 8.25f},
              {.id = "E2", .lv = "B", .veh = "2406", .st = "0", .gts = "2024-05-01T12:30:47.002"},
              {.id = "E3", .lv = "C", .veh = "2407", .st = "1", .gts = "2024-05-01T12:30:48.003"}};
  // Rendering to XML and decoding again gives the handler a document that came through the real
  // decoder, without the gzip step.
  auto doc = XMLDecode(pam559::XML(d));
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(queue->Send({*doc}), async::QueueStatus::kOk);

  struct Want {
    std::string code, category, state_key, time;
    bool gnss;
  };
  // A code is the event id, an underscore and the vehicle, or the name the map gives it: E1 of
  // 2405 becomes E1_ABC, while 2406 has no entry and stays E2_2406. State 1 leads to an opened
  // time, state 0 to a closed one.
  const std::vector<Want> wants = {{"E1_ABC", "A", "opened", "2024-05-01T12:30:46.001Z", true},
                                   {"E2_2406", "B", "closed", "2024-05-01T12:30:47.002Z", false},
                                   {"E3_2407", "C", "opened", "2024-05-01T12:30:48.003Z", false}};
  for (std::size_t i = 0; i < wants.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = rx.conn->Receive(rx.stop, "rx", address);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const proton::message& m = got->message.amqp();
    EXPECT_EQ(m.to(), address);
    EXPECT_EQ(m.subject(), address);
    // Seven days: 7 * 24 * 3600 * 1000 ms.
    EXPECT_EQ(m.ttl().milliseconds(), 604800000);
    EXPECT_EQ(m.priority(), 4);
    EXPECT_TRUE(m.durable());
    const auto& p = m.properties();
    ASSERT_EQ(p.get("x-generated-by").type(), proton::STRING);
    ASSERT_EQ(p.get("sequence").type(), proton::LONG);
    // Numbering starts at 1 with a fresh handler and follows the order of the events in the
    // document.
    EXPECT_EQ(proton::get<std::int64_t>(p.get("sequence")), static_cast<std::int64_t>(i + 1));
    ASSERT_EQ(p.get("designation").type(), proton::USHORT);
    EXPECT_EQ(std::to_string(proton::get<std::uint16_t>(p.get("designation"))), rsu);
    ASSERT_EQ(p.get("dpx-message-type").type(), proton::STRING);
    EXPECT_EQ(proton::get<std::string>(p.get("dpx-message-type")), "event");
    ASSERT_EQ(m.body().type(), proton::LIST);
    std::vector<proton::value> list;
    proton::get(m.body(), list);
    ASSERT_EQ(list.size(), 1u);
    ASSERT_EQ(list[0].type(), proton::MAP);
    auto body = AsMap(list[0]);
    for (const char* key : {"code", "reported_by", "category", "created"}) {
      // operator[] adds a null value for an absent key, so a missing field fails here on its type
      // rather than throwing in the get below.
      ASSERT_EQ(body[key].type(), proton::STRING) << key;
    }
    EXPECT_EQ(proton::get<std::string>(body["code"]), wants[i].code);
    EXPECT_EQ(proton::get<std::string>(body["reported_by"]), "HMI");
    EXPECT_EQ(proton::get<std::string>(body["category"]), wants[i].category);
    EXPECT_EQ(proton::get<std::string>(body["created"]), "2024-05-01T12:30:45.123Z");
    ASSERT_EQ(body[wants[i].state_key].type(), proton::STRING);
    EXPECT_EQ(proton::get<std::string>(body[wants[i].state_key]), wants[i].time);
    // Uses count because operator[] would itself insert the key whose absence is checked.
    EXPECT_EQ(body.count(wants[i].state_key == "opened" ? "closed" : "opened"), 0u);
    ASSERT_EQ(body.count("gnss"), wants[i].gnss ? 1u : 0u);
    if (wants[i].gnss) {
      auto g = AsMap(body["gnss"]);
      ASSERT_EQ(g["latitude"].type(), proton::FLOAT);
      ASSERT_EQ(g["longitude"].type(), proton::FLOAT);
      // 47.5 and 8.25 are exact in binary, so they can be compared for equality after the trip
      // through XML text and AMQP.
      EXPECT_EQ(proton::get<float>(g["latitude"]), 47.5f);
      EXPECT_EQ(proton::get<float>(g["longitude"]), 8.25f);
      EXPECT_EQ(proton::get<std::string>(g["measured"]), wants[i].time);
    }
    EXPECT_FALSE(rx.conn->AcceptMessage(rx.stop, "rx", got->message));
  }
  // VT has its own stream in the outbox, so the arrival of the shore's messages says nothing about
  // how far VT has got.
  ASSERT_TRUE(vt.WaitFor(3));
  auto reqs = vt.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    auto j = nlohmann::json::parse(reqs[i].body);
    // The same numbers as on the shore: an event has one sequence number for both receivers.
    EXPECT_EQ(j["header"]["sequenceNumber"], i + 1);
    EXPECT_EQ(j["trainSystemsMonitoringDataConditionMonitoringEvents"]["eventCode"], wants[i].code);
  }
  // The drainers run until the stop, so it has to come before the wait for them.
  stop.Cancel();
  tasks.Wait();
}

}  // namespace
}  // namespace dpx::alarms
