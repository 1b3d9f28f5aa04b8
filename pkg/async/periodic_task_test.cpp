#include "pkg/async/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "pkg/logging/capture.h"

namespace dpx::async {
namespace {

using namespace std::chrono_literals;
using logging::Level;

class FuncTask : public Task {
 public:
  explicit FuncTask(std::function<errors::Error()> fn) : fn_(std::move(fn)) {}
  errors::Error Run(const StopSignal&) override {
    int now = ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_.load(), now);
    errors::Error e = fn_();
    --in_flight_;
    ++runs_;
    return e;
  }
  void Stop() override { ++stops_; }
  std::atomic<int> runs_{0}, stops_{0}, in_flight_{0}, max_in_flight_{0};

 private:
  std::function<errors::Error()> fn_;
};

std::shared_ptr<PeriodicTask> Make(std::shared_ptr<Task> t, std::chrono::nanoseconds every,
                                   QueuePtr<bool> gate = nullptr, bool disabled = false,
                                   bool immediately = false) {
  auto r = NewPeriodicTask("counters", std::move(t), every, std::move(gate), disabled, immediately,
                           DefaultMaxLogLines);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.value();
}

TEST(PeriodicTask, RefusesIntervalsThatAreNotPositive) {
  for (std::chrono::nanoseconds d : {0ns, -1000000000ns}) {
    auto r = NewPeriodicTask("x", std::make_shared<FuncTask>([] { return errors::Error{}; }), d,
                             nullptr, false, false, DefaultMaxLogLines);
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
  cases.push_back({"same error 200 times", std::vector<std::string>(200, "sdiag down"), 4});
  cases.push_back({"alternating texts", {"A", "B", "A", "B"}, 4});
  cases.push_back({"success in between", {"A", "", "A"}, 2});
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
    for (std::size_t n = 0; n < c.results.size(); ++n) pt->RunAndHandleError(Never());
    EXPECT_EQ(cap->Count(Level::Warning, "Failed to complete periodic task counters"),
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

TEST(PeriodicTask, StartImmediatelyRunsBeforeStartReturns) {
  for (bool immediately : {true, false}) {
    auto task = std::make_shared<FuncTask>([] { return errors::Error{}; });
    StopSignal stop;
    TaskCounter tc;
    Make(task, 1h, nullptr, false, immediately)->Start(stop, tc);
    EXPECT_EQ(task->runs_.load(), immediately ? 1 : 0);
    EXPECT_EQ(tc.Count(), 1);
    stop.Cancel();
    tc.Wait();
    EXPECT_EQ(task->stops_.load(), 1);
  }
}

TEST(PeriodicTask, TicksRunTheTaskUntilStopped) {
  auto task = std::make_shared<FuncTask>([] { return errors::Error{}; });
  StopSignal stop;
  TaskCounter tc;
  Make(task, 5ms)->Start(stop, tc);
  while (task->runs_.load() < 3) std::this_thread::sleep_for(1ms);
  stop.Cancel();
  tc.Wait();
  int after_stop = task->runs_.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(task->runs_.load(), after_stop) << "no run after the stop";
  EXPECT_EQ(task->stops_.load(), 1);
}

TEST(PeriodicTask, SlowRunsNeverOverlapAndMissedTicksDoNotPileUp) {
  // Each run takes three intervals: without the one-kept-tick rule the task
  // would run back to back forever and catch up on every missed tick.
  auto task = std::make_shared<FuncTask>([] {
    std::this_thread::sleep_for(15ms);
    return errors::Error{};
  });
  StopSignal stop;
  TaskCounter tc;
  Make(task, 5ms)->Start(stop, tc);
  std::this_thread::sleep_for(100ms);
  stop.Cancel();
  tc.Wait();
  EXPECT_EQ(task->max_in_flight_.load(), 1);
  EXPECT_LE(task->runs_.load(), 8) << "100 ms of 15 ms runs";
}

TEST(PeriodicTask, DisabledTaskWaitsForTheGateThenLogsAndNeverRuns) {
  auto gate = NewQueue<bool>(0);
  auto task = std::make_shared<FuncTask>([] { return errors::Error{}; });
  auto pt = Make(task, 1ms, gate, /*disabled=*/true, /*immediately=*/true);
  StopSignal stop;
  TaskCounter tc;
  logging::ScopedCapture cap;
  std::atomic<bool> returned{false};
  std::thread starter([&] {
    pt->Start(stop, tc);
    returned = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(returned.load()) << "the gate is still closed";
  ASSERT_EQ(gate->Send(true), QueueStatus::kOk);
  starter.join();
  EXPECT_EQ(cap->Count(Level::Info, "Attempted to start disabled periodic task counters"), 1);
  EXPECT_EQ(task->runs_.load(), 0);
  EXPECT_EQ(tc.Count(), 0);
}

TEST(PeriodicTask, StopWhileAtTheGateEndsTheStarterWithoutRunning) {
  auto gate = NewQueue<bool>(0);
  std::atomic<int> runs{0};
  auto task = std::make_shared<FuncTask>([&] {
    ++runs;
    return errors::Error{};
  });
  auto pt = Make(task, 1ms, gate, /*disabled=*/false, /*immediately=*/true);
  StopSignal stop;
  TaskCounter tc;
  std::thread starter([&] { pt->Start(stop, tc); });
  stop.Cancel();
  starter.join();  // returns by itself: the gate never opened
  EXPECT_EQ(tc.Count(), 0) << "shutdown does not wait for a task that never started";
  gate->Close();  // a gate opening after the stop changes nothing
  tc.Wait();
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(task->stops_.load(), 0);
}

}  // namespace
}  // namespace dpx::async
