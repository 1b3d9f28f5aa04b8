/*
 * Checks the time value from both sides: text that is parsed and written again, and values
 * compared with each other. Most tests go through Parse and then look at MarshalJSON, so a failure
 * there can come from either half. The zero time gets its own test because it differs from the
 * Unix epoch only by a flag.
 */
#include "pkg/vantor/pseudotime/pseudotime.h"

#include <gtest/gtest.h>

namespace dpx::vantor::pseudotime {
namespace {

TEST(PseudoIso8601Time, WritesUtcWithThreeTruncatedFractionDigits) {
  struct Case {
    std::string_view input;
    std::string_view json;
  };
  // The later cases cross a border: -02:30 moves the end of February 29 into March 1, and the last
  // one lies before the epoch, where truncation must still go to the earlier millisecond.
  const Case cases[] = {
      // Local time one hour ahead of UTC: written in UTC, fraction truncated.
      {"2024-03-07T05:06:07.089123+01:00", "\"2024-03-07T04:06:07.089Z\""},
      {"2024-03-07T04:06:07.0899999Z", "\"2024-03-07T04:06:07.089Z\""},
      {"2024-03-07T04:06:07Z", "\"2024-03-07T04:06:07.000Z\""},
      {"2024-02-29T23:59:59.999999999-02:30", "\"2024-03-01T02:29:59.999Z\""},
      {"1969-12-31T23:59:59.9995Z", "\"1969-12-31T23:59:59.999Z\""},
  };
  for (const auto& c : cases) {
    auto t = PseudoIso8601Time::Parse(c.input);
    ASSERT_TRUE(t.ok()) << c.input << ": " << t.error().Message();
    EXPECT_EQ(t->MarshalJSON(), c.json) << c.input;
  }
}

TEST(PseudoIso8601Time, StringIsTheTextWithoutQuotes) {
  auto t = PseudoIso8601Time::Parse("2024-03-07T04:06:07.089Z");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->String(), "2024-03-07T04:06:07.089Z");
}

TEST(PseudoIso8601Time, ZeroTimeIsEarliestAndWrittenAsYearOne) {
  PseudoIso8601Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.MarshalJSON(), "\"1-01-01T00:00:00.000Z\"");
  // Holds the same stored instant as the zero time, so the comparisons below pass only if the set
  // flag is compared first.
  PseudoIso8601Time epoch{TimePoint{}};
  EXPECT_FALSE(epoch.IsZero());
  EXPECT_LT(zero, epoch);
  EXPECT_NE(zero, epoch);
  EXPECT_EQ(zero, PseudoIso8601Time());
}

TEST(PseudoIso8601Time, ComparesAsPlainTime) {
  auto a = PseudoIso8601Time::Parse("2024-03-07T05:06:07.089123+01:00");
  auto b = PseudoIso8601Time::Parse("2024-03-07T04:06:07.089123Z");
  // One microsecond after b. Both have the same JSON text, so this shows that comparison uses the
  // full precision.
  auto c = PseudoIso8601Time::Parse("2024-03-07T04:06:07.089124Z");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(*a, *b);
  EXPECT_LT(*b, *c);
}

TEST(PseudoIso8601Time, ReadsJsonAsRfc3339) {
  auto t = PseudoIso8601Time::UnmarshalJSON("\"2024-03-07T04:06:07.089Z\"");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->MarshalJSON(), "\"2024-03-07T04:06:07.089Z\"");
  auto null = PseudoIso8601Time::UnmarshalJSON("null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->IsZero());
}

TEST(PseudoIso8601Time, RejectsMalformedText) {
  // The last two are well formed but lie outside the years 1678 to 2261; the others break the
  // layout, the calendar or the required zone.
  for (std::string_view bad :
       {"", "2024-03-07", "2024-03-07T04:06:07", "2024-13-07T04:06:07Z", "2024-02-30T04:06:07Z",
        "2024-03-07T04:06:07.Z", "2024-03-07T04:06:07+0100", "2024-03-07T04:06:07Zjunk",
        "2024-03-07 04:06:07Z", "0999-01-02T03:04:05.006Z", "2262-04-12T00:00:00Z"}) {
    EXPECT_FALSE(PseudoIso8601Time::Parse(bad).ok()) << bad;
  }
  // The same text would be fine for Parse; here the missing quotes make it fail.
  EXPECT_FALSE(PseudoIso8601Time::UnmarshalJSON("2024-03-07T04:06:07Z").ok());
}

TEST(PseudoIso8601Time, NowIsNotZero) {
  auto before = std::chrono::system_clock::now();
  auto now = PseudoIso8601Time::Now();
  EXPECT_FALSE(now.IsZero());
  // Both values come from system_clock, and before was read first.
  EXPECT_GE(now.Time(), before);
}

}  // namespace
}  // namespace dpx::vantor::pseudotime
