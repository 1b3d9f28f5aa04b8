// convert: bounded numeric conversions. A number that does not fit its target
// type is an error, never a silently wrapped or clamped value; texts are read
// strictly (decimal only, no blanks, the whole text).
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "pkg/errors/result.h"

namespace dpx::convert {

// "convert: exceeds bounds of target type".
extern const errors::Error ErrExceedsBounds;
// "invalid syntax": the text is not a number of the asked form.
extern const errors::Error ErrSyntax;
// "value out of range": the text is a number outside the target's range.
extern const errors::Error ErrRange;

// An unsigned 64-bit number as signed 64-bit; above 2^63 - 1 it fails with
// "convert: exceeds bounds of target type: in of <n> is above upper boundary
// of int64".
errors::Result<std::int64_t> Uint64ToInt64(std::uint64_t in);

namespace internal {
errors::Error ParseFailure(std::string_view text, const errors::Error& cause);
}  // namespace internal

// Decimal digits only (an unsigned number has no sign), within T.
// Failures read `parsing "<text>": invalid syntax` or `…: value out of range`.
template <std::unsigned_integral T>
errors::Result<T> ParseUnsigned(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return internal::ParseFailure(text, ErrSyntax);
  }
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (end != text.data() + text.size()) return internal::ParseFailure(text, ErrSyntax);
  if (ec == std::errc::result_out_of_range) return internal::ParseFailure(text, ErrRange);
  if (ec != std::errc()) return internal::ParseFailure(text, ErrSyntax);
  return value;
}

// An optional sign ("+" or "-") and decimal digits, within T.
template <std::signed_integral T>
errors::Result<T> ParseSigned(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') {
    return internal::ParseFailure(text, ErrSyntax);
  }
  using U = std::make_unsigned_t<T>;
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, 10);
  if (end != digits.data() + digits.size()) return internal::ParseFailure(text, ErrSyntax);
  const std::uint64_t limit = negative
                                  ? std::uint64_t{static_cast<U>(std::numeric_limits<T>::max())} + 1
                                  : std::uint64_t{static_cast<U>(std::numeric_limits<T>::max())};
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return internal::ParseFailure(text, ErrRange);
  }
  if (ec != std::errc()) return internal::ParseFailure(text, ErrSyntax);
  if (!negative) return static_cast<T>(magnitude);
  // Two's complement of the magnitude, safe also for the type's minimum.
  return static_cast<T>(static_cast<U>(~magnitude + 1));
}

// A decimal floating-point text with an optional sign (also "inf", "nan"),
// rounded to T. A finite text beyond T's range fails with ErrRange.
template <std::floating_point T>
errors::Result<T> ParseFloat(std::string_view text) {
  std::string_view body = text;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
      return internal::ParseFailure(text, ErrSyntax);
    }
  }
  if (body.empty()) return internal::ParseFailure(text, ErrSyntax);
  T value{};
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (end != body.data() + body.size()) return internal::ParseFailure(text, ErrSyntax);
  if (ec == std::errc::result_out_of_range) return internal::ParseFailure(text, ErrRange);
  if (ec != std::errc()) return internal::ParseFailure(text, ErrSyntax);
  return value;
}

}  // namespace dpx::convert
