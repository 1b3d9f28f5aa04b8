/*
 * Runs an event loop by hand over simulated time: posted functions, timers and descriptor
 * callbacks run only when a test calls RunUntilIdle or Advance. RunUntilIdle drains posted work
 * first, then takes due timers, then polls descriptors, and starts over after anything ran.
 * Advance moves the clock from one timer deadline to the next and calls RunUntilIdle at each stop.
 * The lock mu_ covers the queues, the watch list and the hold flags, and is released before a
 * callback or piece of work runs, so these can call back into the dispatcher.
 */
#include "pkg/async/testing/simulated_dispatcher.h"

#include <poll.h>

#include <algorithm>

#include "pkg/async/timer_queue.h"
#include "pkg/async/watch_state.h"
#include "pkg/logging/logger.h"

namespace dpx::async::testing {

struct SimulatedDispatcher::Watched {
  Watched(int descriptor, short ev, std::function<void()> fn)
      : fd(descriptor), events(ev), callback(std::move(fn)) {}
  const int fd;
  const short events;
  bool unwatchable = false;  // guarded by the dispatcher's lock
  internal::WatchState callback;
};

class SimulatedDispatcher::WatchHandle final : public FdWatch {
 public:
  WatchHandle(SimulatedDispatcher& d, std::shared_ptr<Watched> w) : d_(d), w_(std::move(w)) {}
  ~WatchHandle() override {
    // Erasing the entry is not enough: RunReadyWatches may hold its own copy of the pointer, and
    // the cancel is what its later Run call meets.
    w_->callback.Cancel(d_.IsLoopThread());
    std::lock_guard lock(d_.mu_);
    std::erase(d_.watches_, w_);
  }

 private:
  SimulatedDispatcher& d_;
  std::shared_ptr<Watched> w_;
};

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
      // RunLocal adds to this same queue, so a release runs both kinds in the order they arrived.
      held_.emplace_back(std::move(work), std::move(on_done));
      return;
    }
  }
  work();
  // Posted rather than called, so on_done does not run inside the caller's RunBlocking but on a
  // later pass of the loop.
  if (on_done) Post(std::move(on_done));
}

void SimulatedDispatcher::RunLocal(std::function<void()> work, std::function<void()> on_done) {
  {
    std::lock_guard lock(mu_);
    if (hold_local_) {
      held_.emplace_back(std::move(work), std::move(on_done));
      return;
    }
  }
  work();
  if (on_done) Post(std::move(on_done));
}

FdWatchPtr SimulatedDispatcher::WatchReadable(int fd, std::function<void()> fn) {
  return Watch(fd, POLLIN, std::move(fn));
}

FdWatchPtr SimulatedDispatcher::WatchWritable(int fd, std::function<void()> fn) {
  return Watch(fd, POLLOUT, std::move(fn));
}

FdWatchPtr SimulatedDispatcher::Watch(int fd, short events, std::function<void()> fn) {
  auto w = std::make_shared<Watched>(fd, events, std::move(fn));
  {
    std::lock_guard lock(mu_);
    watches_.push_back(w);
  }
  return std::make_unique<WatchHandle>(*this, std::move(w));
}

bool SimulatedDispatcher::RunReadyWatches() {
  // A snapshot taken under the lock; entry i here matches fds[i], and the shared pointers keep
  // each entry alive if a callback destroys its handle.
  std::vector<std::shared_ptr<Watched>> watched;
  std::vector<pollfd> fds;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : watches_) {
      if (w->unwatchable) continue;
      watched.push_back(w);
      fds.push_back({w->fd, w->events, 0});
    }
  }
  if (fds.empty() || ::poll(fds.data(), fds.size(), 0) <= 0) return false;
  bool ran = false;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].revents & POLLNVAL) {
      {
        std::lock_guard lock(mu_);
        // Left out of later polls, which would otherwise report the same descriptor and log the
        // warning on every pass.
        watched[i]->unwatchable = true;
      }
      logging::Warning(
          "cannot watch file descriptor",
          {{"fd", static_cast<std::int64_t>(watched[i]->fd)}, {"error", "not an open descriptor"}});
      continue;
    }
    // A callback before this one may have cancelled it.
    ran = watched[i]->callback.Run() || ran;
  }
  return ran;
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
    // One call, then back to the top, so work posted by a timer runs before the next timer does.
    if (timers_->RunFirst(time_.MonotonicTime())) continue;
    {
      std::lock_guard lock(mu_);
      // Another thread may have posted since the drain above; that work goes ahead of the
      // descriptors.
      if (!posted_.empty()) continue;
    }
    if (!RunReadyWatches()) return;
  }
}

void SimulatedDispatcher::Advance(std::chrono::nanoseconds d) {
  const auto target =
      time_.MonotonicTime() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  // Work already waiting runs before the clock moves, so timers it arms count from the starting
  // time.
  RunUntilIdle();
  for (;;) {
    auto first = timers_->FirstDeadline();
    // A deadline equal to the target still runs. With a timer that re-arms itself for 2 s, first
    // due at 2 s, Advance(5s) from 0 stops at 2 s and 4 s, sees 6 s, and finishes at 5 s.
    if (!first || *first > target) break;
    time_.AdvanceTo(*first);
    RunUntilIdle();
  }
  time_.AdvanceTo(target);
  RunUntilIdle();
}

void SimulatedDispatcher::HoldBlockingWork(bool hold) {
  std::lock_guard lock(mu_);
  // Changing the flags does not touch work already held; that waits for ReleaseBlockingWork.
  hold_ = hold;
  hold_local_ = hold;
}

void SimulatedDispatcher::HoldPeerWork(bool hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
  hold_local_ = false;
}

std::size_t SimulatedDispatcher::ReleaseBlockingWork() {
  std::deque<std::pair<std::function<void()>, std::function<void()>>> held;
  {
    std::lock_guard lock(mu_);
    // The flags stay as they are, so work that calls RunBlocking while the hold is on lands in the
    // emptied held_ and waits for the next release, outside this batch and its count.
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
