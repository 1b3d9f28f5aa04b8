// Stop signals: a cancellable flag that tasks watch to end early.
//
// A StopSignal is a cheap handle; copies share one state. A derived signal
// stops when its parent stops (or when it is cancelled itself), never the
// other way round. Waiting on a signal blocks without polling.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace dpx::async {

class StopSignal {
 public:
  // A new signal that stops only when cancelled.
  StopSignal();

  // A child that stops with this signal or when cancelled itself.
  StopSignal Derive() const;

  void Cancel() const;
  bool IsStopped() const;

  // Blocks until the signal stops.
  void Wait() const;
  // Blocks until the signal stops or the time has passed; true when stopped.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

  // The token for std::condition_variable_any waits and std::stop_callback.
  std::stop_token Token() const;

 private:
  struct State;
  explicit StopSignal(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

// Runs a function once when the signal stops (at once if it already has),
// until this object is destroyed.
class OnStop {
 public:
  OnStop(const StopSignal& signal, std::function<void()> fn);
  OnStop(const OnStop&) = delete;
  OnStop& operator=(const OnStop&) = delete;

 private:
  struct Call {
    std::function<void()> fn;
    void operator()() { fn(); }
  };
  std::stop_callback<Call> cb_;
};

// A stop signal that never fires, for callers that have none.
const StopSignal& Never();

}  // namespace dpx::async
