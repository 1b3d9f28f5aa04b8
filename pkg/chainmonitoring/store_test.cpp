/*
 * Exercises the store through its public calls: lookup and creation, rejected titles, walk order,
 * joined errors, reset and concurrent use. Most checks read the metrics table through Dump or
 * count captured log messages, which reveals whether a call created a metric or found one. The
 * last test uses the process-wide store instead of a local one, so it resets that store before and
 * after itself.
 */
#include "pkg/chainmonitoring/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/spooler.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/logging/capture.h"

namespace dpx::chainmonitoring {
namespace {

using logging::Level;
using std::chrono::minutes;

// check -> the metric lines of that check, in the store's order.
std::vector<std::pair<std::string, std::string>> Dump(Store& store) {
  std::vector<std::pair<std::string, std::string>> out;
  // The visitor returns an empty error each time, so the joined result must be empty too. Only the
  // metrics table is walked; statistics do not show up here.
  EXPECT_FALSE(store.ForEachMetric([&](const std::string& check, StoredMetric& m) {
    out.emplace_back(check, m.GetTitle());
    return errors::Error();
  }));
  return out;
}

TEST(Store, GetOrCreateReturnsTheSameMetric) {
  logging::ScopedCapture cap;
  Store store;
  auto first = store.Rate("dpx_ztr", "FromRS_x", "ethpd");
  auto second = store.Rate("dpx_ztr", "FromRS_x", "ethpd");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  // Counted before the call for "other" below, which logs the same text because the message leaves
  // out the check name.
  EXPECT_EQ(cap->Count(Level::kDebug, "Added Chain Monitoring rate metric FromRS_x,ethpd"), 1);
  // Another check, subtitle or kind is another metric.
  EXPECT_NE(store.Rate("other", "FromRS_x", "ethpd"), first);
  // With the subtitle dropped, the key is {"FromRS_x"} rather than {"FromRS_x", "ethpd"}.
  EXPECT_NE(store.Rate("dpx_ztr", "FromRS_x", ""), first);
  auto gauge = store.Gauge("dpx_ztr", "FromRS_x", "ethpd");
  ASSERT_NE(gauge, nullptr);
  // The gauge shares check, title and subtitle with the rate above; the kind in the key keeps them
  // apart, so each getter finds its own type.
  EXPECT_EQ(store.Gauge("dpx_ztr", "FromRS_x", "ethpd"), gauge);
  EXPECT_EQ(store.String("dpx_ztr", "t", "s"), store.String("dpx_ztr", "t", "s"));
  auto hist = store.Histogram("dpx_ztr", "ToQUIL_VT_x", minutes(1));
  EXPECT_EQ(store.Histogram("dpx_ztr", "ToQUIL_VT_x", minutes(5)), hist);
  EXPECT_EQ(hist->interval(), minutes(1));  // the window is fixed at creation
  EXPECT_EQ(cap->Count(Level::kDebug, "Added Chain Monitoring gauge metric FromRS_x,ethpd"), 1);
  EXPECT_EQ(cap->Count(Level::kDebug, "Added Chain Monitoring string metric t,s"), 1);
  EXPECT_EQ(cap->Count(Level::kDebug, "Added Chain Monitoring histogram metric ToQUIL_VT_x"), 1);
}

// A rejected title must leave no trace in the table, which is why the same call fails and logs a
// second time instead of finding something.
TEST(Store, InvalidTitleFailsAndLogsEveryTime) {
  logging::ScopedCapture cap;
  Store store;
  EXPECT_EQ(store.Rate("dpx_ztr", "FromRS_a b,c", "alarms"), nullptr);
  EXPECT_EQ(store.Rate("dpx_ztr", "FromRS_a b,c", "alarms"), nullptr);
  EXPECT_EQ(cap->Count(Level::kError, "Cannot add Chain Monitoring rate metric"), 2);
  auto entries = cap->Entries();
  // Guards the back() call below, which needs at least one entry.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().fields["error"],
            "invalid title, contains spaces or special characters: title 'FromRS_a b,c', "
            "subtitle 'alarms'");
  // Here the title is valid and the subtitle "y z" is at fault, so both parts are checked.
  EXPECT_EQ(store.Gauge("c", "x", "y z"), nullptr);
  // The gauge text spells "monitoring" in lower case, unlike the other three kinds; the match
  // depends on it.
  EXPECT_EQ(cap->Count(Level::kError, "Cannot add Chain monitoring gauge metric"), 1);
  EXPECT_EQ(store.String("c", "x y", ""), nullptr);
  EXPECT_EQ(cap->Count(Level::kError, "Cannot add Chain Monitoring string metric"), 1);
  EXPECT_EQ(store.Histogram("c", "x/y", minutes(1)), nullptr);
  EXPECT_EQ(cap->Count(Level::kError, "Cannot add Chain Monitoring histogram metric"), 1);
  EXPECT_TRUE(Dump(store).empty());
}

TEST(Store, MetricsOfACheckAreKeptInTitleOrder) {
  Store store;
  // Added out of order on purpose. "FromRS_x,ethpd" goes first because 'F' sorts before lower-case
  // letters, and the histogram "a" precedes the older rate "a,z" because it is a prefix of it.
  store.Gauge("c", "b", "");
  store.Rate("c", "a", "z");
  store.Rate("c", "FromRS_x", "ethpd");
  store.Histogram("c", "a", minutes(1));
  store.Rate("d", "z", "");
  // "FromRS_x,ethpd" < "a" < "a,z" < "b" byte-wise; equal titles keep insertion order.
  EXPECT_EQ(Dump(store),
            (std::vector<std::pair<std::string, std::string>>{
                {"c", "FromRS_x,ethpd"}, {"c", "a"}, {"c", "a,z"}, {"c", "b"}, {"d", "z"}}));
}

TEST(Store, ForEachJoinsTheVisitErrors) {
  Store store;
  store.Rate("c", "a", "");
  store.Rate("c", "b", "");
  store.Rate("c", "c", "");
  int visited = 0;
  errors::Error err = store.ForEachMetric([&](const std::string&, StoredMetric& m) {
    ++visited;
    // The middle metric succeeds, so the joined message shows that successes add no line, while
    // the count of 3 shows that the error from "a" did not stop the walk.
    if (m.GetTitle() == "b") return errors::Error();
    return errors::New("bad " + m.GetTitle());
  });
  EXPECT_EQ(visited, 3);
  EXPECT_EQ(err.Message(), "bad a\nbad c");
  // No statistic was added, so the visitor does not run and the join of no errors is empty.
  EXPECT_FALSE(store.ForEachStat(
      [](const std::string&, StoredMetric&) { return errors::New("never called"); }));
}

TEST(Store, ResetEmptiesBothTables) {
  Store store;
  auto kept = store.Rate("c", "a", "");
  // The result of New is dereferenced without a check, which relies on "s" being a valid title.
  store.AddStat("c", *RateMetric::New("s", ""));
  store.Reset();
  EXPECT_TRUE(Dump(store).empty());
  // Statistics need a count of their own because Dump sees metrics only.
  int stats = 0;
  (void)store.ForEachStat([&](const std::string&, StoredMetric&) {
    ++stats;
    return errors::Error();
  });
  EXPECT_EQ(stats, 0);
  kept->Increment();  // a reference held by a caller stays usable
  // Since kept is still alive, its address cannot be reused, so a different pointer proves that a
  // new metric was made.
  EXPECT_NE(store.Rate("c", "a", ""), kept);
}

// Four threads race to create the same 20 rates while a fifth walks the table. A duplicate would
// take increments that the later lookup cannot see, so the total would fall short.
TEST(Store, ConcurrentGetOrCreateMakesOneMetricPerIdentifier) {
  Store store;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // i % 20 yields 20 names; each thread increments each name 100 times, giving 400 per
        // metric and 4 * 2000 = 8000 in total.
        if (auto r = store.Rate("c", "FromRS_" + std::to_string(i % 20), "ethpd")) r->Increment();
      }
    });
  }
  // A walk of the table while metrics are created and updated.
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      (void)store.ForEachMetric([](const std::string&, StoredMetric& m) {
        (void)m.MarshalLines();
        return errors::Error();
      });
    }
  });
  for (auto& t : threads) t.join();
  auto dump = Dump(store);
  EXPECT_EQ(dump.size(), 20u);
  std::uint64_t total = 0;
  for (int i = 0; i < 20; ++i)
    total += store.Rate("c", "FromRS_" + std::to_string(i), "ethpd")->GetValue();
  EXPECT_EQ(total, 8000u);
}

