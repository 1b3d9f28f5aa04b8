/*
 * Limits repeated log lines: Log asks Allow, which under the mutex either counts the occurrence as
 * held back or returns that count and resets it.
 */
#include "pkg/logging/throttle.h"

#include <utility>

namespace dpx::logging {

LogThrottle::LogThrottle(std::chrono::nanoseconds interval, const timesource::TimeSource& time)
    : interval_(interval), time_(time) {}

std::optional<std::uint64_t> LogThrottle::Allow() {
  const auto now = time_.MonotonicTime();
  std::lock_guard lock(mu_);
  // Until logged_ is set, last_ holds no reading to compare with.
  if (logged_ && now - last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  logged_ = true;
  last_ = now;
  return std::exchange(held_back_, 0);
}

bool LogThrottle::Log(Level level, Message msg, Fields fields) {
  auto held_back = Allow();
  if (!held_back) return false;
  fields.emplace_back("suppressed", *held_back);
  logging::Log(level, msg, fields);
  return true;
}

}  // namespace dpx::logging
