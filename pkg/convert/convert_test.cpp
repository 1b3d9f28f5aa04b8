#include "pkg/convert/convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace dpx::convert {
namespace {

TEST(Uint64ToInt64Test, RefusesWhatInt64CannotHold) {
  auto top = Uint64ToInt64(9223372036854775807ULL);
  ASSERT_TRUE(top.ok());
  EXPECT_EQ(*top, 9223372036854775807LL);
  auto over = Uint64ToInt64(9223372036854775808ULL);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(errors::Is(over.error(), ErrExceedsBounds));
  EXPECT_EQ(over.error().Message(),
            "convert: exceeds bounds of target type: in of 9223372036854775808 is above upper "
            "boundary of int64");
}

// Each case: the text, and the value or the failure's identity.
struct IntCase {
  std::string text;
  bool ok;
  long long value;
  const errors::Error* cause;
};

TEST(ParseTest, UnsignedTakesDigitsOnlyWithinTheWidth) {
  const IntCase cases[] = {
      {"0", true, 0, nullptr},
      {"65535", true, 65535, nullptr},
      {"65536", false, 0, &ErrRange},
      {"+1", false, 0, &ErrSyntax},
      {"-1", false, 0, &ErrSyntax},
      {"", false, 0, &ErrSyntax},
      {"1 ", false, 0, &ErrSyntax},
      {"0x10", false, 0, &ErrSyntax},
      {"99999999999999999999", false, 0, &ErrRange},
  };
  for (const auto& c : cases) {
    auto r = ParseUnsigned<std::uint16_t>(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      EXPECT_TRUE(errors::Is(r.error(), *c.cause)) << c.text << ": " << r.error().Message();
      EXPECT_EQ(r.error().Message(), "parsing \"" + c.text + "\": " + c.cause->Message());
    }
  }
}

TEST(ParseTest, SignedTakesAnOptionalSignWithinTheWidth) {
  const IntCase cases[] = {
      {"-128", true, -128, nullptr}, {"127", true, 127, nullptr},   {"+5", true, 5, nullptr},
      {"-0", true, 0, nullptr},      {"128", false, 0, &ErrRange},  {"-129", false, 0, &ErrRange},
      {"--1", false, 0, &ErrSyntax}, {"+-1", false, 0, &ErrSyntax}, {"-", false, 0, &ErrSyntax},
      {"1.0", false, 0, &ErrSyntax},
  };
  for (const auto& c : cases) {
    auto r = ParseSigned<std::int8_t>(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      EXPECT_TRUE(errors::Is(r.error(), *c.cause)) << c.text << ": " << r.error().Message();
    }
  }
  auto min = ParseSigned<std::int64_t>("-9223372036854775808");
  ASSERT_TRUE(min.ok());
  EXPECT_EQ(*min, std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(ParseSigned<std::int64_t>("9223372036854775808").ok());
}

TEST(ParseTest, FloatRoundsToTheWidth) {
  auto f = ParseFloat<float>("0.1");
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(*f, 0.1f);
  auto d = ParseFloat<double>("+2.5e3");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, 2500.0);
  auto neg = ParseFloat<double>("-1.5");
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(*neg, -1.5);
  EXPECT_TRUE(errors::Is(ParseFloat<float>("1e39").error(), ErrRange));
  for (const char* bad : {"", "+", "abc", "1.5x", "+-1", " 1"}) {
    auto r = ParseFloat<double>(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_TRUE(errors::Is(r.error(), ErrSyntax)) << bad;
  }
}

}  // namespace
}  // namespace dpx::convert
