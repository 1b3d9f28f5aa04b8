/*
 * Checks duration parsing and formatting with tables of cases. Accepted texts are compared by
 * nanosecond count and rejected ones by their full error message. Formatted texts are also parsed
 * back, which ties the two functions together.
 */
#include "pkg/config/duration.h"

#include <gtest/gtest.h>

namespace dpx::config {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, AcceptsGoStyleTexts) {
  struct Case {
    const char* text;
    Duration want;
  };
  // The last two cases sit at the ends of the int64 range. The positive one goes through the
  // number-and-unit loop, the negative one through the bare-integer branch.
  const Case cases[] = {
      {"0", 0ns},
      {"0s", 0ns},
      {"3s", 3s},
      {"15m", 15min},
      {"60m", 60min},
      {"1h30m", 90min},
      {"500ms", 500ms},
      {"1.5h", 90min},
      {"2.5s", 2500ms},
      {"10us", 10us},
      {"10\xC2\xB5s", 10us},
      {"7ns", 7ns},
      {"-2m", -2min},
      {"+1s", 1s},
      {"1h1m1s1ms", 3661001ms},
      {"1500", 1500ns},
      {".5s", 500ms},
      {"1.s", 1s},
      {"9223372036854775807ns", Duration(9223372036854775807LL)},
      {"-9223372036854775808", Duration(INT64_MIN)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // ASSERT leaves the test here, so a failed result is never dereferenced below.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(d->count(), c.want.count()) << c.text;
  }
}

TEST(ParseDuration, RejectsMalformedTexts) {
  struct Case {
    const char* text;
    // Null marks a text that must parse.
    const char* message;
  };
  // The three range errors come from different places: 2^63 ns fails the final sign check,
  // 3000000h the limit on whole units, and the twenty nines the bare-integer loop.
  const Case cases[] = {
      {"", "invalid duration \"\""},
      {"x", "invalid duration \"x\""},
      {"3", nullptr},  // a bare number is valid: checked below
      {"3 s", "invalid duration \"3 s\": unknown unit \" s\""},
      {"3d", "invalid duration \"3d\": unknown unit \"d\""},
      {"1.5", "invalid duration \"1.5\": missing unit"},
      {"s", "invalid duration \"s\""},
      {"-", "invalid duration \"-\""},
      {"9223372036854775808ns", "invalid duration \"9223372036854775808ns\": out of range"},
      {"3000000h", "invalid duration \"3000000h\": out of range"},
      {"99999999999999999999", "invalid duration \"99999999999999999999\": out of range"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    if (!c.message) {
      EXPECT_TRUE(d.ok()) << c.text;
      continue;
    }
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error().Message(), c.message);
  }
}

TEST(FormatDuration, PrintsLikeGo) {
  struct Case {
    Duration d;
    const char* text;
  };
  // 1234567ns splits into 1 ms and the six fraction digits 234567.
  const Case cases[] = {
      {0ns, "0s"},      {1ns, "1ns"}, {1500ns, "1.5\xC2\xB5s"}, {500ms, "500ms"},
      {1500ms, "1.5s"}, {5s, "5s"},   {1min, "1m0s"},           {90min, "1h30m0s"},
      {2min, "2m0s"},   {-3s, "-3s"}, {3601s, "1h0m1s"},        {1234567ns, "1.234567ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto back = ParseDuration(FormatDuration(c.d));
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.d) << c.text;
  }
}

}  // namespace
}  // namespace dpx::config
