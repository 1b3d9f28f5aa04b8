// Conversions of configuration text (YAML scalars and environment values) to
// the types of the configuration record.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"

namespace dpx::config {

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false",
// "False". An empty text is false, as for an empty environment variable.
errors::Result<bool> ParseBool(std::string_view text);

// Decimal integer with an optional sign, in the range of T. An empty text is 0.
template <std::integral T>
errors::Result<T> ParseInteger(std::string_view text) {
  if (text.empty()) return T{0};
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+' || (std::is_unsigned_v<T> && digits.front() == '-')) {
    return errors::Errorf("invalid integer \"{}\"", text);
  }
  T value{};
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec == std::errc::result_out_of_range) {
    return errors::Errorf("integer \"{}\" out of range", text);
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return errors::Errorf("invalid integer \"{}\"", text);
  }
  return value;
}

}  // namespace dpx::config
