// LogThrottle: lets the first of a run of repeated warnings through, then at
// most one per interval, and says how many were held back in between, so a
// flood of bad datagrams cannot flood the log (and rotate its history away).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace dpx::kdudp {

class LogThrottle {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit LogThrottle(std::chrono::nanoseconds interval = std::chrono::minutes(1),
                       Clock now = nullptr);

  // Counts one occurrence. When it is to be logged, returns how many
  // occurrences were not logged since the last logged one (0 for the first);
  // otherwise nothing. Safe from any thread.
  std::optional<std::uint64_t> Allow();

 private:
  const std::chrono::nanoseconds interval_;
  const Clock now_;
  std::mutex mu_;
  bool logged_ = false;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t held_back_ = 0;
};

}  // namespace dpx::kdudp
