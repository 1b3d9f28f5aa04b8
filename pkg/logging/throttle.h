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
#include <functional>
#include <mutex>
#include <optional>

#include "pkg/logging/logger.h"

namespace dpx::logging {

class LogThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LogThrottle(std::chrono::nanoseconds interval = std::chrono::minutes(1),
                       Clock now = nullptr);

  // Counts one occurrence. When it is to be logged, returns how many
  // occurrences were not logged since the last logged one (0 for the first);
  // otherwise nothing. Safe from any thread.
  std::optional<std::uint64_t> Allow();

  // Counts one occurrence and, when it is to be logged, logs it at `level`
  // with `fields` and "suppressed". True when it was logged.
  bool Log(Level level, Message msg, Fields fields = {});
  bool Error(Message msg, Fields fields = {}) { return Log(Level::Error, msg, std::move(fields)); }
  bool Warning(Message msg, Fields fields = {}) {
    return Log(Level::Warning, msg, std::move(fields));
  }

 private:
  const std::chrono::nanoseconds interval_;
  const Clock now_;
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t held_back_ = 0;
};

}  // namespace dpx::logging
