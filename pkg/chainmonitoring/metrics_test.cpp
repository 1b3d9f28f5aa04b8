/*
 * Checks the metrics at three levels: the name and number formatting helpers, the single-valued
 * metrics with their exact output lines, and the histogram with its sliding window. Tests that
 * depend on sample age drive a simulated clock by hand, so expiry happens at an exact instant and
 * without sleeping. Expected lines are spelled out in full, which makes a change to spacing,
 * suffixes or rounding fail here. Creation results are dereferenced directly where the title is
 * known to be valid.
 */
#include "pkg/chainmonitoring/metrics.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "pkg/async/testing/simulated_time_source.h"

namespace dpx::chainmonitoring {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Lines = std::vector<std::string>;

// Where the histograms' simulated wall clock starts.
const TimePoint kStart{seconds(1'700'000'000)};

// The empty name passes because no character breaks the rule. The accented letter is two UTF-8
// bytes, both outside the ASCII alphabet, so the name fails.
TEST(Names, TitleAlphabet) {
  struct Case {
    std::string name;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"", true},
                                         {"FromRS_HMI_CAB2", true},
                                         {"a-b.c_D9", true},
                                         {"a b", false},
                                         {"a,z", false},
                                         {"a\tb", false},
                                         {"{{.Service}}", false},
                                         {"caf\xc3\xa9", false},
                                         {"a/b", false}}) {
    EXPECT_EQ(IsValidName(c.name), c.valid) << c.name;
  }
}

// Runs are counted in bytes: the two bytes of the accented letter and the space after it form one
// run of three, giving "caf_ok". Leading and trailing runs are replaced, not trimmed.
TEST(Names, ReplaceInvalidCharactersCollapsesRuns) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{{"a b,c", "a_b_c"},
                                         {"a  b", "a_b"},
                                         {"Mode A/B", "Mode_A_B"},
                                         {"", ""},
                                         {" lead and trail ", "_lead_and_trail_"},
                                         {"caf\xc3\xa9 ok", "caf_ok"},
                                         {"clean-1.0", "clean-1.0"}}) {
    EXPECT_EQ(ReplaceInvalidCharacters(c.in, "_"), c.out) << c.in;
  }
}

