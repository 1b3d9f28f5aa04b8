#include "pkg/async/event_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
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
#include "pkg/async/watch_state.h"
#include "pkg/logging/logger.h"

namespace dpx::async {
namespace {

// A descriptor watched on the loop. asio's reactor reports readiness by edge,
// so each wait starts with a poll of its own: a descriptor that is ready
// already (its callback left something, or it was ready before the watch)
// runs the callback at once instead of waiting for an edge that has passed.
// Every use of the asio descriptor holds `mu`; it is waited on only from the
// loop, and released (never closed) by the handle's destruction.
struct Watched {
  Watched(asio::io_context& context, const std::atomic<bool>& loop_stopped, int descriptor,
          bool for_write, std::function<void()> fn)
      : io(context),
        stopped(loop_stopped),
        sd(context),
        fd(descriptor),
        write(for_write),
        callback(std::move(fn)) {}

  asio::io_context& io;
  const std::atomic<bool>& stopped;
  std::mutex mu;
  asio::posix::stream_descriptor sd;
  const int fd;
  const bool write;
  int flags = -1;  // the descriptor's own, before asio made it non-blocking
  bool released = false;
  internal::WatchState callback;
};

void Unwatchable(const Watched& w, const std::string& error) {
  logging::Warning("cannot watch file descriptor",
                   {{"fd", static_cast<std::int64_t>(w.fd)}, {"error", error}});
}

void Arm(const std::shared_ptr<Watched>& w);

// On the loop.
void Fire(const std::shared_ptr<Watched>& w) {
  if (w->stopped.load() || !w->callback.Run()) return;
  std::lock_guard lock(w->mu);
  Arm(w);
}

// On the loop, holding w->mu: true if the descriptor is ready now.
bool Ready(const Watched& w) {
  pollfd p{w.fd, static_cast<short>(w.write ? POLLOUT : POLLIN), 0};
  // A descriptor closed under the watch (POLLNVAL) is never ready.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLNVAL) == 0;
}

// On the loop, holding w->mu: the callback runs soon if the descriptor is
// ready, else once asio reports it ready. The reactor may report an edge
// that an earlier run already consumed; such a report waits anew.
void Arm(const std::shared_ptr<Watched>& w) {
  if (w->released || w->callback.Cancelled()) return;
  if (Ready(*w)) {
    asio::post(w->io, [w] { Fire(w); });
    return;
  }
  w->sd.async_wait(
      w->write ? asio::posix::descriptor_base::wait_write : asio::posix::descriptor_base::wait_read,
      [w](const std::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        std::unique_lock lock(w->mu);
        if (ec) {
          Unwatchable(*w, ec.message());
          return;
        }
        if (!Ready(*w)) {
          Arm(w);
          return;
        }
        lock.unlock();
        Fire(w);
      });
}

// On the loop: the first wait.
void Start(const std::shared_ptr<Watched>& w) {
  std::lock_guard lock(w->mu);
  if (w->released) return;
  w->flags = ::fcntl(w->fd, F_GETFL);
  if (w->flags < 0) {
    Unwatchable(*w, "not an open descriptor");
    return;
  }
  std::error_code ec;
  w->sd.assign(w->fd, ec);
  if (ec) {
    Unwatchable(*w, ec.message());
    return;
  }
  Arm(w);
}

class WatchHandle final : public FdWatch {
 public:
  WatchHandle(std::shared_ptr<Watched> w, std::function<bool()> on_loop)
      : w_(std::move(w)), on_loop_(std::move(on_loop)) {}
  ~WatchHandle() override {
    w_->callback.Cancel(on_loop_());
    std::lock_guard lock(w_->mu);
    w_->released = true;
    if (!w_->sd.is_open()) return;
    // A wait in progress ends as aborted; the descriptor stays open.
    w_->sd.release();
    if (w_->flags >= 0 && (w_->flags & O_NONBLOCK) == 0) {
      int now = ::fcntl(w_->fd, F_GETFL);
      if (now >= 0) ::fcntl(w_->fd, F_SETFL, now & ~O_NONBLOCK);
    }
  }

 private:
  std::shared_ptr<Watched> w_;
  std::function<bool()> on_loop_;
};

}  // namespace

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

  // A lane of workers with its own queue.
  struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    // Bounded by its callers: each periodic or delayed job has at most one
    // run in flight, each queue-fed job at most one.
    std::deque<std::pair<std::function<void()>, std::function<void()>>> jobs;
    bool stopping = false;
    std::vector<std::thread> threads;
  };
  void Work(Pool& pool) {
    for (;;) {
      std::pair<std::function<void()>, std::function<void()>> job;
      {
        std::unique_lock lock(pool.mu);
        pool.cv.wait(lock, [&] { return pool.stopping || !pool.jobs.empty(); });
        if (pool.stopping) return;
        job = std::move(pool.jobs.front());
        pool.jobs.pop_front();
      }
      job.first();
      if (job.second) Post(std::move(job.second));
    }
  }
  void Enqueue(Pool& pool, std::function<void()> work, std::function<void()> on_done) {
    {
      std::lock_guard lock(pool.mu);
      if (pool.stopping) return;
      pool.jobs.emplace_back(std::move(work), std::move(on_done));
    }
    pool.cv.notify_one();
  }
  void StopPool(Pool& pool) {
    {
      std::lock_guard lock(pool.mu);
      pool.stopping = true;
      pool.jobs.clear();
    }
    pool.cv.notify_all();
    for (auto& t : pool.threads) t.join();
    pool.threads.clear();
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

  Pool peer;   // "work-1", "work-2": what may wait for a peer
  Pool local;  // "work-local": short work that waits for no peer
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
    impl->peer.threads.emplace_back([impl, i] {
      SetThreadName(fmt::format("work-{}", i));
      impl->Work(impl->peer);
    });
  }
  impl->local.threads.emplace_back([impl] {
    SetThreadName("work-local");
    impl->Work(impl->local);
  });
}

EventLoop::~EventLoop() { Stop(); }

void EventLoop::Stop() {
  Impl& impl = *impl_;
  if (!impl.loop.joinable()) return;
  // The workers first: what they run may still report back to the loop.
  impl.StopPool(impl.peer);
  impl.StopPool(impl.local);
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
  impl_->Enqueue(impl_->peer, std::move(work), std::move(on_done));
}

void EventLoop::RunLocal(std::function<void()> work, std::function<void()> on_done) {
  impl_->Enqueue(impl_->local, std::move(work), std::move(on_done));
}

FdWatchPtr EventLoop::WatchReadable(int fd, std::function<void()> fn) {
  return Watch(fd, false, std::move(fn));
}

FdWatchPtr EventLoop::WatchWritable(int fd, std::function<void()> fn) {
  return Watch(fd, true, std::move(fn));
}

FdWatchPtr EventLoop::Watch(int fd, bool write, std::function<void()> fn) {
  Impl* impl = impl_.get();
  auto w = std::make_shared<Watched>(impl->io, impl->stopped, fd, write, std::move(fn));
  impl->Post([w] { Start(w); });
  return std::make_unique<WatchHandle>(std::move(w), [impl] { return impl->IsLoopThread(); });
}

const async::TimeSource& EventLoop::TimeSource() const { return RealTimeSource(); }

bool EventLoop::IsLoopThread() const { return impl_->IsLoopThread(); }

}  // namespace dpx::async
