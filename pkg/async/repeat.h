// Repeat and After: work that a component does every so often, or once
// after a delay, as a timer on the control loop instead of a thread that
// sleeps. Both end on the stop signal and are counted in a TaskCounter until
// then (and until the run in progress at the stop has ended), so shutdown
// waits for them as it did for their threads.
//
//   async::Repeat(loop, stop, tasks, 5s, [&] { metrics.Publish(); },
//                 {.run_at_start = true});
//   async::After(loop, stop, tasks, 60s, [&] { gauge.Set(1); });
#pragma once

#include <chrono>
#include <functional>

#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"

namespace dpx::async {

struct RepeatOptions {
  // Runs once at once, then every interval.
  bool run_at_start = false;
  // Runs on a worker (for work that may block: a file, a lock held over
  // I/O, a network peer); otherwise on the loop itself.
  bool on_worker = true;
  // With on_worker: on the local worker (Dispatcher::RunLocal), for work
  // that waits for no peer and must not queue behind those that do.
  bool local = false;
  // Runs on the loop once the repetition has ended (the stop came and the
  // run in progress finished), just before the counter is released.
  std::function<void()> on_end = nullptr;
};

// Runs `work` every `interval` on the grid of the start; a tick that comes
// while the previous run is in progress is dropped.
void Repeat(Dispatcher& dispatcher, const StopSignal& stop, TaskCounter& counter,
            std::chrono::nanoseconds interval, std::function<void()> work,
            RepeatOptions options = {});

// Runs `fn` on the loop once, `delay` from now, unless the stop comes first.
void After(Dispatcher& dispatcher, const StopSignal& stop, TaskCounter& counter,
           std::chrono::nanoseconds delay, std::function<void()> fn);

}  // namespace dpx::async
