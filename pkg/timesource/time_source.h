// TimeSource: where the service reads the time. Code that measures
// intervals reads MonotonicTime (never jumps); code that stamps what it
// writes reads SystemTime (the wall clock). Taking the source as a
// reference, instead of calling the clocks directly, lets a test move time
// by hand (timesource::testing::SimulatedTimeSource).
//
// A package of its own that depends on nothing, so that every package, the
// logging below the event loop included, can take one. The event loop
// offers the same names as async::TimeSource and async::RealTimeSource.
//
//   const timesource::TimeSource& time = dispatcher.TimeSource();
//   auto started = time.MonotonicTime();
#pragma once

#include <chrono>

namespace dpx::timesource {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual std::chrono::steady_clock::time_point MonotonicTime() const = 0;
  virtual std::chrono::system_clock::time_point SystemTime() const = 0;
};

// The machine's clocks.
const TimeSource& RealTimeSource();

}  // namespace dpx::timesource
