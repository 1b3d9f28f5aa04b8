// sdnotify: the service's side of systemd's notification protocol for
// Type=notify units: "ready", "stopping" and watchdog pings. Without systemd
// (no NOTIFY_SOCKET in the environment) every call does nothing, so the
// service runs the same when started by hand.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"

namespace dpx::sdnotify {

// Sends one notification ("READY=1", ...) to the service manager.
using Notifier = std::function<void(const std::string&)>;

// The notifier of the service manager that started this process.
Notifier SystemdNotifier();

void Ready(const Notifier& notify = SystemdNotifier());     // start-up has completed
void Stopping(const Notifier& notify = SystemdNotifier());  // shutdown has begun

// WatchdogSec of the unit; absent when the manager expects no pings.
std::optional<std::chrono::microseconds> WatchdogTimeout();

// One of the service's own loops, asked whether it still makes progress. It
// must answer within `limit` (typically by handing a no-op to the loop and
// waiting that long for it to run) and says true when the loop is alive.
struct Probe {
  std::string name;
  std::function<bool(std::chrono::milliseconds limit)> alive;
};

// Pings "WATCHDOG=1" every half timeout while every probe answers true; one
// that answers false withholds the ping (with a warning naming it), so that
// the manager restarts a service whose loops are stuck instead of one that is
// merely busy.
class Watchdog {
 public:
  Watchdog(std::chrono::microseconds timeout, std::vector<Probe> probes,
           Notifier notify = SystemdNotifier());

  // A round at once and then every half timeout, run on the loop itself
  // (never queued behind the workers' calls to VT or SDiag), until the stop
  // signal; counted in `tasks`. A control loop that is stuck sends no pings
  // at all.
  void Start(async::Dispatcher& loop, const async::StopSignal& stop, async::TaskCounter& tasks);

  // One round: asks every probe, pings when all are alive; true when it pinged.
  bool Round();

 private:
  std::chrono::microseconds timeout_;
  std::vector<Probe> probes_;
  Notifier notify_;
  std::string last_dead_;  // the probe last reported, so a failure is logged once
};

}  // namespace dpx::sdnotify
