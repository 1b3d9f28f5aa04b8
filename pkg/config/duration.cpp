/*
 * Converts between duration texts and signed 64-bit nanosecond counts. Parsing strips the sign,
 * adds up number-and-unit groups as an unsigned magnitude and applies the sign last; formatting
 * takes the magnitude apart again. Limits are tested before a sum or product could wrap.
 */
#include "pkg/config/duration.h"

#include <cstdint>
#include <limits>

namespace dpx::config {
namespace {

// One more than the largest positive count. Only a negative duration may reach it, which is why
// both parsing branches test for equality at the end.
constexpr std::uint64_t kMaxNanos = static_cast<std::uint64_t>(1) << 63;  // |min int64|

errors::Error Invalid(std::string_view text, std::string_view why = {}) {
  if (why.empty()) return errors::Errorf("invalid duration \"{}\"", text);
  return errors::Errorf("invalid duration \"{}\": {}", text, why);
}

// Zero means an unknown unit. The microsecond sign has two UTF-8 spellings, U+00B5 and U+03BC, and
// both are accepted.
std::uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000ULL;
  if (unit == "h") return 3'600'000'000'000ULL;
  return 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

errors::Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Invalid(text);

  // A bare integer counts nanoseconds.
  bool all_digits = true;
  for (char c : s) all_digits = all_digits && IsDigit(c);
  if (all_digits) {
    std::uint64_t v = 0;
    for (char c : s) {
      // Tests v * 10 + digit against the limit without computing it. With v = 922337203685477580,
      // the digit 8 still passes and 9 is refused.
      if (v > (kMaxNanos - static_cast<std::uint64_t>(c - '0')) / 10) {
        return Invalid(text, "out of range");
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (!negative && v == kMaxNanos) return Invalid(text, "out of range");
    // The subtraction is done unsigned, because negating 2^63 as a signed value would overflow.
    return Duration(negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v));
  }

  std::uint64_t total = 0;
  while (!s.empty()) {
    // Integer part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // Overflow is only noted here, so that a missing or unknown unit further on is reported
      // first.
      if (whole > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) overflow = true;
      if (!overflow) whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
    }
    bool had_whole = i > 0;
    // Fraction part, kept as digits scaled below.
    std::uint64_t frac = 0, scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        had_frac = true;
        // Keeps at most 18 fraction digits, so that scale and frac fit in 64 bits. Further digits
        // are consumed but have no effect.
        if (scale <= std::numeric_limits<std::uint64_t>::max() / 10 / 10) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // "1." and ".5" are both numbers; a lone "." or a unit without digits is not.
    if (!had_whole && !had_frac) return Invalid(text);
    std::size_t u = i;
    while (u < s.size() && !IsDigit(s[u]) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Invalid(text, "missing unit");
    std::uint64_t mult = UnitNanos(unit);
    if (mult == 0) return Invalid(text, "unknown unit \"" + std::string(unit) + "\"");
    // Dividing the limit avoids an overflowing product: for hours, the largest whole part is
    // 2562047.
    if (overflow || whole > kMaxNanos / mult) return Invalid(text, "out of range");
    std::uint64_t v = whole * mult;
    // Fraction: frac/scale of a unit, rounded down as Go does.
    if (frac > 0) {
      // Floating point, because frac * mult can exceed 64 bits. For "1.5h", 5 * 3.6e12 / 10 adds
      // 1.8e12 to the 3.6e12 of the whole hour.
      long double f = static_cast<long double>(frac) * static_cast<long double>(mult) /
                      static_cast<long double>(scale);
      v += static_cast<std::uint64_t>(f);
    }
    if (v > kMaxNanos || total > kMaxNanos - v) return Invalid(text, "out of range");
    total += v;
    s.remove_prefix(u);
  }
  if (!negative && total == kMaxNanos) return Invalid(text, "out of range");
  return Duration(negative ? static_cast<std::int64_t>(0 - total)
                           : static_cast<std::int64_t>(total));
}

std::string FormatDuration(Duration d) {
  std::int64_t n = d.count();
  if (n == 0) return "0s";
  bool negative = n < 0;
  // Negated as unsigned, so that the smallest int64 has a magnitude too.
  std::uint64_t u = negative ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);

  // Fraction digits of `v` below `digits` places, without trailing zeros.
  auto fraction = [](std::uint64_t v, int digits) {
    // Filled from the right, so leading zeros stay: fraction(5, 3) gives ".005", fraction(500, 3)
    // gives ".5", and zero gives no point at all.
    std::string s(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
      s[static_cast<std::size_t>(i)] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s.empty() ? s : "." + s;
  };

  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second: the largest of ns, µs, ms that keeps a whole part.
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = std::to_string(u / 1'000) + fraction(u % 1'000, 3) + "\xC2\xB5s";
    } else {
      out = std::to_string(u / 1'000'000) + fraction(u % 1'000'000, 6) + "ms";
    }
  } else {
    std::uint64_t secs = u / 1'000'000'000ULL;
    std::string sec_text = std::to_string(secs % 60) + fraction(u % 1'000'000'000ULL, 9) + "s";
    std::uint64_t mins = secs / 60;
    if (mins == 0) {
      out = sec_text;
    } else if (mins < 60) {
      out = std::to_string(mins) + "m" + sec_text;
    } else {
      // Zero minutes and seconds are written out once a larger unit is present: 3601 s gives
      // "1h0m1s".
      out = std::to_string(mins / 60) + "h" + std::to_string(mins % 60) + "m" + sec_text;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace dpx::config
