// LogThrottle: lets the first of a run of repeated log lines through, then at
// most one per interval, and says how many were held back in between, so
// that input from outside (bad datagrams, telegrams, uploads, answers)
// cannot flood the log and rotate its history away. One throttle per kind of
// line:
//
//   logging::LogThrottle send_failures_;  // a member, one per kind
//   ...
//   send_failures_.Error("failed to send amqp message for jru data", {{"error", err}});
//
// logs the first failure at once and then at most one a minute, each with the
// field "suppressed": how many were not logged since the one before.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "pkg/logging/logger.h"
#include "pkg/timesource/time_source.h"

namespace dpx::logging {

class LogThrottle {
 public:
  // The interval is measured on `time`'s monotonic clock.
  explicit LogThrottle(std::chrono::nanoseconds interval = std::chrono::minutes(1),
                       const timesource::TimeSource& time = timesource::RealTimeSource());

  // Counts one occurrence. When it is to be logged, returns how many
  // occurrences were not logged since the last logged one (0 for the first);
  // otherwise nothing. Safe from any thread.
  std::optional<std::uint64_t> Allow();

  // Counts one occurrence and, when it is to be logged, logs it at `level`
  // with `fields` and "suppressed". True when it was logged.
  bool Log(Level level, Message msg, Fields fields = {});
  bool Error(Message msg, Fields fields = {}) { return Log(Level::kError, msg, std::move(fields)); }
  bool Warning(Message msg, Fields fields = {}) {
    return Log(Level::kWarning, msg, std::move(fields));
  }

 private:
  const std::chrono::nanoseconds interval_;
  const timesource::TimeSource& time_;
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t held_back_ = 0;
};

}  // namespace dpx::logging
