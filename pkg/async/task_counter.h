// A counter of running tasks that shutdown waits on (add, done, wait).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace dpx::async {

class TaskCounter {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ <= 0; });
  }
  // True when the count reached zero in time.
  bool WaitFor(std::chrono::nanoseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return count_ <= 0; });
  }
  int Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Starts fn in a task (thread) of its own. When a counter is given, the task
// is added to it before Go returns and leaves it when fn returns.
void Go(std::function<void()> fn, TaskCounter* counter = nullptr);

// Names the calling thread (shown by ps, top and debuggers); at most 15 chars kept.
void SetThreadName(const std::string& name);

}  // namespace dpx::async
