/*
 * Checks PeriodicTask's schedule, its error throttling, its start gate and its shutdown. Most
 * tests drive it on a SimulatedDispatcher, where time moves when the test calls Advance, so run
 * times and counts can be compared exactly; holding blocking work there stands in for a slow run.
 * Cancelling the stop signal takes effect once the simulated loop has run again, which is why
 * RunUntilIdle or Advance comes before the checks on the counter and on Stop. The last test uses a
 * real EventLoop and synchronizes through a promise and the TaskCounter instead.
 */
#include "pkg/async/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>

#include "pkg/async/event_loop.h"
#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/logging/capture.h"

namespace dpx::async {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using testing::SimulatedDispatcher;

// Adapts a lambda to Task and counts the calls. A run is counted after the function has returned,
// so runs_ leaves out a run that the dispatcher still holds.
class FuncTask : public Task {
 public:
  explicit FuncTask(std::function<errors::Error()> fn) : fn_(std::move(fn)) {}
  errors::Error Run(const StopSignal&) override {
    errors::Error e = fn_();
    ++runs_;
    return e;
  }
  void Stop() override { ++stops_; }
  // Atomic because on the real loop Run happens on a worker and Stop on the loop thread, while the
  // test thread reads the counts.
  std::atomic<int> runs_{0}, stops_{0};

 private:
  std::function<errors::Error()> fn_;
};

std::shared_ptr<FuncTask> Succeeding() {
  return std::make_shared<FuncTask>([] { return errors::Error{}; });
}

// The name is fixed because the log lines the tests count end with it. The interval must be
// positive, since the result is unwrapped here.
std::shared_ptr<PeriodicTask> Make(std::shared_ptr<Task> t, std::chrono::nanoseconds every,
                                   bool gated = false, bool disabled = false,
                                   bool immediately = false) {
  auto r = NewPeriodicTask({.name = "counters",
                            .task = std::move(t),
                            .interval = every,
                            .gated = gated,
                            .disabled = disabled,
                            .start_immediately = immediately});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.value();
}

TEST(PeriodicTask, RefusesIntervalsThatAreNotPositive) {
  for (std::chrono::nanoseconds d : {0ns, -1000000000ns}) {
    auto r = NewPeriodicTask({.name = "x", .task = Succeeding(), .interval = d});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrInvalidInterval));
  }
}

TEST(PeriodicTask, RepeatedErrorIsLoggedOnlyEverySixtyFirstTime) {
  struct Case {
    std::string name;
    std::vector<std::string> results;  // "" means success
    int want_warnings;
  };
  std::vector<Case> cases;
  // A logged error is followed by 60 silent repeats, so runs 1, 62, 123 and 184 warn, which makes
  // 4; the next would be run 245.
  cases.push_back({"same error 200 times", std::vector<std::string>(200, "sdiag down"), 4});
  // Only the previous error is compared, so an A that returns after a B counts as new.
  cases.push_back({"alternating texts", {"A", "B", "A", "B"}, 4});
  // A success ends the streak, so the second A is logged although its text is the same.
  cases.push_back({"success in between", {"A", "", "A"}, 2});
  // This case and the next sit on either side of the limit: run 61 is the 60th repeat and still
  // silent, run 62 is logged again.
  cases.push_back({"same text 61 times", std::vector<std::string>(61, "A"), 1});
  cases.push_back({"same text 62 times", std::vector<std::string>(62, "A"), 2});
  for (const auto& c : cases) {
    std::size_t i = 0;
    auto task = std::make_shared<FuncTask>([&] {
      const std::string& r = c.results[i++];
      return r.empty() ? errors::Error{} : errors::New(r);
    });
    auto pt = Make(task, 1h);
    logging::ScopedCapture cap;
    // Calling the run directly needs no dispatcher, so the one-hour interval plays no part; each
    // call consumes one entry of results.
    for (std::size_t n = 0; n < c.results.size(); ++n) pt->RunAndHandleError(Never());
    EXPECT_EQ(cap->Count(Level::kWarning, "Failed to complete periodic task counters"),
              c.want_warnings)
        << c.name;
  }
}

TEST(PeriodicTask, WarningCarriesTheError) {
  auto pt = Make(std::make_shared<FuncTask>([] { return errors::New("boom"); }), 1h);
  logging::ScopedCapture cap;
  pt->RunAndHandleError(Never());
  auto entries = cap->Entries();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].fields.at("error"), "boom");
}

