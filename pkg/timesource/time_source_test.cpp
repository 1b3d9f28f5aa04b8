/*
 * Checks the simulated source with a chain of moves on one object, each clock measured from its
 * own starting point, and the real source by comparing its readings with direct reads of the
 * standard clocks.
 */
#include "pkg/timesource/time_source.h"

#include <gtest/gtest.h>

#include <chrono>

#include "pkg/timesource/testing/simulated_time_source.h"

namespace dpx::timesource {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedTimeSource;

TEST(SimulatedTimeSource, BothClocksMoveTogetherAndNeverBack) {
  const auto wall = std::chrono::system_clock::time_point(1709784367089ms);
  SimulatedTimeSource time(wall);
  const auto mono = time.MonotonicTime();
  EXPECT_EQ(time.SystemTime(), wall);

  struct Step {
    const char* name;
    void (*move)(SimulatedTimeSource&, std::chrono::steady_clock::time_point start);
    std::chrono::nanoseconds want;  // since the start, on both clocks
  };
  // The steps run in order on the same object, so `want` is the total since the start and not the
  // effect of one move. AdvanceTo names an absolute time: start + 3s absorbs the nanosecond added
  // earlier, and 48 h more then give 48h + 3s.
  const Step steps[] = {
      {"a nanosecond", [](auto& t, auto) { t.Advance(1ns); }, 1ns},
      {"a negative duration is ignored", [](auto& t, auto) { t.Advance(-5s); }, 1ns},
      {"zero is ignored", [](auto& t, auto) { t.Advance(0s); }, 1ns},
      {"to a later time", [](auto& t, auto start) { t.AdvanceTo(start + 3s); }, 3s},
      {"to an earlier time is ignored", [](auto& t, auto start) { t.AdvanceTo(start + 1s); }, 3s},
      {"hours", [](auto& t, auto) { t.Advance(48h); }, 48h + 3s},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.move(time, mono);
    EXPECT_EQ(time.MonotonicTime() - mono, step.want);
    EXPECT_EQ(time.SystemTime() - wall, step.want);
  }
}

TEST(SimulatedTimeSource, StartsAtTheSameTimesEachRun) {
  const SimulatedTimeSource a, b;
  EXPECT_EQ(a.MonotonicTime(), b.MonotonicTime());
  EXPECT_EQ(a.SystemTime(), std::chrono::system_clock::time_point(1704067200s));  // 2024-01-01
}

TEST(RealTimeSource, ReadsTheMachinesClocks) {
  const TimeSource& time = RealTimeSource();
  // Compares addresses: two calls must return the same object.
  EXPECT_EQ(&time, &RealTimeSource()) << "one source for the whole process";
  const auto mono_before = std::chrono::steady_clock::now();
  const auto wall_before = std::chrono::system_clock::now();
  const auto mono = time.MonotonicTime();
  const auto wall = time.SystemTime();
  // The steady clock never goes back, so the reading must lie between the two direct reads around
  // it.
  EXPECT_GE(mono, mono_before);
  EXPECT_LE(mono, std::chrono::steady_clock::now());
  // The wall clock may be stepped meanwhile: generous bounds only.
  EXPECT_LT(std::chrono::abs(wall - wall_before), 1h);
}

}  // namespace
}  // namespace dpx::timesource
