// The train's software baseline version and the start of everything that
// waits for it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/async/dispatcher.h"
#include "pkg/async/queue.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"

namespace dpx::baseline {

struct Version {
  int Major = 0;
  int Minor = 0;

  // "%d.%d", e.g. "5.1": the key of the frame definitions and enumerations.
  std::string String() const;
  // Compares major first, then minor.
  bool IsLowerThan(const Version& other) const;

  friend bool operator==(const Version&, const Version&) = default;
};

// Gives the current baseline version, 0.0 while none is known.
class VersionSource {
 public:
  virtual ~VersionSource() = default;
  virtual Version GetVersion() const = 0;
};

// Something to start once the version is known.
using Starter = std::function<void(Version)>;

using VersionQueue = async::Queue<Version>;

// The wait for the version on the control loop, without a thread that
// blocks on the queue: the producer puts the version on the queue and calls
// the notifier; the loop then reads the queue and starts every starter in a
// task of its own (a thread named "baseline-start"), in the order given.
// Nothing is started once the stop signal has fired, nor when the queue is
// closed without a version.
//
//   baseline::VersionWait wait(loop, versions);
//   Pipeline pipeline(filters, store, versions, wait.Notifier());
//   wait.Start(std::move(starters), stop, starter_tasks);
//
// A version put on the queue before Start is seen at the start. The wait
// counts in `starter_tasks` from Start until it has ended on the loop, and
// so do the starters' tasks until they return, so that shutdown can wait for
// all of them (before the loop stops).
class VersionWait {
 public:
  VersionWait(async::Dispatcher& loop, std::shared_ptr<VersionQueue> versions);
  VersionWait(const VersionWait&) = delete;
  VersionWait& operator=(const VersionWait&) = delete;

  // For the producer, from any thread: a version may be on the queue. The
  // notifier may outlive this object (it then does nothing).
  std::function<void()> Notifier() const;
  // Once.
  void Start(std::vector<Starter> starters, const async::StopSignal& stop,
             async::TaskCounter& starter_tasks);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dpx::baseline