TEST(PeriodicTask, ErrorsOfTickedRunsAreThrottled) {
  SimulatedDispatcher d;
  auto pt = Make(std::make_shared<FuncTask>([] { return errors::New("sdiag down"); }), 10s);
  StopSignal stop;
  TaskCounter tc;
  logging::ScopedCapture cap;
  pt->Start(d, stop, tc);
  // Runs come at 10 s, 20 s and so on up to 620 s. Run 1 warns, runs 2 to 61 are silent and run 62
  // warns, so the throttling state must survive from one tick to the next.
  d.Advance(620s);  // 62 runs
  EXPECT_EQ(cap->Count(Level::kWarning, "Failed to complete periodic task counters"), 2);
  // A started task keeps itself alive and points at tc, so it has to end before the locals go out
  // of scope.
  stop.Cancel();
  d.RunUntilIdle();
}

TEST(PeriodicTask, RunsEveryIntervalFromItsStartUntilStopped) {
  for (bool immediately : {false, true}) {
    SCOPED_TRACE(immediately ? "start immediately" : "first run after one interval");
    SimulatedDispatcher d;
    const auto t0 = d.TimeSource().MonotonicTime();
    std::vector<std::chrono::nanoseconds> at;
    auto task = std::make_shared<FuncTask>([&] {
      at.push_back(d.TimeSource().MonotonicTime() - t0);
      return errors::Error{};
    });
    StopSignal stop;
    TaskCounter tc;
    // The test drops its only pointer to the task right here; from Start on the task holds a
    // reference to itself until it has ended.
    Make(task, 10s, false, false, immediately)->Start(d, stop, tc);
    EXPECT_EQ(tc.Count(), 1) << "counted from Start on";
    // Stops halfway between the ticks at 30 s and 40 s, so the expected list does not depend on
    // what happens exactly on a tick.
    d.Advance(35s);
    std::vector<std::chrono::nanoseconds> want = {10s, 20s, 30s};
    // The immediate run is an extra one at 0 s and does not shift the grid.
    if (immediately) want.insert(want.begin(), 0s);
    EXPECT_EQ(at, want);
    stop.Cancel();
    d.RunUntilIdle();
    EXPECT_EQ(tc.Count(), 0);
    EXPECT_EQ(task->stops_.load(), 1);
    d.Advance(1h);
    EXPECT_EQ(at.size(), want.size()) << "no run after the stop";
    EXPECT_EQ(d.EnabledTimers(), 0U);
  }
}

TEST(PeriodicTask, SlowRunsNeverOverlapAndKeepOneMissedTickAtMost) {
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);  // a run lasts until the test releases it
  auto task = Succeeding();
  StopSignal stop;
  TaskCounter tc;
  Make(task, 10s)->Start(d, stop, tc);
  d.Advance(10s);
  EXPECT_EQ(d.HeldBlockingWork(), 1U) << "the first tick starts a run";
  d.Advance(30s);  // the ticks at 20, 30 and 40 s come while it runs
  EXPECT_EQ(d.HeldBlockingWork(), 1U) << "runs never overlap";
  // The clock stands at 40 s. Of the three ticks missed, one was kept, so the next run starts here
  // without any time passing.
  d.ReleaseBlockingWork();
  d.RunUntilIdle();
  EXPECT_EQ(d.HeldBlockingWork(), 1U) << "one missed tick starts the next run at once";
  d.ReleaseBlockingWork();
  d.RunUntilIdle();
  EXPECT_EQ(d.HeldBlockingWork(), 0U) << "the other missed ticks are dropped";
  // Reaches 49 s. Were the interval counted from the late run at 40 s or from its end, the tick at
  // 50 s would still fit, but the run at 10 s, the kept one and this one must add up to exactly
  // three.
  d.Advance(9s);
  EXPECT_EQ(d.HeldBlockingWork(), 0U);
  d.Advance(1s);
  EXPECT_EQ(d.HeldBlockingWork(), 1U) << "ticks stay on the grid of the start";
  d.ReleaseBlockingWork();
  d.RunUntilIdle();
  EXPECT_EQ(task->runs_.load(), 3);
  stop.Cancel();
  d.RunUntilIdle();
}

TEST(PeriodicTask, DroppingMissedTicksTheNextRunWaitsForTheNextTickOnTheGrid) {
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);
  auto task = Succeeding();
  auto pt =
      NewPeriodicTask({.name = "latest", .task = task, .interval = 10s, .drop_missed_ticks = true});
  ASSERT_TRUE(pt.ok());
  StopSignal stop;
  TaskCounter tc;
  (*pt)->Start(d, stop, tc);
  d.Advance(10s);
  ASSERT_EQ(d.HeldBlockingWork(), 1U);
  d.Advance(15s);  // the tick at 20 s comes while the run holds
  // The clock stands at 25 s, so a tick kept from 20 s would show up as a held run right after
  // this release.
  d.ReleaseBlockingWork();
  d.RunUntilIdle();
  EXPECT_EQ(d.HeldBlockingWork(), 0U) << "the tick missed at 20 s is not made up";
  d.Advance(4s);
  EXPECT_EQ(d.HeldBlockingWork(), 0U);
  d.Advance(1s);
  EXPECT_EQ(d.HeldBlockingWork(), 1U) << "the next run comes at 30 s, on the grid";
  d.ReleaseBlockingWork();
  d.RunUntilIdle();
  EXPECT_EQ(task->runs_.load(), 2);
  stop.Cancel();
  d.RunUntilIdle();
  EXPECT_EQ(tc.Count(), 0);
}

