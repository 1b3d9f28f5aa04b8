#include "pkg/async/testing/simulated_dispatcher.h"

#include "pkg/async/timer_queue.h"

namespace dpx::async::testing {

SimulatedDispatcher::SimulatedDispatcher()
    : timers_(std::make_shared<internal::TimerQueue>(time_, nullptr,
                                                     [this] { return IsLoopThread(); })) {}

SimulatedDispatcher::SimulatedDispatcher(std::chrono::system_clock::time_point wall)
    : time_(wall), timers_(std::make_shared<internal::TimerQueue>(time_, nullptr, [this] {
        return IsLoopThread();
      })) {}

SimulatedDispatcher::~SimulatedDispatcher() { timers_->Shutdown(); }

void SimulatedDispatcher::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  posted_.push_back(std::move(fn));
}

TimerPtr SimulatedDispatcher::CreateTimer(std::function<void()> fn) {
  return timers_->Create(std::move(fn));
}

void SimulatedDispatcher::RunBlocking(std::function<void()> work, std::function<void()> on_done) {
  {
    std::lock_guard lock(mu_);
    if (hold_) {
      held_.emplace_back(std::move(work), std::move(on_done));
      return;
    }
  }
  work();
  if (on_done) Post(std::move(on_done));
}

bool SimulatedDispatcher::RunPosted() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (posted_.empty()) return false;
    fn = std::move(posted_.front());
    posted_.pop_front();
  }
  fn();
  return true;
}

void SimulatedDispatcher::RunUntilIdle() {
  for (;;) {
    while (RunPosted()) {
    }
    if (!timers_->RunFirst(time_.MonotonicTime())) {
      std::lock_guard lock(mu_);
      if (posted_.empty()) return;
    }
  }
}

void SimulatedDispatcher::Advance(std::chrono::nanoseconds d) {
  const auto target =
      time_.MonotonicTime() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  RunUntilIdle();
  for (;;) {
    auto first = timers_->FirstDeadline();
    if (!first || *first > target) break;
    time_.AdvanceTo(*first);
    RunUntilIdle();
  }
  time_.AdvanceTo(target);
  RunUntilIdle();
}

void SimulatedDispatcher::HoldBlockingWork(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

std::size_t SimulatedDispatcher::ReleaseBlockingWork() {
  std::deque<std::pair<std::function<void()>, std::function<void()>>> held;
  {
    std::lock_guard lock(mu_);
    held.swap(held_);
  }
  for (auto& [work, on_done] : held) {
    work();
    if (on_done) Post(std::move(on_done));
  }
  return held.size();
}

std::size_t SimulatedDispatcher::HeldBlockingWork() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

std::size_t SimulatedDispatcher::EnabledTimers() const { return timers_->EnabledCount(); }

}  // namespace dpx::async::testing
