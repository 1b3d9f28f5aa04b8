// TimeSource: where the service reads the time. Code that measures
// intervals reads MonotonicTime (never jumps); code that stamps what it
// writes reads SystemTime (the wall clock). Taking the source as a
// reference, instead of calling the clocks directly, lets a test move time
// by hand (async::testing::SimulatedTimeSource).
//
//   const async::TimeSource& time = dispatcher.TimeSource();
//   auto started = time.MonotonicTime();
#pragma once

#include <chrono>

namespace dpx::async {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual std::chrono::steady_clock::time_point MonotonicTime() const = 0;
  virtual std::chrono::system_clock::time_point SystemTime() const = 0;
};

// The machine's clocks.
const TimeSource& RealTimeSource();

}  // namespace dpx::async
