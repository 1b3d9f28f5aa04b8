// WatchState: what a descriptor watch shares with the loop that runs its
// callback. Shared by EventLoop and SimulatedDispatcher, which differ only
// in who finds the descriptor ready: asio's reactor, or the test.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace dpx::async::internal {

class WatchState {
 public:
  explicit WatchState(std::function<void()> fn) : fn_(std::move(fn)) {}

  // Runs the callback unless the watch was cancelled; false if it was.
  bool Run() {
    {
      std::lock_guard lock(mu_);
      if (cancelled_) return false;
      running_ = true;
    }
    fn_();
    std::function<void()> dropped;
    {
      std::lock_guard lock(mu_);
      running_ = false;
      // Cancelled from its own callback: what it captured goes now rather
      // than with the last reference to this state.
      if (cancelled_) dropped.swap(fn_);
    }
    done_.notify_all();
    return true;
  }

  // From now on the callback does not start. A run in progress finishes
  // first, unless the caller is on the loop (it is that run, or none runs).
  void Cancel(bool on_loop) {
    std::function<void()> dropped;
    {
      std::unique_lock lock(mu_);
      cancelled_ = true;
      if (!on_loop) done_.wait(lock, [&] { return !running_; });
      if (!running_) dropped.swap(fn_);
    }
  }

  bool Cancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable done_;
  std::function<void()> fn_;
  bool running_ = false;
  bool cancelled_ = false;
};

}  // namespace dpx::async::internal
