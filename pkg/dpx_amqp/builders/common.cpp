/*
 * Turns times, rolling-stock numbers and addresses into the forms the shore messages carry; the
 * functions are stateless and independent of each other.
 */
#include "pkg/dpx_amqp/builders/common.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace dpx::dpx_amqp::builders {

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // Rounding down, not toward zero, keeps frac within 0 to 999 before 1970 too: -1 ms gives second
  // -1 and frac 999.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  auto frac = (ms - secs).count();
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", secs, frac);
}

std::uint16_t Designation(std::string_view rsu) {
  if (rsu.empty()) return 0;
  std::uint32_t value = 0;
  // The loop runs on past the limit, so a later non-digit still gives 0: "70000" ends at 65535,
  // but "70000a" at 0.
  for (char c : rsu) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) value = 65536;  // stays above the limit without overflowing
  }
  return value > 65535 ? 65535 : static_cast<std::uint16_t>(value);
}

std::string GetMeasurementsAddress(std::string_view rsu) {
  return fmt::format("pubsub/quil/toshore/{}/dpx/measurements.v1", rsu);
}

std::string GetEventsAddress(std::string_view rsu) {
  return fmt::format("pubsub/quil/toshore/{}/dpx/events.v1", rsu);
}

std::string GetCountersAddress(std::string_view rsu) {
  return fmt::format("pubsub/quil/toshore/{}/dpx/counters.v1", rsu);
}

}  // namespace dpx::dpx_amqp::builders
