#include "pkg/async/event_loop.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <fmt/format.h>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pkg/async/task_counter.h"
#include "pkg/async/timer_queue.h"

namespace dpx::async {

struct EventLoop::Impl {
  Impl()
      : timers(std::make_shared<internal::TimerQueue>(
            RealTimeSource(),
            // A new first deadline: the loop sets its one asio timer anew.
            [this] { asio::post(io, [this] { Arm(); }); }, [this] { return IsLoopThread(); })) {}

  bool IsLoopThread() const { return std::this_thread::get_id() == loop_id.load(); }

  // On the loop: the asio timer waits for the first deadline.
  void Arm() {
    auto first = timers->FirstDeadline();
    if (!first) {
      wake.cancel();
      return;
    }
    wake.expires_at(*first);
    wake.async_wait([this](const std::error_code& ec) {
      if (ec) return;  // set anew or cancelled
      timers->RunDue();
      Arm();
    });
  }

  void Work() {
    for (;;) {
      std::pair<std::function<void()>, std::function<void()>> job;
      {
        std::unique_lock lock(pool_mu);
        pool_cv.wait(lock, [&] { return pool_stopping || !jobs.empty(); });
        if (pool_stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job.first();
      if (job.second) Post(std::move(job.second));
    }
  }

  void Post(std::function<void()> fn) {
    if (stopped.load()) return;
    // Work queued when the stop comes is dropped, not run.
    asio::post(io, [this, fn = std::move(fn)] {
      if (!stopped.load()) fn();
    });
  }

  asio::io_context io{1};
  asio::steady_timer wake{io};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{
      asio::make_work_guard(io)};
  std::shared_ptr<internal::TimerQueue> timers;
  std::atomic<std::thread::id> loop_id{};
  std::atomic<bool> stopped{false};
  std::thread loop;

  std::mutex pool_mu;
  std::condition_variable pool_cv;
  // Bounded by its callers: each periodic or delayed job has at most one
  // run in flight.
  std::deque<std::pair<std::function<void()>, std::function<void()>>> jobs;
  bool pool_stopping = false;
  std::vector<std::thread> workers;
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  Impl* impl = impl_.get();
  std::mutex started_mu;
  std::condition_variable started_cv;
  bool started = false;
  impl->loop = std::thread([&, impl] {
    SetThreadName("control-loop");
    impl->loop_id = std::this_thread::get_id();
    {
      // Notified under the lock: the constructor's cv lives on its stack and
      // is gone as soon as it sees `started`.
      std::lock_guard lock(started_mu);
      started = true;
      started_cv.notify_one();
    }
    impl->io.run();
  });
  {
    std::unique_lock lock(started_mu);
    started_cv.wait(lock, [&] { return started; });
  }
  for (int i = 1; i <= kWorkers; ++i) {
    impl->workers.emplace_back([impl, i] {
      SetThreadName(fmt::format("work-{}", i));
      impl->Work();
    });
  }
}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Stop() {
  Impl& impl = *impl_;
  if (!impl.loop.joinable()) return;
  // The workers first: what they run may still report back to the loop.
  {
    std::lock_guard lock(impl.pool_mu);
    impl.pool_stopping = true;
    impl.jobs.clear();
  }
  impl.pool_cv.notify_all();
  for (auto& w : impl.workers) w.join();
  impl.workers.clear();
  impl.stopped = true;
  impl.timers->Shutdown();
  impl.guard.reset();
  impl.io.stop();
  impl.loop.join();
}

void EventLoop::Post(std::function<void()> fn) { impl_->Post(std::move(fn)); }

TimerPtr EventLoop::CreateTimer(std::function<void()> fn) {
  return impl_->timers->Create(std::move(fn));
}

void EventLoop::RunBlocking(std::function<void()> work, std::function<void()> on_done) {
  Impl& impl = *impl_;
  {
    std::lock_guard lock(impl.pool_mu);
    if (impl.pool_stopping) return;
    impl.jobs.emplace_back(std::move(work), std::move(on_done));
  }
  impl.pool_cv.notify_one();
}

const async::TimeSource& EventLoop::TimeSource() const { return RealTimeSource(); }

bool EventLoop::IsLoopThread() const { return impl_->IsLoopThread(); }

}  // namespace dpx::async
