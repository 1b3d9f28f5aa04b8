// SimulatedTimeSource: a TimeSource whose time moves only when a test says
// so. Both clocks move together. Safe to read from any thread.
//
//   timesource::testing::SimulatedTimeSource time;
//   auto t0 = time.MonotonicTime();
//   time.Advance(5s);  // time.MonotonicTime() - t0 == 5s
#pragma once

#include <chrono>
#include <mutex>

#include "pkg/timesource/time_source.h"

namespace dpx::timesource::testing {

class SimulatedTimeSource final : public TimeSource {
 public:
  // Starts at an arbitrary but fixed monotonic time and at `wall` (by
  // default 2024-01-01T00:00:00Z), so that runs are repeatable.
  explicit SimulatedTimeSource(
      std::chrono::system_clock::time_point wall =
          std::chrono::system_clock::time_point(std::chrono::seconds(1704067200)))
      : wall_(wall) {}

  std::chrono::steady_clock::time_point MonotonicTime() const override {
    std::lock_guard lock(mu_);
    return mono_;
  }
  std::chrono::system_clock::time_point SystemTime() const override {
    std::lock_guard lock(mu_);
    return wall_;
  }

  // Moves both clocks forward; a negative duration is ignored (the
  // monotonic clock never goes back).
  void Advance(std::chrono::nanoseconds d) {
    if (d <= std::chrono::nanoseconds::zero()) return;
    std::lock_guard lock(mu_);
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  // Moves both clocks to a later monotonic time.
  void AdvanceTo(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(mu_);
    if (t <= mono_) return;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(t - mono_);
    mono_ = t;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_;
};

}  // namespace dpx::timesource::testing
