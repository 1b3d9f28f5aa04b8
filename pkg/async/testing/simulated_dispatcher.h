// SimulatedDispatcher: a Dispatcher for tests of timing logic. Nothing runs
// by itself: Advance moves simulated time and runs, on the test's thread,
// every timer that falls due on the way (in deadline order, each at its own
// deadline) and the work posted meanwhile; RunUntilIdle runs what is due
// now, and the callbacks of watched descriptors that a zero-time poll finds
// ready (until none is: a callback that leaves its descriptor ready keeps it
// running). Blocking work runs inline, or is held until the test releases it, to
// play a call that takes longer than the interval that started it.
//
//   async::testing::SimulatedDispatcher dispatcher;
//   PeriodicThing thing(dispatcher);  // arms a 5 s timer
//   dispatcher.Advance(5s);           // the timer's callback ran
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/async/dispatcher.h"
#include "pkg/async/testing/simulated_time_source.h"

namespace dpx::async::internal {
class TimerQueue;
class WatchState;
}  // namespace dpx::async::internal

namespace dpx::async::testing {

class SimulatedDispatcher final : public Dispatcher {
 public:
  // The wall clock starts at `wall` (SimulatedTimeSource's default if none).
  SimulatedDispatcher();
  explicit SimulatedDispatcher(std::chrono::system_clock::time_point wall);
  ~SimulatedDispatcher() override;

  void Post(std::function<void()> fn) override;
  TimerPtr CreateTimer(std::function<void()> fn) override;
  void RunBlocking(std::function<void()> work, std::function<void()> on_done) override;
  void RunLocal(std::function<void()> work, std::function<void()> on_done) override;
  FdWatchPtr WatchReadable(int fd, std::function<void()> fn) override;
  FdWatchPtr WatchWritable(int fd, std::function<void()> fn) override;
  const async::TimeSource& TimeSource() const override { return time_; }
  // The thread that created the dispatcher drives it.
  bool IsLoopThread() const override { return std::this_thread::get_id() == owner_; }

  // Moves time forward by `d`, running what falls due on the way.
  void Advance(std::chrono::nanoseconds d);
  // Runs posted work, the timers due now and the callbacks of ready
  // descriptors until nothing is left to run.
  void RunUntilIdle();

  // While held, RunBlocking and RunLocal queue their work instead of
  // running it.
  void HoldBlockingWork(bool hold);
  // While held, RunBlocking queues its work and RunLocal runs its own, as
  // when peers hold the workers.
  void HoldPeerWork(bool hold);
  // Runs the held work in order (each on_done is posted); how many ran.
  std::size_t ReleaseBlockingWork();
  std::size_t HeldBlockingWork() const;

  std::size_t EnabledTimers() const;
  SimulatedTimeSource& Time() { return time_; }

 private:
  struct Watched;
  class WatchHandle;

  bool RunPosted();
  FdWatchPtr Watch(int fd, short events, std::function<void()> fn);
  // Runs the callbacks of the descriptors ready now; false if none ran.
  bool RunReadyWatches();

  SimulatedTimeSource time_;
  std::thread::id owner_ = std::this_thread::get_id();
  std::shared_ptr<internal::TimerQueue> timers_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> posted_;
  bool hold_ = false;
  bool hold_local_ = false;
  std::deque<std::pair<std::function<void()>, std::function<void()>>> held_;
  std::vector<std::shared_ptr<Watched>> watches_;
};

}  // namespace dpx::async::testing
