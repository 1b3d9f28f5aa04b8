/*
 * Checks Repeat and After on simulated time: the grid of runs, the ticks dropped during a slow
 * run, and the release of the TaskCounter. Cancelling the stop signal merely posts the shutdown to
 * the loop, so the tests let the loop run before they expect the counter at zero.
 */
#include "pkg/async/repeat.h"

#include <gtest/gtest.h>

#include <vector>

#include "pkg/async/testing/simulated_dispatcher.h"

namespace dpx::async {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedDispatcher;

TEST(Repeat, RunsEveryIntervalUntilTheStopThenReleasesTheCounter) {
  for (bool at_start : {false, true}) {
    for (bool on_worker : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "at start " << at_start << ", on worker " << on_worker);
      SimulatedDispatcher d;
      const auto t0 = d.TimeSource().MonotonicTime();
      std::vector<std::chrono::nanoseconds> at;
      StopSignal stop;
      TaskCounter tc;
      Repeat(d, stop, tc, 5s, [&] { at.push_back(d.TimeSource().MonotonicTime() - t0); },
             {.run_at_start = at_start, .on_worker = on_worker});
      // Ends between the ticks at 15 s and 20 s, which leaves three runs, or four with the one at
      // the start.
      d.Advance(16s);
      std::vector<std::chrono::nanoseconds> want = {5s, 10s, 15s};
      if (at_start) want.insert(want.begin(), 0s);
      EXPECT_EQ(at, want);
      EXPECT_EQ(tc.Count(), 1);
      stop.Cancel();
      d.RunUntilIdle();
      EXPECT_EQ(tc.Count(), 0);
      d.Advance(1h);
      EXPECT_EQ(at.size(), want.size()) << "no run after the stop";
      EXPECT_EQ(d.EnabledTimers(), 0U);
    }
  }
}

TEST(Repeat, ASlowRunDropsTheTicksItOverlapsAndTheStopWaitsForIt) {
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);
  int runs = 0;
  int ends = 0;
  StopSignal stop;
  TaskCounter tc;
  // on_worker keeps its default of true, so the work goes through RunBlocking and can be held.
  Repeat(d, stop, tc, 5s, [&] { ++runs; }, {.on_end = [&] { ++ends; }});
  d.Advance(20s);  // ticks at 5 (starts a run), 10, 15, 20 (dropped)
  EXPECT_EQ(d.HeldBlockingWork(), 1U);
  d.ReleaseBlockingWork();
  d.RunUntilIdle();
  EXPECT_EQ(d.HeldBlockingWork(), 0U) << "missed ticks are not made up";
  // Reaches 25 s, the next point on the grid, since the dropped ticks still rearmed the timer.
  d.Advance(5s);
  EXPECT_EQ(d.HeldBlockingWork(), 1U);
  // With a run in progress, the stop only removes the timer; on_end and the counter wait until
  // that run reports back.
  stop.Cancel();
  d.RunUntilIdle();
  EXPECT_EQ(tc.Count(), 1) << "the run in progress still counts";
  EXPECT_EQ(ends, 0);
  d.ReleaseBlockingWork();
  d.RunUntilIdle();
  EXPECT_EQ(tc.Count(), 0);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(runs, 2);
}

TEST(After, RunsOnceAfterTheDelayUnlessStoppedFirst) {
  for (bool stop_first : {false, true}) {
    SCOPED_TRACE(stop_first ? "stopped first" : "runs");
    SimulatedDispatcher d;
    int runs = 0;
    StopSignal stop;
    TaskCounter tc;
    After(d, stop, tc, 60s, [&] { ++runs; });
    d.Advance(59s);
    EXPECT_EQ(runs, 0);
    // The posted stop is handled at 59 s, ahead of the timer due at 60 s.
    if (stop_first) stop.Cancel();
    d.Advance(1h);
    EXPECT_EQ(runs, stop_first ? 0 : 1);
    EXPECT_EQ(tc.Count(), 0) << "released once it ran, or on the stop";
    // The work has already ended in both cases, so this cancel must not release the counter a
    // second time.
    stop.Cancel();
    d.RunUntilIdle();
    EXPECT_EQ(tc.Count(), 0);
  }
}

}  // namespace
}  // namespace dpx::async
