// The counters message as the shore sees it, at a real broker (started by
// scripts/artemis.sh; DPX_TEST_AMQP_URL, DPX_TEST_AMQP_USER and
// DPX_TEST_AMQP_PASSWORD come from its test.env), beside the VT document of
// the same cycle.
#include <gtest/gtest.h>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>

#include <nlohmann/json.hpp>

#include "internal/counters/counters.h"
#include "pkg/async/testing/simulated_time_source.h"
#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/test_util.h"
#include "tools/sdiagsim/sim.h"
#include "tools/vtsink/sink.h"

namespace dpx::counters {
namespace {

using namespace std::chrono_literals;
using kdamqp::testing::BrokerSettings;
using kdamqp::testing::Env;

// Decodes containers as well as single values; the proton codec headers for map and vector
// included above supply the conversions.
template <typename T>
T As(const proton::value& v) {
  T out{};
  proton::get(v, out);
  return out;
}

TEST(CountersAtTheBroker, TypedListWithTheSequenceNumberOfTheVTDocument) {
  if (Env("DPX_TEST_AMQP_URL").empty()) GTEST_SKIP() << "DPX_TEST_AMQP_URL is not set";
  // The first receive (attaching) waits this long on the empty node.
  const kdamqp::ConnectionSettings s = BrokerSettings(3s);
  async::StopSignal stop;
  async::TaskCounter tasks;
  auto conn = kdamqp::NewAMQPConnection(stop, tasks, s);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();

  sdiagsim::Simulator sim{sdiagsim::Options{}};
  auto port = sim.Start();
  ASSERT_TRUE(port.ok());
  // C comes first to show that the list follows the file and not the answer, and it holds the
  // largest 32-bit value to show that nothing is rounded. B has two values and must arrive as
  // null, and X is not in the file and must not arrive at all.
  sim.SetValues("dpx", {{"C", {4294967295u}}, {"A", {7}}, {"B", {1, 2}}, {"X", {3}}});
  vtsink::Sink sink{vtsink::Options{}};
  auto vt_port = sink.Start();
  ASSERT_TRUE(vt_port.ok());

  config::ServiceConfig cfg;
  cfg.sdiag.host = "127.0.0.1";
  cfg.sdiag.port = *port;
  // Has to follow host and port and precede the task, whose constructor reads the finished URL
  // from the config.
  ASSERT_FALSE(cfg.sdiag.ValidateAndFillURL());
  cfg.counters.sdiag_endpoint = "/sdiag/vargroups";
  cfg.counters.vargroup_name = "dpx";
  vantor::client::Config vt;
  vt.host = "127.0.0.1";
  vt.port = *vt_port;
  auto vt_client = vantor::client::NewVTClient(vt, 5);
  ASSERT_TRUE(vt_client.ok());

  dpx_amqp::enumeration_files::EnumerationV1 e;
  e.version = "v1";
  e.header.identifier = "counters_5_1";
  for (const char* name : {"A", "B", "C"}) {
    dpx_amqp::enumeration_files::Field f;
    f.name = name;
    f.type = "uint";
    e.fields.push_back(f);
  }
  // Only the first file is used.
  auto second = e;
  // If the task used this file too, each run would send a second message, which the last Receive
  // below would find.
  second.header.identifier = "never_sent";

  // Gives 40000 to 59999, for example 45000 for process 25000, so that test runs rarely share an
  // address. The upper end stays below 65536 because the designation travels as an unsigned 16-bit
  // number.
  const std::string rsu = std::to_string(40000 + ::getpid() % 20000);
  // Spelled out instead of taken from the builder, so that a changed address format fails here.
  const std::string address = "pubsub/quil/toshore/" + rsu + "/dpx/counters.v1";
  const async::testing::SimulatedTimeSource time(
      std::chrono::system_clock::time_point(1709784367089ms));
  RetrieveAndForwardCountersTask task(cfg, "/v2/trainsystemsmonitoringdataperformancecounters", rsu,
                                      *vt_client, *conn, {e, second},
                                      std::make_shared<sdiag::Client>(cfg.sdiag), time);

  (void)(*conn)->Receive(stop, "test-counters-rx", address);  // attaches
  // Both cycles run before anything is read, so the loop below also checks that the messages
  // arrive in sequence order.
  ASSERT_FALSE(task.Run(stop));
  ASSERT_FALSE(task.Run(stop));
  auto docs = sink.Documents();
  ASSERT_EQ(docs.size(), 2u);
  for (std::int64_t seq = 1; seq <= 2; ++seq) {
    SCOPED_TRACE(seq);
    auto got = (*conn)->Receive(stop, "test-counters-rx", address);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    const proton::message& m = got->message.amqp();
    EXPECT_EQ(m.to(), address);
    EXPECT_EQ(m.subject(), address);
    EXPECT_EQ(m.creation_time().milliseconds(), 1709784367089);
    // kTimeToLive in milliseconds: 3 * 3600 * 1000 = 10800000.
    EXPECT_EQ(m.ttl().milliseconds(), 3u * 3600 * 1000);
    EXPECT_EQ(m.priority(), 4);
    EXPECT_FALSE(m.durable());
    auto props = m.properties();
    EXPECT_EQ(proton::get<std::string>(props.get("x-generated-by")), "dpx_ztr");
    // The task counts in an unsigned 64-bit number and casts it to signed for the message; the
    // type is checked apart from the value because a receiver sees the difference.
    EXPECT_EQ(props.get("sequence").type(), proton::LONG);
    EXPECT_EQ(proton::get<std::int64_t>(props.get("sequence")), seq);
    EXPECT_EQ(props.get("designation").type(), proton::USHORT);
    EXPECT_FALSE(props.exists("dpx-message-type"));
    // The VT document of the same cycle has the same number.
    EXPECT_EQ(nlohmann::json::parse(docs[seq - 1].body)["header"]["sequenceNumber"], seq);

    ASSERT_EQ(m.body().type(), proton::LIST);
    auto body = As<std::vector<proton::value>>(m.body());
    // The body is a list around a single map, so it is unwrapped in two steps.
    ASSERT_EQ(body.size(), 1u);
    auto payload = As<std::map<std::string, proton::value>>(body[0]);
    EXPECT_EQ(payload.size(), 3u);
    EXPECT_EQ(As<std::string>(payload["enumeration"]), "counters_5_1");
    // The simulated 1709784367089 ms written as UTC.
    EXPECT_EQ(As<std::string>(payload["created"]), "2024-03-07T04:06:07.089Z");
    ASSERT_EQ(payload["counters"].type(), proton::LIST);
    auto list = As<std::vector<proton::value>>(payload["counters"]);
    ASSERT_EQ(list.size(), 3u);
    // A in file order, B (two values) absent, C exact.
    ASSERT_EQ(list[0].type(), proton::UINT);
    EXPECT_EQ(proton::get<std::uint32_t>(list[0]), 7u);
    // The null holds B's place; without it C would move to index 1 and be read as B.
    EXPECT_EQ(list[1].type(), proton::NULL_TYPE);
    ASSERT_EQ(list[2].type(), proton::UINT);
    EXPECT_EQ(proton::get<std::uint32_t>(list[2]), 4294967295u);
    ASSERT_FALSE((*conn)->AcceptMessage(stop, "test-counters-rx", got->message));
  }
  // Waits out the receive limit set at the top, so a passing test spends that time here.
  auto more = (*conn)->Receive(stop, "test-counters-rx", address);
  EXPECT_FALSE(more.ok()) << "only one message per cycle";
  // Starts at 1 and rises once for each of the two cycles.
  EXPECT_EQ(task.SequenceNumber(), 3u);
  (*conn)->Close();
  stop.Cancel();
  tasks.Wait();
}

}  // namespace
}  // namespace dpx::counters
