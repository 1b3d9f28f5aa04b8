#include "pkg/sdnotify/sdnotify.h"

#include <systemd/sd-daemon.h>

#include "pkg/async/repeat.h"
#include "pkg/logging/logger.h"

namespace dpx::sdnotify {

Notifier SystemdNotifier() {
  return [](const std::string& state) { (void)sd_notify(0, state.c_str()); };
}

void Ready(const Notifier& notify) { notify("READY=1"); }
void Stopping(const Notifier& notify) { notify("STOPPING=1"); }

std::optional<std::chrono::microseconds> WatchdogTimeout() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

Watchdog::Watchdog(std::chrono::microseconds timeout, std::vector<Probe> probes, Notifier notify)
    : timeout_(timeout), probes_(std::move(probes)), notify_(std::move(notify)) {}

bool Watchdog::Round() {
  // Each probe gets a quarter of the timeout, so that a slow answer still
  // leaves the ping in time.
  auto limit = std::max(std::chrono::milliseconds(1),
                        std::chrono::duration_cast<std::chrono::milliseconds>(timeout_ / 4));
  for (const auto& probe : probes_) {
    if (!probe.alive(limit)) {
      if (last_dead_ != probe.name) {
        logging::Warning("watchdog: " + probe.name + " is not making progress, no ping");
        last_dead_ = probe.name;
      }
      return false;
    }
  }
  if (!last_dead_.empty()) {
    logging::Info("watchdog: " + last_dead_ + " is making progress again");
    last_dead_.clear();
  }
  notify_("WATCHDOG=1");
  return true;
}

void Watchdog::Start(async::Dispatcher& loop, const async::StopSignal& stop,
                     async::TaskCounter& tasks) {
  // The rounds are ticked by the loop and run on its local worker, not on
  // the workers that call peers: those may be held for as long as VT's or
  // SDiag's time limit by a silent peer, and a ping withheld for that would
  // have the manager restart a service that is merely waiting. Not on the
  // loop itself either: the HTTP probe is answered by a server that accepts
  // on the loop. The probes are local and answer at once while the service
  // is healthy; a round that waits out a limit does so only when a loop is
  // stuck, and then no ping is due anyway.
  async::Repeat(loop, stop, tasks, timeout_ / 2, [this] { Round(); },
                {.run_at_start = true, .on_worker = true, .local = true});
}

}  // namespace dpx::sdnotify
