// PeriodicTask runs a unit of work at a fixed interval: each tick is a timer
// on the control loop, each run goes to the dispatcher's workers. It can
// wait for a start gate to open and run once right away, and it logs a
// failure that keeps repeating only now and then.
//
//   auto counters = async::NewPeriodicTask({.name = "counters", .task = task,
//                                           .interval = 60s, .gated = true,
//                                           .start_immediately = true});
//   (*counters)->Start(dispatcher, stop, tasks);  // returns at once
//   ...
//   (*counters)->OpenGate();  // from anywhere, once the vargroup exists
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/error.h"
#include "pkg/errors/result.h"

namespace dpx::async {

// The unit of work of a periodic task.
class Task {
 public:
  virtual ~Task() = default;
  // One run, on a worker; the stop signal lets a long run end early.
  virtual errors::Error Run(const StopSignal& stop) = 0;
  // Called once, on the loop, when a task that ran its ticks ends.
  virtual void Stop() = 0;
};

// Consecutive repetitions of one error that are not logged.
inline constexpr int kDefaultMaxLogLines = 60;

extern const errors::Error ErrInvalidInterval;

struct PeriodicTaskOptions {
  std::string name{};
  std::shared_ptr<Task> task{};
  std::chrono::nanoseconds interval{};
  // Ticks begin only once OpenGate has been called.
  bool gated = false;
  // Never runs: logs "Attempted to start disabled periodic task NAME" when
  // it would begin.
  bool disabled = false;
  // Runs once when it begins, and then at each tick.
  bool start_immediately = false;
  // A tick that comes while a run is in progress is dropped too, instead of
  // being kept for a run right after: the next run waits for the next tick
  // on the grid (for work that sends the latest state, where a late run
  // right after a slow one would only repeat it).
  bool drop_missed_ticks = false;
  int max_log_lines = kDefaultMaxLogLines;
};

class PeriodicTask : public std::enable_shared_from_this<PeriodicTask> {
 public:
  // Counts the task in `counter` until it has ended: on the stop signal,
  // after the run in progress. Ticks come every interval from the moment
  // it begins (at once, or when the gate opens), on that grid: a tick that
  // comes while a run is in progress is kept, one at most (none with
  // drop_missed_ticks), and starts the next run as soon as that one ends;
  // further ticks are dropped, so runs never overlap and never pile up. A
  // task whose gate has not opened when the stop comes never runs. Call
  // once.
  void Start(Dispatcher& dispatcher, const StopSignal& stop, TaskCounter& counter);

  // Opens the start gate; any thread, any time, more than once.
  void OpenGate();

  // One run with the error throttling; exposed for tests and for callers
  // that drive the task themselves.
  void RunAndHandleError(const StopSignal& stop);

  const std::string& Name() const { return options_.name; }
  std::chrono::nanoseconds Interval() const { return options_.interval; }
  bool Disabled() const { return options_.disabled; }

 private:
  friend errors::Result<std::shared_ptr<PeriodicTask>> NewPeriodicTask(PeriodicTaskOptions);
  explicit PeriodicTask(PeriodicTaskOptions options) : options_(std::move(options)) {}

  // On the loop.
  void MaybeBegin();
  void Tick();
  void LaunchRun();
  void RunDone();
  void Stopped();
  void Finish();

  const PeriodicTaskOptions options_;
  std::atomic<Dispatcher*> dispatcher_{nullptr};
  std::atomic<bool> gate_open_{false};
  StopSignal stop_;
  TaskCounter* counter_ = nullptr;
  std::optional<OnStop> on_stop_;
  // From Start until the task has ended, it keeps itself alive, as a
  // thread would.
  std::shared_ptr<PeriodicTask> self_;

  // Touched on the loop only.
  TimerPtr timer_;
  std::chrono::steady_clock::time_point grid_start_{};
  bool started_ = false;
  bool begun_ = false;
  bool running_ = false;
  bool tick_kept_ = false;
  bool stopping_ = false;
  bool finished_ = false;

  // Runs happen one at a time (the next starts on the loop after the
  // previous reported back), so these need no lock.
  errors::Error previous_error_;
  int log_counter_ = 0;
};

// A zero or negative interval is refused with ErrInvalidInterval, because
// no ticker can run at it.
errors::Result<std::shared_ptr<PeriodicTask>> NewPeriodicTask(PeriodicTaskOptions options);

}  // namespace dpx::async
