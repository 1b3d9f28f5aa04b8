/*
 * Pins the exact text that the JSON helpers append, using tables of input and expected output. The
 * cases sit at the edges: malformed UTF-8, the limits between plain and exponent notation, values
 * that must be refused, and each length of Base64 padding.
 */
#include "pkg/vantor/messages/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace dpx::vantor::messages::json {
namespace {

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

TEST(JsonString, EscapesLikeVtPeers) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The row that starts with \x00 passes its length, because a view made from a plain literal
  // would end at the first zero byte.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"grüße €", "\"grüße €\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"bad\xff", R"("bad\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.out) << c.in;
}

TEST(JsonFloat32, ShortestRoundTripWithoutExponentBelow1e21) {
  struct Case {
    float in;
    std::string_view out;
  };
  // 1e20 and 0.000001 are the plain neighbours of the two limits; 1e21 and 1.5e-7 fall on the
  // exponent side.
  const Case cases[] = {
      {0.0F, "0"},
      {-0.0F, "-0"},
      {3.0F, "3"},
      {0.1F, "0.1"},
      {-2.5F, "-2.5"},
      {16777217.0F, "16777216"},      // 2^24 + 1 has no float of its own
      {123456789.0F, "123456790"},    // above 1e8 the last digit becomes 0
      {4294967295.0F, "4294967300"},  // the largest 32-bit counter
      {1e20F, "100000000000000000000"},
      {1e21F, "1e+21"},
      {3.4028235e38F, "3.4028235e+38"},
      {0.000001F, "0.000001"},
      {1.5e-7F, "1.5e-7"},
      {1e-10F, "1e-10"},
  };
  for (const auto& c : cases) {
    std::string out;
    // An error tests true when it holds a failure, so false means success.
    ASSERT_FALSE(AppendFloat32(out, c.in)) << c.out;
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonFloat32, RejectsValuesJsonCannotCarry) {
  struct Case {
    float in;
    std::string_view message;
  };
  const Case cases[] = {
      {std::numeric_limits<float>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<float>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<float>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto err = AppendFloat32(out, c.in);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(JsonBase64, StandardAlphabetWithPadding) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::string_view out;
  };
  // The last row's first three bytes split into 62, 63, 62, 63, the two symbols of the alphabet
  // that are neither letters nor digits. Its fourth byte starts a padded group.
  const Case cases[] = {
      {{}, R"("")"},
      {{0x01}, R"("AQ==")"},
      {{0x01, 0x02}, R"("AQI=")"},
      {{0x01, 0x02, 0x03}, R"("AQID")"},
      {{0xfb, 0xff, 0xbf, 0x00}, R"("+/+/AA==")"},
  };
  for (const auto& c : cases) {
    // Not empty, to show that the text is added behind what is already there.
    std::string out = "x";
    AppendBase64String(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.out));
  }
}

TEST(JsonUint, PlainDecimal) {
  std::string out;
  AppendUint(out, 0);
  out.push_back(' ');
  // The largest 64-bit value, which needs all 20 digits.
  AppendUint(out, 18446744073709551615ULL);
  EXPECT_EQ(out, "0 18446744073709551615");
}

}  // namespace
}  // namespace dpx::vantor::messages::json
