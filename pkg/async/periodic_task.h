// PeriodicTask runs a unit of work at a fixed interval in a task of its own,
// optionally only after a start gate has opened and optionally once right
// away, and logs a failure that keeps repeating only now and then.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/async/queue.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/error.h"
#include "pkg/errors/result.h"

namespace dpx::async {

// The unit of work of a periodic task.
class Task {
 public:
  virtual ~Task() = default;
  // One run; the stop signal lets a long run end early.
  virtual errors::Error Run(const StopSignal& stop) = 0;
  // Called once when the periodic task ends.
  virtual void Stop() = 0;
};

// Consecutive repetitions of one error that are not logged.
inline constexpr int DefaultMaxLogLines = 60;

extern const errors::Error ErrInvalidInterval;

class PeriodicTask : public std::enable_shared_from_this<PeriodicTask> {
 public:
  // Blocks while the start gate is closed (the stop signal does not end this
  // wait: a task whose gate never opens is simply never started), then starts
  // the periodic loop in a task of its own, counted in `counter`, and returns.
  void Start(const StopSignal& stop, TaskCounter& counter);

  // One run with the error throttling; exposed for tests and for callers
  // that drive the task themselves.
  void RunAndHandleError(const StopSignal& stop);

  const std::string& Name() const { return name_; }
  std::chrono::nanoseconds Interval() const { return interval_; }
  bool Disabled() const { return disabled_; }

 private:
  friend errors::Result<std::shared_ptr<PeriodicTask>> NewPeriodicTask(std::string,
                                                                       std::shared_ptr<Task>,
                                                                       std::chrono::nanoseconds,
                                                                       QueuePtr<bool>, bool, bool,
                                                                       int);
  PeriodicTask() = default;
  void Loop(const StopSignal& stop, std::chrono::steady_clock::time_point start,
            TaskCounter& counter);

  std::string name_;
  std::shared_ptr<Task> task_;
  std::chrono::nanoseconds interval_{};
  QueuePtr<bool> pre_setup_done_;  // the start gate; null means none
  bool disabled_ = false;
  bool start_immediately_ = false;
  // Runs happen in one task at a time (the start-immediately run in the task
  // that called Start, the rest in the loop task), so these need no lock.
  errors::Error previous_error_;
  int log_counter_ = 0;
  int max_log_lines_ = DefaultMaxLogLines;
};

// Fills a periodic task; a zero or negative interval is refused with
// ErrInvalidInterval, because no ticker can run at it.
errors::Result<std::shared_ptr<PeriodicTask>> NewPeriodicTask(
    std::string name, std::shared_ptr<Task> task, std::chrono::nanoseconds interval,
    QueuePtr<bool> pre_setup_done, bool disabled, bool start_immediately, int max_log_lines);

}  // namespace dpx::async
