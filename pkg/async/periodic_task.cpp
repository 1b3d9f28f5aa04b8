#include "pkg/async/periodic_task.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pkg/logging/logger.h"

namespace dpx::async {

const errors::Error ErrInvalidInterval = errors::New("periodic task interval must be positive");

errors::Result<std::shared_ptr<PeriodicTask>> NewPeriodicTask(
    std::string name, std::shared_ptr<Task> task, std::chrono::nanoseconds interval,
    QueuePtr<bool> pre_setup_done, bool disabled, bool start_immediately, int max_log_lines) {
  if (interval <= std::chrono::nanoseconds::zero()) {
    return errors::Annotate(fmt::format("periodic task {} with interval {}", name, interval),
                            ErrInvalidInterval);
  }
  auto t = std::shared_ptr<PeriodicTask>(new PeriodicTask());
  t->name_ = std::move(name);
  t->task_ = std::move(task);
  t->interval_ = interval;
  t->pre_setup_done_ = std::move(pre_setup_done);
  t->disabled_ = disabled;
  t->start_immediately_ = start_immediately;
  t->max_log_lines_ = max_log_lines;
  return t;
}

void PeriodicTask::Start(const StopSignal& stop, TaskCounter& counter) {
  if (pre_setup_done_) {
    // Any element, or the gate's closing, opens it. A stop while waiting
    // ends the wait without running anything, so that shutdown never waits
    // for a gate that did not open.
    auto [value, status] = pre_setup_done_->Receive(stop);
    if (status == QueueStatus::kStopped || stop.IsStopped()) return;
  }
  if (disabled_) {
    logging::Info("Attempted to start disabled periodic task " + name_);
    return;
  }
  // The ticker's first tick comes one interval after this moment, also when
  // a start-immediately run takes a while.
  auto start = std::chrono::steady_clock::now();
  if (start_immediately_) RunAndHandleError(stop);
  auto self = shared_from_this();
  Go([self, stop, start, &counter] { self->Loop(stop, start, counter); }, &counter);
}

void PeriodicTask::Loop(const StopSignal& stop, std::chrono::steady_clock::time_point start,
                        TaskCounter& /*counter*/) {
  SetThreadName(name_);
  logging::Debug(name_ + " periodic task started");
  // Ticks lie on the grid start + k*interval. A tick that falls while a run
  // is in progress is kept (one at most) and starts the next run right after
  // it; further ticks during the run are dropped, so runs never overlap and
  // never pile up.
  auto first_tick_after = [&](std::chrono::steady_clock::time_point t) {
    auto k = (t - start) / interval_ + 1;
    return start + k * interval_;
  };
  auto next = start + interval_;
  while (!stop.WaitUntil(next)) {
    auto consumed = next;
    RunAndHandleError(stop);
    auto after = std::chrono::steady_clock::now();
    auto tick = first_tick_after(consumed);
    next = tick <= after ? after : tick;
  }
  task_->Stop();
  logging::Debug(name_ + " periodic task stopped");
  // The counter is released by Go() once this returns.
}

void PeriodicTask::RunAndHandleError(const StopSignal& stop) {
  errors::Error err = task_->Run(stop);
  if (!err) {
    previous_error_ = {};
    log_counter_ = 0;
    return;
  }
  if (previous_error_ && err.Message() == previous_error_.Message() &&
      log_counter_ < max_log_lines_) {
    ++log_counter_;
    return;
  }
  previous_error_ = err;
  log_counter_ = 0;
  logging::Warning("Failed to complete periodic task " + name_, {{"error", err}});
}

}  // namespace dpx::async
