// EventLoop: the service's Dispatcher. One thread, "control-loop", runs the
// timers and posted work; a pool of two threads, "work-1" and "work-2",
// runs what RunBlocking hands it, and one more, "work-local", what RunLocal
// does. Built on standalone asio (io_context, steady_timer, post,
// posix::stream_descriptor for the watches), kept out of this header so that
// only event_loop.cpp compiles it.
//
//   async::EventLoop loop;   // the threads start here
//   ... components take `async::Dispatcher&` ...
//   loop.Stop();             // after every component that uses it stopped
//
// Timers and watches must not outlive the loop that created them.
#pragma once

#include <memory>

#include "pkg/async/dispatcher.h"

namespace dpx::async {

class EventLoop final : public Dispatcher {
 public:
  static constexpr int kWorkers = 2;

  // Starts the loop thread and the workers; timers follow RealTimeSource().
  EventLoop();
  // Stops, if Stop has not been called.
  ~EventLoop() override;
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Lets the callback and the blocking work in progress finish, drops what
  // has not started, and joins every thread. No timer fires and no posted
  // work runs after Stop returns. Idempotent; not from the loop or a worker.
  void Stop();

  void Post(std::function<void()> fn) override;
  TimerPtr CreateTimer(std::function<void()> fn) override;
  void RunBlocking(std::function<void()> work, std::function<void()> on_done) override;
  void RunLocal(std::function<void()> work, std::function<void()> on_done) override;
  FdWatchPtr WatchReadable(int fd, std::function<void()> fn) override;
  FdWatchPtr WatchWritable(int fd, std::function<void()> fn) override;
  const async::TimeSource& TimeSource() const override;
  bool IsLoopThread() const override;

 private:
  FdWatchPtr Watch(int fd, bool write, std::function<void()> fn);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dpx::async
