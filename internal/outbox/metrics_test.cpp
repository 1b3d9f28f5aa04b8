/*
 * Checks the three outputs of the outbox figures against one fixture whose contents are worked out
 * by hand. Each test builds its own outbox; the Prometheus and chain-monitoring tests add a
 * registry of their own and a simulated clock started at the append time of the oldest JRU entry
 * left, so its age comes out exact. The JSON test passes in a time instead.
 */
#include "internal/outbox/metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/async/testing/simulated_time_source.h"
#include "pkg/chainmonitoring/chainmonitoring.h"

namespace dpx::outbox {
namespace {

using namespace std::chrono_literals;

// An outbox in memory with a known state: shore_jru holds two of the four
// telegrams appended (one sent, one refused), vt_events lost one to a full
// budget, shore_events is empty.
struct Fixture {
  // A total of 2670 bytes, each entry being charged 128 on top of its payload. The two JRU entries
  // left cost 276, two VT entries bring that to 2532, and a third would need 3660, so the oldest
  // VT entry is dropped.
  std::unique_ptr<Outbox> box = NewMemoryOutbox(2 * (1000 + 128) + 3 * (10 + 128));
  std::chrono::system_clock::time_point appended;

  Fixture() {
    for (int i = 1; i <= 4; ++i) (void)box->Append(StreamId::kShoreJRU, i, std::string(10, 'j'));
    auto jru = box->Peek(StreamId::kShoreJRU, 0, 10);
    // The second entry becomes the oldest once the first is removed below, so its time is the one
    // the JRU age is measured from.
    appended = jru[1].appended;
    box->Remove(StreamId::kShoreJRU, jru[0].id, Outcome::kSent);
    box->Remove(StreamId::kShoreJRU, jru[3].id, Outcome::kRefused);
    (void)box->Append(StreamId::kVTEvents, 1, std::string(1000, 'v'));
    (void)box->Append(StreamId::kVTEvents, 2, std::string(1000, 'v'));
    (void)box->Append(StreamId::kVTEvents, 3, std::string(1000, 'v'));
  }
};

TEST(OutboxMetricsTest, PrometheusFamiliesPerStream) {
  Fixture f;
  ASSERT_EQ(f.box->Stats(StreamId::kVTEvents).dropped_full, 1u);
  metrics::prometheus::Registry registry;
  async::testing::SimulatedTimeSource time(f.appended);
  time.Advance(2500ms);
  auto text = [&] { return metrics::prometheus::WriteText(registry.Gather()); };
  {
    // The scope ends the publisher before the last check, which gathers from the same registry
    // again.
    MetricsPublisher published(*f.box, registry, time);
    ASSERT_FALSE(published.Registered());
    const auto exposition = text();
    for (const char* line : {
             "# TYPE outbox_messages gauge",
             "outbox_messages{stream=\"shore_events\"} 0",
             "outbox_messages{stream=\"shore_jru\"} 2",
             "outbox_messages{stream=\"vt_events\"} 2",
             "outbox_bytes{stream=\"shore_jru\"} 20",
             "outbox_bytes{stream=\"vt_events\"} 2000",
             "outbox_oldest_age_seconds{stream=\"shore_events\"} 0",
             "outbox_oldest_age_seconds{stream=\"shore_jru\"} 2.5",
             "# TYPE outbox_sent_total counter",
             "outbox_sent_total{stream=\"shore_jru\"} 1",
             "outbox_sent_total{stream=\"vt_events\"} 0",
             "# TYPE outbox_dropped_total counter",
             "outbox_dropped_total{stream=\"vt_events\",reason=\"full\"} 1",
             "outbox_dropped_total{stream=\"shore_jru\",reason=\"refused\"} 1",
             "outbox_dropped_total{stream=\"shore_jru\",reason=\"full\"} 0",
         }) {
      // The newline makes the value match to its end: without it an expected 2 would also be found
      // in 20 or 2000.
      EXPECT_NE(exposition.find(std::string(line) + "\n"), std::string::npos) << line << "\n"
                                                                              << exposition;
    }
    // A second publisher of the same names is refused, and says so.
    MetricsPublisher second(*f.box, registry);
    EXPECT_TRUE(second.Registered());
  }
  // Gone with the publisher.
  EXPECT_EQ(text().find("outbox_"), std::string::npos);
}

TEST(OutboxMetricsTest, ChainMonitoringCountsUpByTheDifference) {
  Fixture f;
  metrics::prometheus::Registry registry;
  async::testing::SimulatedTimeSource time(f.appended);
  time.Advance(4s);
  MetricsPublisher published(*f.box, registry, time);
  const std::string jru = "ToQUIL_Outbox_shore_jru";
  published.Publish();
  EXPECT_EQ(chainmonitoring::Gauge(jru, "messages")->GetValue(), 2);
  EXPECT_EQ(chainmonitoring::Gauge(jru, "bytes")->GetValue(), 20);
  EXPECT_EQ(chainmonitoring::Gauge(jru, "oldest_age")->GetValue(), 4);
  EXPECT_EQ(chainmonitoring::Rate(jru, "sent")->GetValue(), 1u);
  EXPECT_EQ(chainmonitoring::Rate(jru, "dropped_refused")->GetValue(), 1u);
  EXPECT_EQ(chainmonitoring::Rate("ToQUIL_Outbox_vt_events", "dropped_full")->GetValue(), 1u);

  auto left = f.box->Peek(StreamId::kShoreJRU, 0, 10);
  for (const auto& e : left) f.box->Remove(StreamId::kShoreJRU, e.id, Outcome::kSent);
  published.Publish();
  // Nothing has changed since the call before, so this one must add 0. Sent is then 1 + 2 = 3;
  // adding the totals each time would give 1 + 3 + 3 = 7.
  published.Publish();
  EXPECT_EQ(chainmonitoring::Gauge(jru, "messages")->GetValue(), 0);
  EXPECT_EQ(chainmonitoring::Gauge(jru, "oldest_age")->GetValue(), 0);
  EXPECT_EQ(chainmonitoring::Rate(jru, "sent")->GetValue(), 3u);
}

TEST(OutboxMetricsTest, InfoJSONHasTheBacklogOfEveryStream) {
  Fixture f;
  // The first VT entry was dropped for room, so this is the time of the second.
  const auto vt_oldest = f.box->Peek(StreamId::kVTEvents, 0, 1).at(0).appended;
  const auto now = vt_oldest + 1500ms;
  const auto info = nlohmann::json::parse(InfoJSON(*f.box, now));
  // The JRU age is computed rather than written out, as that entry was appended before the VT one
  // by an amount that differs from run to run.
  struct Case {
    std::string stream;
    std::uint64_t messages;
    std::uint64_t bytes;
    double age;
  } cases[] = {
      {"shore_events", 0, 0, 0},
      {"shore_jru", 2, 20, std::chrono::duration<double>(now - f.appended).count()},
      {"vt_events", 2, 2000, 1.5},
  };
  // A stream added to kStreams fails here until it gets a case of its own.
  ASSERT_EQ(info.size(), 3u) << info;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    ASSERT_TRUE(info.contains(c.stream)) << info;
    const auto& s = info[c.stream];
    EXPECT_EQ(s["messages"], c.messages);
    EXPECT_EQ(s["bytes"], c.bytes);
    EXPECT_DOUBLE_EQ(s["oldest_age_seconds"].get<double>(), c.age);
    EXPECT_EQ(s["in_memory"], true);
  }
}

}  // namespace
}  // namespace dpx::outbox