// The process-wide operations file metrics under the spooler's check name.
TEST(ProcessWide, CheckNameFollowsTheSpoolerConfiguration) {
  // This store is shared by the whole process, so leftovers from other tests would break the exact
  // dump below.
  DefaultStore().Reset();
  // Filed before Configure runs, so it lands under the placeholder check "{{.Service}}", as the
  // dump shows.
  auto early = Rate(tsb::GetName(tsb::Prefix::kFromRS, "AMQP"), "jru_data");
  ASSERT_NE(early, nullptr);
  auto hist = Histogram("ToRS_SDiag_vargroups");
  ASSERT_NE(hist, nullptr);
  EXPECT_EQ(hist->interval(), minutes(1));  // the default window

  Config cfg;
  cfg.service = "dpx_ztr";
  cfg.aggregation_interval = minutes(5);
  ASSERT_FALSE(Configure(cfg));
  // Same title and subtitle as the early rate, but the check is now "dpx_ztr", so this is a new
  // metric; the early one stays where it was filed.
  auto later = Rate("FromRS_AMQP", "jru_data");
  EXPECT_NE(later, early);
  EXPECT_EQ(Gauge("FromRS_HMI_CAB2", "trainmode"),
            GaugeWithCheck("dpx_ztr", "FromRS_HMI_CAB2", "trainmode"));
  EXPECT_EQ(String("FromRS_HMI_CAB2", "trainmodedescription"),
            StringWithCheck("dpx_ztr", "FromRS_HMI_CAB2", "trainmodedescription"));
  // A new title is needed to see the 5 minute window, since an existing histogram keeps the window
  // it was created with.
  EXPECT_EQ(Histogram("ToRS_SDiag_other")->interval(), minutes(5));
  EXPECT_EQ(HistogramWithCheck("dpx_ztr", "ToRS_SDiag_other")->interval(), minutes(5));
  // Calls with and without an explicit check share one entry, which leaves six. "{{.Service}}"
  // comes last because '{' sorts after the letters.
  EXPECT_EQ(Dump(DefaultStore()), (std::vector<std::pair<std::string, std::string>>{
                                      {"dpx_ztr", "FromRS_AMQP,jru_data"},
                                      {"dpx_ztr", "FromRS_HMI_CAB2,trainmode"},
                                      {"dpx_ztr", "FromRS_HMI_CAB2,trainmodedescription"},
                                      {"dpx_ztr", "ToRS_SDiag_other"},
                                      {"{{.Service}}", "FromRS_AMQP,jru_data"},
                                      {"{{.Service}}", "ToRS_SDiag_vargroups"}}));
  DefaultStore().Reset();
}

}  // namespace
}  // namespace dpx::chainmonitoring
