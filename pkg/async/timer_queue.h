// TimerQueue: the timers of one dispatcher, ordered by deadline. Shared by
// EventLoop and SimulatedDispatcher, which differ only in who decides that
// time has come: asio's steady_timer, or the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/async/dispatcher.h"

namespace dpx::async::internal {

class TimerQueue : public std::enable_shared_from_this<TimerQueue> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `earlier` runs (under the queue's lock, so it must only hand work on)
  // when a timer became the first to fire; `on_loop` says whether the
  // calling thread runs the callbacks.
  TimerQueue(const async::TimeSource& time, std::function<void()> earlier,
             std::function<bool()> on_loop);

  TimerPtr Create(std::function<void()> fn);

  // Runs, in deadline order, the timers due at the current time that were
  // enabled before this call; a timer that re-enables itself for now waits
  // for the next call.
  void RunDue();
  // Runs the first timer if its deadline is at most `limit`; true if it did.
  bool RunFirst(TimePoint limit);
  std::optional<TimePoint> FirstDeadline() const;
  std::size_t EnabledCount() const;
  // From now on no timer runs and `earlier` is not called.
  void Shutdown();

 private:
  struct State;
  class Handle;
  using Key = std::pair<TimePoint, std::uint64_t>;  // deadline, order of enabling

  void Enable(const std::shared_ptr<State>& s, std::chrono::nanoseconds delay);
  void Disable(State& s);
  void Destroy(State& s);
  bool Enabled(const State& s) const;
  // Pops and runs the first timer when `due` says so.
  bool RunFirstIf(const std::function<bool(const Key&)>& due);

  const async::TimeSource& time_;
  std::function<bool()> on_loop_;
  mutable std::mutex mu_;
  std::condition_variable done_;  // a callback has returned
  std::function<void()> earlier_;
  std::map<Key, std::shared_ptr<State>> timers_;
  std::uint64_t next_seq_ = 0;
  bool shut_down_ = false;
};

}  // namespace dpx::async::internal
