// Dispatcher: the control loop. Everything periodic or delayed in the
// service is a timer on this one loop instead of a thread of its own; work
// that may block (an HTTP call to VT or SDiag, a probe that waits) goes to
// a small pool of workers and reports back on the loop.
//
//   auto timer = dispatcher.CreateTimer([&] {
//     Publish();                 // runs on the loop: short, never blocks
//     timer->EnableAfter(5s);    // again in 5 s
//   });
//   timer->EnableAfter(5s);
//   dispatcher.RunBlocking([&] { result = client.Get(); },  // on a worker
//                          [&] { Use(result); });           // then on the loop
//   timer.reset();               // destruction cancels
//   auto watch = dispatcher.WatchReadable(listener, [&] { AcceptAll(); });
//
// Callbacks run one at a time, in deadline order, on the loop's thread.
// Post, CreateTimer, RunBlocking, the watches and a timer's methods may be
// called from any thread. The real loop is async::EventLoop; tests drive
// async::testing::SimulatedDispatcher, whose time moves only when they say.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "pkg/async/time_source.h"

namespace dpx::async {

// A callback that runs once on the loop when its time has come. Enabling
// an enabled timer moves its deadline; destroying it cancels it, and once
// the destructor has returned the callback is neither running (unless the
// destructor was called from the callback itself) nor will it run.
class Timer {
 public:
  virtual ~Timer() = default;
  // Runs the callback `delay` from now (at once, on the loop, when zero or
  // negative), replacing an earlier deadline.
  virtual void EnableAfter(std::chrono::nanoseconds delay) = 0;
  virtual void Disable() = 0;
  // True while a deadline is set and the callback has not started for it.
  virtual bool Enabled() const = 0;
};
using TimerPtr = std::unique_ptr<Timer>;

// A callback that runs on the loop whenever a file descriptor is ready, and
// again after each return while it stays ready, until the watch is
// destroyed. Destroying it cancels it as destroying a timer does: once the
// destructor has returned the callback is neither running (unless the
// destructor was called from the callback itself) nor will it run.
class FdWatch {
 public:
  virtual ~FdWatch() = default;
};
using FdWatchPtr = std::unique_ptr<FdWatch>;

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;

  // Runs fn on the loop soon, after the work posted before it. Once the loop
  // has stopped fn is dropped.
  virtual void Post(std::function<void()> fn) = 0;

  // A timer that runs fn on the loop; created disabled.
  virtual TimerPtr CreateTimer(std::function<void()> fn) = 0;

  // Runs `work` on a worker of the bounded pool, then `on_done` on the loop.
  // Work waits for a free worker; once the loop is stopping, work that has
  // not started is dropped with its on_done.
  virtual void RunBlocking(std::function<void()> work, std::function<void()> on_done) = 0;

  // As RunBlocking, for short work that waits for no peer (the outbox's
  // disk, the jobs that put into it): it has a worker of its own, so that a
  // silent peer holding the other workers cannot delay it. Work that may
  // wait for a peer never goes here.
  virtual void RunLocal(std::function<void()> work, std::function<void()> on_done) {
    RunBlocking(std::move(work), std::move(on_done));
  }

  // Runs fn on the loop whenever fd is readable (a listening socket has a
  // connection waiting; a connected one has data, its end or an error). The
  // descriptor stays the caller's: the watch never closes it, and it must
  // stay open until the watch is destroyed. fn must not block, and should
  // consume what made fd ready: it runs again as long as fd stays readable.
  // A descriptor that cannot be watched (not open) is logged once and its
  // callback never runs.
  virtual FdWatchPtr WatchReadable(int fd, std::function<void()> fn) = 0;
  // The same when fd has room for writing (or an error).
  virtual FdWatchPtr WatchWritable(int fd, std::function<void()> fn) = 0;

  // The time the loop's timers follow.
  virtual const async::TimeSource& TimeSource() const = 0;

  // True on the thread that runs the loop's callbacks.
  virtual bool IsLoopThread() const = 0;
};

}  // namespace dpx::async
