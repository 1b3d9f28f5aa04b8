/*
 * Runs a task at a fixed interval: the loop keeps the schedule and state flags, and a blocking
 * worker does the runs. Start posts the first MaybeBegin, which creates the timer once any gate is
 * open; Tick launches runs and RunDone takes their end back on the loop. Stopping finishes at once
 * when idle, else after the run in progress, and Finish balances the counter.
 */
#include "pkg/async/periodic_task.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "pkg/logging/logger.h"

namespace dpx::async {

const errors::Error ErrInvalidInterval = errors::New("periodic task interval must be positive");

errors::Result<std::shared_ptr<PeriodicTask>> NewPeriodicTask(PeriodicTaskOptions options) {
  // Tick divides by the interval, so zero must not get through.
  if (options.interval <= std::chrono::nanoseconds::zero()) {
    return errors::Annotate(
        fmt::format("periodic task {} with interval {}", options.name, options.interval),
        ErrInvalidInterval);
  }
  return std::shared_ptr<PeriodicTask>(new PeriodicTask(std::move(options)));
}

void PeriodicTask::Start(Dispatcher& dispatcher, const StopSignal& stop, TaskCounter& counter) {
  stop_ = stop;
  counter_ = &counter;
  counter.Add(1);
  // The task keeps itself alive until Finish drops this reference, so the timer can capture a bare
  // `this`.
  self_ = shared_from_this();
  dispatcher_.store(&dispatcher);
  auto self = shared_from_this();
  dispatcher.Post([self] {
    self->started_ = true;
    self->MaybeBegin();
  });
  // The callback may come while the last reference goes.
  on_stop_.emplace(stop, [this, weak = weak_from_this()] {
    dispatcher_.load()->Post([weak] {
      if (auto self = weak.lock()) self->Stopped();
    });
  });
}

void PeriodicTask::OpenGate() {
  // The gate is stored before the dispatcher is read, while Start stores the dispatcher before
  // posting MaybeBegin. Whichever comes first, one MaybeBegin sees the open gate.
  gate_open_.store(true);
  // Before Start the open gate is simply noted.
  if (Dispatcher* d = dispatcher_.load())
    d->Post([self = shared_from_this()] { self->MaybeBegin(); });
}

void PeriodicTask::MaybeBegin() {
  if (!started_ || begun_ || stopping_ || stop_.IsStopped()) return;
  if (options_.gated && !gate_open_.load()) return;
  begun_ = true;
  if (options_.disabled) {
    logging::Info("Attempted to start disabled periodic task " + options_.name);
    Finish();
    return;
  }
  logging::Debug(options_.name + " periodic task started");
  grid_start_ = dispatcher_.load()->TimeSource().MonotonicTime();
  timer_ = dispatcher_.load()->CreateTimer([this] { Tick(); });
  timer_->EnableAfter(options_.interval);
  if (options_.start_immediately) LaunchRun();
}

void PeriodicTask::Tick() {
  if (running_) {
    // However many ticks pass during one run, at most one is kept.
    tick_kept_ = !options_.drop_missed_ticks;
  } else {
    LaunchRun();
  }
  // The next tick on the grid: after a loop that lagged, the ticks it
  // missed are not made up.
  const auto now = dispatcher_.load()->TimeSource().MonotonicTime();
  // With an interval of 10s and 25s elapsed, 25 / 10 + 1 = 3, so the next tick is at 30s, in 5s.
  const auto next = grid_start_ + ((now - grid_start_) / options_.interval + 1) * options_.interval;
  timer_->EnableAfter(next - now);
}

void PeriodicTask::LaunchRun() {
  running_ = true;
  auto self = shared_from_this();
  dispatcher_.load()->RunBlocking([self] { self->RunAndHandleError(self->stop_); },
                                  [self] { self->RunDone(); });
}

void PeriodicTask::RunDone() {
  running_ = false;
  // Checked before the kept tick, so that no further run starts once stopping.
  if (stopping_) {
    Finish();
  } else if (tick_kept_) {
    tick_kept_ = false;
    LaunchRun();
  }
}

void PeriodicTask::Stopped() {
  if (stopping_ || finished_) return;
  stopping_ = true;
  timer_.reset();
  if (!running_) Finish();
}

void PeriodicTask::Finish() {
  if (finished_) return;
  finished_ = true;
  if (begun_ && !options_.disabled) {
    options_.task->Stop();
    logging::Debug(options_.name + " periodic task stopped");
  }
  counter_->Done();
  self_.reset();  // the caller still holds a reference
}

// Runs never overlap, so the error state needs no lock.
void PeriodicTask::RunAndHandleError(const StopSignal& stop) {
  errors::Error err = options_.task->Run(stop);
  if (!err) {
    previous_error_ = {};
    log_counter_ = 0;
    return;
  }
  // With max_log_lines at 3, a repeated error is logged once, silenced three times, then logged
  // again. A different message is logged at once.
  if (previous_error_ && err.Message() == previous_error_.Message() &&
      log_counter_ < options_.max_log_lines) {
    ++log_counter_;
    return;
  }
  previous_error_ = err;
  log_counter_ = 0;
  logging::Warning("Failed to complete periodic task " + options_.name, {{"error", err}});
}

}  // namespace dpx::async