TEST(Enumerations, Texts) {
  EXPECT_EQ(ToString(MetricType::kUnknown), "unknown");
  EXPECT_EQ(ToString(MetricType::kGauge), "gauge");
  EXPECT_EQ(ToString(MetricType::kRate), "rate");
  EXPECT_EQ(ToString(MetricType::kString), "string");
  EXPECT_EQ(ToString(MetricType::kState), "state");
  EXPECT_EQ(ToString(MetricType::kTimestamp), "timestamp");
  EXPECT_EQ(ToString(MetricType::kHistogram), "histogram");
  EXPECT_EQ(ToString(MetricType::kStats), "stats");
  // The position in this table is the enumerator's integer value, so its order must follow the
  // declaration of Unit. A new unit needs an entry at the matching place.
  const std::vector<std::string> units{"",   "b",  "B",  "Kb", "kB", "Mb",
                                       "MB", "Gb", "GB", "S",  "ms", "Min"};
  for (int i = 0; i < static_cast<int>(units.size()); ++i) {
    EXPECT_EQ(ToString(static_cast<Unit>(i)), units[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(ToString(UnitRate::kNoRate), "");
  EXPECT_EQ(ToString(UnitRate::kPerSecond), "/s");
  EXPECT_EQ(ToString(UnitRate::kPerMinute), "/m");
  EXPECT_EQ(ToString(UnitRate::kPerHour), "/h");
  // No rate and the default rate both have to come out as one minute.
  EXPECT_EQ(Duration(UnitRate::kNoRate), minutes(1));
  EXPECT_EQ(Duration(UnitRate::kPerSecond), seconds(1));
  EXPECT_EQ(Duration(UnitRate::kPerMinute), minutes(1));
  EXPECT_EQ(Duration(UnitRate::kPerHour), std::chrono::hours(1));
  EXPECT_EQ(Duration(kDefaultRate), minutes(1));
  EXPECT_EQ(ToString(Aggregate::kAvg), "Avg");
  EXPECT_EQ(ToString(Aggregate::kMedian), "Median");
  EXPECT_EQ(ToString(Aggregate::kP95), "P95");
  EXPECT_EQ(ToString(Aggregate::kMax), "Max");
  EXPECT_EQ(ToString(Aggregate::kCount), "Count");
}

TEST(FloatFormatter, FormatStringsAndValues) {
  EXPECT_EQ(FloatFormatter(1).GetFormatString(), "%.1f");
  EXPECT_EQ(FloatFormatter(3).GetFormatString(), "%.3f");
  EXPECT_EQ(FloatFormatter(0).GetFormatString(), "%f");
  EXPECT_EQ(DefaultFloatFormatter().GetFormatString(), "%.1f");
  EXPECT_EQ(FloatFormatter(0).Format(2.5), "2.500000");
  EXPECT_EQ(DefaultFloatFormatter().Format(3), "3.0");
  EXPECT_EQ(DefaultFloatFormatter().Format(12.345), "12.3");
  // -0.25 is exact in binary and lies halfway between two one-decimal results; the tie goes to the
  // even digit, hence "-0.2" and not "-0.3".
  EXPECT_EQ(DefaultFloatFormatter().Format(-0.25), "-0.2");
}

// The error text repeats both names even when just one is bad, so each message is compared in
// full.
TEST(Metrics, CreationRejectsTitlesOutsideTheAlphabet) {
  auto rate = RateMetric::New("From RS,x", "ethpd");
  ASSERT_FALSE(rate.ok());
  EXPECT_EQ(rate.error().Message(),
            "invalid title, contains spaces or special characters: title 'From RS,x', subtitle "
            "'ethpd'");
  auto gauge = GaugeMetric::New("ok", "bad sub");
  ASSERT_FALSE(gauge.ok());
  EXPECT_EQ(gauge.error().Message(),
            "invalid title, contains spaces or special characters: title 'ok', subtitle 'bad sub'");
  EXPECT_TRUE(StringMetric::New("", "x").ok());  // the empty title passes the rule
  // The default real clock is enough here, because creation fails before any time is read.
  auto hist = HistogramMetric::New("a b", minutes(1));
  ASSERT_FALSE(hist.ok());
  EXPECT_EQ(hist.error().Message(), "invalid title, contains spaces or special characters: 'a b'");
}

// An empty subtitle disappears from both forms: the identifier has one element and the title has
// no trailing comma.
TEST(Metrics, IdentifierAndTitle) {
  auto plain = *GaugeMetric::New("FromRS_x", "");
  EXPECT_EQ(plain->GetIdentifier(), Lines{"FromRS_x"});
  EXPECT_EQ(plain->GetTitle(), "FromRS_x");
  EXPECT_EQ(plain->GetMetricType(), MetricType::kGauge);
  auto multi = *RateMetric::New("FromRS_x", "ethpd");
  EXPECT_EQ(multi->GetIdentifier(), (Lines{"FromRS_x", "ethpd"}));
  EXPECT_EQ(multi->GetTitle(), "FromRS_x,ethpd");
  EXPECT_EQ(multi->GetMetricType(), MetricType::kRate);
  auto hist = *HistogramMetric::New("ToRS_SDiag_x", minutes(1));
  EXPECT_EQ(hist->GetIdentifier(), Lines{"ToRS_SDiag_x"});
  EXPECT_EQ(hist->GetMetricType(), MetricType::kHistogram);
}

// Covers the type field in its variants: "multi," appears with a subtitle, and the colon suffix
// appears only once a unit or rate was given.
TEST(Metrics, SingleValuedLines) {
  auto gauge = *GaugeMetric::New("FromRS_x", "");
  gauge->SetValue(3);
  EXPECT_EQ(gauge->MarshalLines(), Lines{"gauge FromRS_x 3.0"});

  auto mode = *GaugeMetric::New("FromRS_HMI_CAB2", "trainmode");
  mode->SetValue(2);
  EXPECT_EQ(mode->MarshalLines(), Lines{"multi,gauge FromRS_HMI_CAB2,trainmode 2.0"});
  // A second SetValue replaces the first, and the metric still writes one line.
  mode->SetValue(12.345);
  EXPECT_EQ(mode->MarshalLines(), Lines{"multi,gauge FromRS_HMI_CAB2,trainmode 12.3"});

  auto ms = *GaugeMetric::New("x", "y");
  ms->WithUnit(Unit::kMilliseconds).WithUnit(Unit::kSeconds);  // only the first unit sticks
  ms->SetValue(1.25);
  EXPECT_EQ(ms->MarshalLines(), Lines{"multi,gauge:ms x,y 1.2"});

  auto rate = *RateMetric::New("FromRS_AMQP", "jru_data");
  // 1522 + 1 gives 1523, written as an integer without the decimal that gauges have. Neither unit
  // nor rate was set, so the type field has no colon.
  rate->IncrementBy(1522);
  rate->Increment();
  EXPECT_EQ(rate->MarshalLines(), Lines{"multi,rate FromRS_AMQP,jru_data 1523"});

  auto per_minute = *RateMetric::New("x", "Count");
  // The second rate is ignored, as with units. No unit is set, so "/m" follows the colon directly.
  per_minute->WithRate(UnitRate::kPerMinute).WithRate(UnitRate::kPerHour);
  per_minute->SetValue(7);
  EXPECT_EQ(per_minute->MarshalLines(), Lines{"multi,rate:/m x,Count 7"});

  auto text = *StringMetric::New("FromRS_HMI_CAB2", "trainmodedescription");
  text->SetValue("Train mode 2");
  EXPECT_EQ(text->MarshalLines(),
            Lines{"multi,string FromRS_HMI_CAB2,trainmodedescription Train_mode_2"});
  text->SetValue("Mode A/B");
  EXPECT_EQ(text->MarshalLines(),
            Lines{"multi,string FromRS_HMI_CAB2,trainmodedescription Mode_A_B"});
  // Cleaning happens only while the line is written; the stored text keeps its space and slash.
  EXPECT_EQ(text->GetValue(), "Mode A/B");
  // An empty text still counts as a set value, so the line is written and ends with the space that
  // precedes the value.
  text->SetValue("");
  EXPECT_EQ(text->MarshalLines(), Lines{"multi,string FromRS_HMI_CAB2,trainmodedescription "});
}

TEST(Metrics, UnsetValueGivesNoLine) {
  auto rate = *RateMetric::New("FromRS_x", "ethpd");
  EXPECT_TRUE(rate->MarshalLines().empty());
  // The rejected increment must not mark the counter as set, otherwise a line with 0 would appear.
  rate->IncrementBy(-1);
  EXPECT_TRUE(rate->MarshalLines().empty());
  EXPECT_TRUE((*GaugeMetric::New("g", ""))->MarshalLines().empty());
  EXPECT_TRUE((*StringMetric::New("s", ""))->MarshalLines().empty());
  // Adding zero leaves the number alone but marks the value as set, which is how a counter can
  // report 0 before its first event.
  rate->IncrementBy(0);
  EXPECT_EQ(rate->MarshalLines(), Lines{"multi,rate FromRS_x,ethpd 0"});
}

// The counter has to hold a value first: on a fresh one, a negative step clamped to 0 would look
// the same as one that is ignored.
TEST(Metrics, NegativeIncrementChangesNothing) {
  auto rate = *RateMetric::New("r", "");
  rate->IncrementBy(4);
  rate->IncrementBy(-3);
  EXPECT_EQ(rate->GetValue(), 4u);
}

TEST(Metrics, CounterRestartsAtZeroInsteadOfWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  auto rate = *RateMetric::New("r", "");
  rate->SetValue(kMax - 2);  // 2^64 - 3
  // Five is more than the two steps left below the maximum. Plain unsigned wrapping would leave 2
  // here, so the expected 0 tells a restart from a wrap.
  rate->IncrementBy(5);
  EXPECT_EQ(rate->GetValue(), 0u);
  rate->SetValue(kMax - 2);
  rate->IncrementBy(2);  // exactly 2^64 - 1 still fits
  EXPECT_EQ(rate->GetValue(), kMax);
  // The counter is at its maximum, so even a step of one restarts it.
  rate->Increment();
  EXPECT_EQ(rate->GetValue(), 0u);
}

// Four threads add 10000 each, so an update lost through an unlocked read and write would leave
// the total below 40000. The threads are joined before the value is read, and also because
// destroying a joinable std::thread terminates the program.
TEST(Metrics, ConcurrentIncrementsAreAllCounted) {
  auto rate = *RateMetric::New("r", "");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) rate->Increment();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rate->GetValue(), 40000u);
}

TEST(Aggregates, Statistics) {
  std::vector<double> one_to_twenty, one_to_ten;
  for (int i = 1; i <= 20; ++i) one_to_twenty.push_back(i);
  for (int i = 1; i <= 10; ++i) one_to_ten.push_back(i);
  struct Case {
    Aggregate kind;
    std::vector<double> values;
    double want;
  };
  // Unsorted inputs such as {4, 1, 3, 2} show that the median and P95 sort for themselves: the
  // middle pair 2 and 3 gives 2.5. The all-negative case would catch a maximum that starts from 0.
  // The empty lists must give 0 instead of dividing by zero or reading past the end.
  for (const Case& c : std::vector<Case>{
           {Aggregate::kP95, one_to_twenty, 19},  // x = 19, a whole rank
           {Aggregate::kP95, one_to_ten, 9.5},    // x = 9.5: mean of ranks 9 and 10
           {Aggregate::kP95, {42}, 42},
           {Aggregate::kP95, {3, 1}, 2},  // x = 1.9: mean of ranks 1 and 2
           {Aggregate::kMedian, {4, 1, 3, 2}, 2.5},
           {Aggregate::kMedian, {5, 1, 3}, 3},
           {Aggregate::kAvg, {1, 2, 6}, 3},
           {Aggregate::kMax, {1, 7, 3}, 7},
           {Aggregate::kMax, {-5, -2}, -2},
           {Aggregate::kAvg, {}, 0},
           {Aggregate::kMedian, {}, 0},
           {Aggregate::kP95, {}, 0},
           {Aggregate::kMax, {}, 0},
       }) {
    EXPECT_DOUBLE_EQ(AggregateValues(c.kind, c.values), c.want)
        << ToString(c.kind) << " of " << c.values.size() << " values";
  }
}

TEST(Histogram, FiveLinesGolden) {
  // The histogram keeps a reference to the clock, so the clock is declared first and is destroyed
  // after it.
  async::testing::SimulatedTimeSource clock(kStart);
  auto h = *HistogramMetric::New("ToQUIL_VT_v2_x_2xx", minutes(1), clock);
  h->WithUnit(Unit::kMilliseconds);
  // The sum is 105, so the average is 17.5. Sorted, the values are 10, 11, 11, 12, 30, 31: the
  // median is the mean of 11 and 12, and P95 lies at 5.7, which averages ranks 5 and 6 to 30.5.
  // The clock stands still, so all six samples stay in the window.
  for (double v : {10.0, 11.0, 31.0, 11.0, 30.0, 12.0}) h->Append(v);
  EXPECT_EQ(h->MarshalLines(), (Lines{
                                   "multi,gauge:ms ToQUIL_VT_v2_x_2xx,Avg 17.5",
                                   "multi,gauge:ms ToQUIL_VT_v2_x_2xx,Median 11.5",
                                   "multi,gauge:ms ToQUIL_VT_v2_x_2xx,P95 30.5",
                                   "multi,gauge:ms ToQUIL_VT_v2_x_2xx,Max 31.0",
                                   "multi,rate:/m ToQUIL_VT_v2_x_2xx,Count 6",
                               }));
}

TEST(Histogram, ExpiredSamplesLeaveTheWindowButStayCounted) {
  async::testing::SimulatedTimeSource clock(kStart);
  auto h = *HistogramMetric::New("h", minutes(1), clock);
  h->Append(100);
  clock.Advance(seconds(30));
  h->Append(2);
  h->Append(4);
  clock.Advance(seconds(30));  // the first sample is now exactly one window old: expired
  EXPECT_EQ(h->GetValues(), (std::vector<double>{2, 4}));
  // With 2 and 4 left, P95 lies at 1.9 and averages both to 3.0. Count still includes the expired
  // 100.
  EXPECT_EQ(h->MarshalLines(), (Lines{
                                   "multi,gauge h,Avg 3.0",
                                   "multi,gauge h,Median 3.0",
                                   "multi,gauge h,P95 3.0",
                                   "multi,gauge h,Max 4.0",
                                   "multi,rate:/m h,Count 3",
                               }));
  // The window is now empty, so the four gauges fall to 0.0 while Count stays at 3.
  clock.Advance(minutes(5));
  EXPECT_EQ(h->MarshalLines(), (Lines{
                                   "multi,gauge h,Avg 0.0",
                                   "multi,gauge h,Median 0.0",
                                   "multi,gauge h,P95 0.0",
                                   "multi,gauge h,Max 0.0",
                                   "multi,rate:/m h,Count 3",
                               }));
}

TEST(Histogram, AppendDropsExpiredSamplesWithoutAFlush) {
  async::testing::SimulatedTimeSource clock(kStart);
  auto h = *HistogramMetric::New("h", minutes(1), clock);
  // One sample arrives per second. The last append, at second 999, drops those taken at second 939
  // or earlier, which leaves 940 to 999, or 60 samples. HeldSamples is read before MarshalLines,
  // because writing the lines prunes the window too.
  for (int i = 0; i < 1000; ++i) {
    h->Append(i);
    clock.Advance(seconds(1));
  }
  EXPECT_EQ(h->HeldSamples(), 60u);  // one window of samples, not every sample ever
  EXPECT_EQ(h->Count(), 1000u);
  EXPECT_EQ(h->MarshalLines().back(), "multi,rate:/m h,Count 1000");
}

// The histogram sets its temporary gauges and rate explicitly, so zeros are written, unlike a
// single-valued metric that was never set. Without samples the real clock cannot affect the
// result.
TEST(Histogram, EmptyHistogramStillWritesFiveLines) {
  auto h = *HistogramMetric::New("h", minutes(1));
  EXPECT_EQ(h->MarshalLines().size(), 5u);
  EXPECT_EQ(h->MarshalLines().back(), "multi,rate:/m h,Count 0");
}

}  // namespace
}  // namespace dpx::chainmonitoring
