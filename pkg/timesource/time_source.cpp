/*
 * Reads the machine's clocks through one stateless object, made on first use and shared by the
 * whole process, so callers may keep the reference.
 */
#include "pkg/timesource/time_source.h"

namespace dpx::timesource {

namespace {

class RealTime final : public TimeSource {
 public:
  std::chrono::steady_clock::time_point MonotonicTime() const override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point SystemTime() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

const TimeSource& RealTimeSource() {
  static const RealTime time;
  return time;
}

}  // namespace dpx::timesource
