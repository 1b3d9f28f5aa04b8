// The open-events message as the shore sees it, at a real broker (started by
// scripts/artemis.sh; DPX_TEST_AMQP_URL, DPX_TEST_AMQP_USER and
// DPX_TEST_AMQP_PASSWORD come from its test.env).
#include <gtest/gtest.h>

#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include "internal/openevents/openevents.h"

#include "pkg/async/testing/simulated_time_source.h"
#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/test_util.h"
#include "tools/sdiagsim/sim.h"

namespace dpx::openevents {
namespace {

using namespace std::chrono_literals;
using kdamqp::testing::BrokerSettings;
using kdamqp::testing::Env;

// Decodes an AMQP value into a C++ type, such as a list into a vector or a map into a std::map;
// the two codec headers above make those conversions available. proton::get throws
// proton::conversion_error when the value does not fit T, which fails the test.
template <typename T>
T As(const proton::value& v) {
  T out{};
  proton::get(v, out);
  return out;
}

TEST(OpenEventsAtTheBroker, TypedMessageOnTheEventsAddress) {
  // Without a broker the test counts as skipped, not as failed.
  if (Env("DPX_TEST_AMQP_URL").empty()) GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set";
  // Both are handed to the connection and are declared before it, so they are destroyed after it.
  async::StopSignal stop;
  async::TaskCounter tasks;
  // The first receive (attaching) waits this long on the empty node.
  auto conn = kdamqp::NewAMQPConnection(stop, tasks, BrokerSettings(3s));
  ASSERT_TRUE(conn.ok()) << conn.error().Message();

  sdiagsim::Simulator sim{sdiagsim::Options{}};
  auto port = sim.Start();
  ASSERT_TRUE(port.ok());
  // One event for each rule: E42 twice on CAB1, which the table maps to M1; E7 on the unmapped
  // CAB2; E8 with a fraction and a zone; E9 with a time that cannot be parsed. Five go in, three
  // codes come out.
  sim.SetOpenEvents("A", {{"E42", "2", "CAB1", "2024-03-07T04:06:07"},
                          {"E42", "3", "CAB1", "2024-03-07T04:06:09"},
                          {"E7", "1", "CAB2", "2024-03-07T04:06:08"},
                          {"E8", "1", "CAB2", "2024-03-07T04:06:10.5Z"},
                          {"E9", "1", "CAB2", "yesterday"}});
  config::ServiceConfig cfg;
  cfg.sdiag.host = "127.0.0.1";
  cfg.sdiag.port = *port;
  // The call returns an error value that is true on failure, so ASSERT_FALSE means success. It
  // comes before the sdiag::Client is built from the same settings.
  ASSERT_FALSE(cfg.sdiag.ValidateAndFillURL());
  cfg.open_events.sdiag_endpoint = "/sdiag/openevents";
  cfg.open_events.sources = {"A"};
  // Goes with the null VT client passed to the task below: this test looks at the shore message
  // alone.
  cfg.features.vt_client_disabled = true;
  cfg.events.uic559_mapping_config = {{"CAB1", "M1"}};
  // A number from 40000 to 59999, so it fits the unsigned 16-bit designation property (at most
  // 65535); process 123456 gives 40000 + 3456 = 43456. It is also part of the topic address, which
  // keeps test processes running side by side apart unless their ids agree modulo 20000.
  const std::string rsu = std::to_string(40000 + ::getpid() % 20000);
  const std::string address = "pubsub/quil/toshore/" + rsu + "/dpx/events.v1";
  // 1709784367089 ms after the epoch is 2024-03-07T04:06:07.089Z, expected below both as the
  // creation time and as "created".
  const async::testing::SimulatedTimeSource time(
      std::chrono::system_clock::time_point(1709784367089ms));
  RetrieveAndForwardOpenEventsTask task(cfg, "/v1/trainsystemsmonitoringdataopenevents", rsu,
                                        nullptr, *conn, std::make_shared<sdiag::Client>(cfg.sdiag),
                                        std::make_shared<const RE2>(R"(^U\d+_)"), time);

  // A topic: the receiver must be attached before anything is sent.
  auto first = (*conn)->Receive(stop, "test-openevents-rx", address);
  (void)first;  // times out on the empty node
  // Two cycles over the same events give two messages, numbered 1 and 2, which the loop below
  // reads in that order.
  ASSERT_FALSE(task.Run(stop));
  ASSERT_FALSE(task.Run(stop));
  for (std::int64_t seq = 1; seq <= 2; ++seq) {
    SCOPED_TRACE(seq);
    auto got = (*conn)->Receive(stop, "test-openevents-rx", address);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const proton::message& m = got->message.amqp();
    EXPECT_EQ(m.to(), address);
    EXPECT_EQ(m.subject(), address);
    EXPECT_EQ(m.creation_time().milliseconds(), 1709784367089);
    EXPECT_EQ(m.ttl().milliseconds(), 3u * 3600 * 1000);
    EXPECT_EQ(m.priority(), 4);
    EXPECT_TRUE(m.durable());
    auto props = m.properties();
    // The AMQP type is checked beside the value, because a receiver sees LONG and USHORT as
    // different types even when the numbers agree.
    EXPECT_EQ(props.get("x-generated-by").type(), proton::STRING);
    EXPECT_EQ(proton::get<std::string>(props.get("x-generated-by")), "dpx_ztr");
    EXPECT_EQ(props.get("sequence").type(), proton::LONG);
    EXPECT_EQ(proton::get<std::int64_t>(props.get("sequence")), seq);
    EXPECT_EQ(props.get("designation").type(), proton::USHORT);
    EXPECT_EQ(proton::get<std::uint16_t>(props.get("designation")), std::stoi(rsu));
    EXPECT_EQ(props.get("dpx-message-type").type(), proton::STRING);
    EXPECT_EQ(proton::get<std::string>(props.get("dpx-message-type")), "openevents");

    // The body is a list holding one map, and the list of events sits inside that map.
    ASSERT_EQ(m.body().type(), proton::LIST);
    auto body = As<std::vector<proton::value>>(m.body());
    ASSERT_EQ(body.size(), 1u);
    ASSERT_EQ(body[0].type(), proton::MAP);
    auto payload = As<std::map<std::string, proton::value>>(body[0]);
    EXPECT_EQ(payload.size(), 3u);
    EXPECT_EQ(As<std::string>(payload["created"]), "2024-03-07T04:06:07.089Z");
    EXPECT_EQ(As<std::string>(payload["reported_by"]), "HMI,SDIAG");
    ASSERT_EQ(payload["events"].type(), proton::LIST);
    // Collected by code, so the comparison does not depend on the order in which different codes
    // stand in the list.
    std::map<std::string, std::string> events;
    for (const auto& e : As<std::vector<proton::value>>(payload["events"])) {
      auto t = As<std::map<std::string, proton::value>>(e);
      ASSERT_EQ(t["code"].type(), proton::STRING);
      ASSERT_EQ(t["opened"].type(), proton::STRING);
      events[As<std::string>(t["code"])] = As<std::string>(t["opened"]);
    }
    // The same code twice: the later event wins. A time stamp with "Z" is
    // read as it is; the event whose time stamp cannot be read is left out.
    EXPECT_EQ(events,
              (std::map<std::string, std::string>{{"E42_M1", "2024-03-07T04:06:09.000Z"},
                                                  {"E7_CAB2", "2024-03-07T04:06:08.000Z"},
                                                  {"E8_CAB2", "2024-03-07T04:06:10.500Z"}}));
    ASSERT_FALSE((*conn)->AcceptMessage(stop, "test-openevents-rx", got->message));
  }
  // The counter holds the number of the next message: 1 and 2 are used, so 3 is next.
  EXPECT_EQ(task.SequenceNumber(), 3u);

  // No source configured: the message still goes, with an empty list.
  cfg.open_events.sources.clear();
  RetrieveAndForwardOpenEventsTask empty(cfg, "/v1/trainsystemsmonitoringdataopenevents", rsu,
                                         nullptr, *conn, std::make_shared<sdiag::Client>(cfg.sdiag),
                                         std::make_shared<const RE2>(R"(^U\d+_)"), time);
  ASSERT_FALSE(empty.Run(stop));
  // The same receiver name and address as before, so the subscription made at the start picks up
  // this message too; one attached only now would come too late for a topic.
  auto got = (*conn)->Receive(stop, "test-openevents-rx", address);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  auto body = As<std::vector<proton::value>>(got->message.amqp().body());
  ASSERT_EQ(body.size(), 1u);
  auto payload = As<std::map<std::string, proton::value>>(body[0]);
  ASSERT_EQ(payload["events"].type(), proton::LIST);
  EXPECT_TRUE(As<std::vector<proton::value>>(payload["events"]).empty());
  ASSERT_FALSE((*conn)->AcceptMessage(stop, "test-openevents-rx", got->message));
  (*conn)->Close();
  // Cancel comes before Wait, since the connection was given this stop signal and this counter,
  // and Wait lasts until the counted work has ended.
  stop.Cancel();
  tasks.Wait();
}

}  // namespace
}  // namespace dpx::openevents
