/*
 * Keeps timers in a map sorted by deadline and runs their callbacks when a dispatcher asks for it.
 * The handle given to the caller and the map share each timer's state, whose key is set exactly
 * while the map has an entry for it. One mutex guards the map and the states. It is released while
 * a callback runs, so a callback may enable, disable or destroy timers, its own included.
 */
#include "pkg/async/timer_queue.h"

namespace dpx::async::internal {

struct TimerQueue::State {
  explicit State(std::function<void()> f) : fn(std::move(f)) {}
  std::function<void()> fn;
  // Guarded by the queue's lock.
  std::optional<Key> key;  // set while enabled
  bool running = false;
  bool destroyed = false;
};

// Holds the queue strongly, so the queue outlives the handles of its timers; State has no pointer
// back to it.
class TimerQueue::Handle final : public Timer {
 public:
  Handle(std::shared_ptr<TimerQueue> q, std::shared_ptr<State> s)
      : queue_(std::move(q)), state_(std::move(s)) {}
  ~Handle() override { queue_->Destroy(*state_); }
  void EnableAfter(std::chrono::nanoseconds delay) override { queue_->Enable(state_, delay); }
  void Disable() override { queue_->Disable(*state_); }
  bool Enabled() const override { return queue_->Enabled(*state_); }

 private:
  std::shared_ptr<TimerQueue> queue_;
  std::shared_ptr<State> state_;
};

TimerQueue::TimerQueue(const async::TimeSource& time, std::function<void()> earlier,
                       std::function<bool()> on_loop)
    : time_(time), on_loop_(std::move(on_loop)), earlier_(std::move(earlier)) {}

TimerPtr TimerQueue::Create(std::function<void()> fn) {
  return std::make_unique<Handle>(shared_from_this(), std::make_shared<State>(std::move(fn)));
}

void TimerQueue::Enable(const std::shared_ptr<State>& s, std::chrono::nanoseconds delay) {
  const TimePoint deadline =
      time_.MonotonicTime() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::max(delay, std::chrono::nanoseconds::zero()));
  std::lock_guard lock(mu_);
  if (s->destroyed) return;
  if (s->key) timers_.erase(*s->key);
  // The sequence number keeps keys unique and makes timers with equal deadlines fire in the order
  // of enabling.
  s->key = Key{deadline, next_seq_++};
  auto it = timers_.emplace(*s->key, s).first;
  if (it == timers_.begin() && earlier_ && !shut_down_) earlier_();
}

void TimerQueue::Disable(State& s) {
  std::lock_guard lock(mu_);
  if (s.key) timers_.erase(*s.key);
  s.key.reset();
}

bool TimerQueue::Enabled(const State& s) const {
  std::lock_guard lock(mu_);
  return s.key.has_value();
}

void TimerQueue::Destroy(State& s) {
  std::unique_lock lock(mu_);
  if (s.key) timers_.erase(*s.key);
  s.key.reset();
  // Set before the wait below releases the lock, so an Enable from the running callback cannot put
  // the timer back.
  s.destroyed = true;
  // A callback in progress on the loop finishes before its timer is gone,
  // unless the callback destroys its own timer.
  if (!on_loop_()) done_.wait(lock, [&] { return !s.running; });
}

bool TimerQueue::RunFirstIf(const std::function<bool(const Key&)>& due) {
  std::shared_ptr<State> s;
  {
    std::lock_guard lock(mu_);
    if (shut_down_ || timers_.empty() || !due(timers_.begin()->first)) return false;
    // This reference keeps the function alive while it runs, even if the callback destroys its own
    // timer.
    s = timers_.begin()->second;
    timers_.erase(timers_.begin());
    // Cleared before the run, so the callback finds its timer disabled and can enable it again.
    s->key.reset();
    s->running = true;
  }
  s->fn();
  {
    std::lock_guard lock(mu_);
    s->running = false;
  }
  // Destroyers of different timers wait on this one condition, so all must wake and check their
  // own state.
  done_.notify_all();
  return true;
}

void TimerQueue::RunDue() {
  const TimePoint now = time_.MonotonicTime();
  std::uint64_t limit = 0;
  {
    std::lock_guard lock(mu_);
    // With next_seq_ at 5, a timer enabled by a callback gets 5 and fails `5 < 5`, which ends the
    // loop.
    limit = next_seq_;
  }
  while (RunFirstIf([&](const Key& k) { return k.first <= now && k.second < limit; })) {
  }
}

bool TimerQueue::RunFirst(TimePoint limit) {
  return RunFirstIf([&](const Key& k) { return k.first <= limit; });
}

std::optional<TimerQueue::TimePoint> TimerQueue::FirstDeadline() const {
  std::lock_guard lock(mu_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

std::size_t TimerQueue::EnabledCount() const {
  std::lock_guard lock(mu_);
  return timers_.size();
}

void TimerQueue::Shutdown() {
  std::lock_guard lock(mu_);
  shut_down_ = true;
  earlier_ = nullptr;
  // The loop is gone: nothing runs any more, and a timer that outlives its
  // dispatcher must not ask it about threads.
  on_loop_ = [] { return true; };
}

}  // namespace dpx::async::internal