TEST(PeriodicTask, StopWaitsForTheRunInProgress) {
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);
  auto task = Succeeding();
  StopSignal stop;
  TaskCounter tc;
  Make(task, 10s)->Start(d, stop, tc);
  d.Advance(10s);
  stop.Cancel();
  // Some 360 intervals pass while the run is held; none may start another run or end the task
  // early.
  d.Advance(1h);
  EXPECT_EQ(tc.Count(), 1) << "the run in progress still counts";
  EXPECT_EQ(task->stops_.load(), 0);
  EXPECT_EQ(d.HeldBlockingWork(), 1U) << "no further run after the stop";
  d.ReleaseBlockingWork();
  d.RunUntilIdle();
  EXPECT_EQ(tc.Count(), 0);
  EXPECT_EQ(task->stops_.load(), 1);
}

TEST(PeriodicTask, StartGate) {
  struct Case {
    std::string name;
    bool disabled;
    bool open_before_start;
    bool stop_before_open;
    // Two means the run made as the gate opens plus the tick 10 s later.
    int want_runs;  // after the gate opened and one interval passed
    int want_disabled_lines;
    // Stop belongs to a task that ran its ticks, so a disabled task and one stopped at its gate
    // expect zero.
    int want_stops;
  };
  const Case cases[] = {
      {"opens: first run at once, then each interval", false, false, false, 2, 0, 1},
      {"opened before start", false, true, false, 2, 0, 1},
      {"disabled: logged when the gate opens, never runs", true, false, false, 0, 1, 0},
      {"stopped at the gate: never runs, not even when it opens later", false, false, true, 0, 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedDispatcher d;
    auto task = Succeeding();
    auto pt = Make(task, 10s, /*gated=*/true, c.disabled, /*immediately=*/true);
    StopSignal stop;
    TaskCounter tc;
    logging::ScopedCapture cap;
    if (c.open_before_start) pt->OpenGate();
    pt->Start(d, stop, tc);
    if (!c.open_before_start) {
      // The closed gate must hold back the immediate run, the ticks and the disabled message
      // alike.
      d.Advance(1h);
      EXPECT_EQ(task->runs_.load(), 0) << "the gate is still closed";
      EXPECT_EQ(cap->Count(Level::kInfo, "Attempted to start disabled periodic task counters"), 0);
    }
    if (c.stop_before_open) {
      stop.Cancel();
      d.RunUntilIdle();
      EXPECT_EQ(tc.Count(), 0) << "shutdown does not wait for a task that never began";
    }
    // For the case opened before the start this is a second call, and the run count of 2 shows
    // that it adds no run.
    pt->OpenGate();
    d.Advance(10s);
    EXPECT_EQ(task->runs_.load(), c.want_runs);
    EXPECT_EQ(cap->Count(Level::kInfo, "Attempted to start disabled periodic task counters"),
              c.want_disabled_lines);
    stop.Cancel();
    d.RunUntilIdle();
    EXPECT_EQ(tc.Count(), 0);
    EXPECT_EQ(task->stops_.load(), c.want_stops);
  }
}

TEST(PeriodicTask, OnTheRealLoopTicksRunOnAWorkerUntilStopped) {
  EventLoop loop;
  std::promise<void> three;
  std::atomic<int> runs{0}, on_loop{0};
  auto task = std::make_shared<FuncTask>([&] {
    if (loop.IsLoopThread()) ++on_loop;
    // Tests for exactly three because a promise can be set only once, and further ticks may run
    // before the stop arrives.
    if (++runs == 3) three.set_value();
    return errors::Error{};
  });
  StopSignal stop;
  TaskCounter tc;
  Make(task, 1ms)->Start(loop, stop, tc);
  three.get_future().wait();
  stop.Cancel();
  // The task's lambda refers to locals of this test, so the task must have ended before they are
  // checked and destroyed.
  tc.Wait();
  EXPECT_EQ(task->stops_.load(), 1);
  EXPECT_EQ(on_loop.load(), 0);
  loop.Stop();
}

}  // namespace
}  // namespace dpx::async
