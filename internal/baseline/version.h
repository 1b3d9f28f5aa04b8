// The train's software baseline version and the start of everything that
// waits for it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/async/queue.h"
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

// Waits for one version on the queue, then starts every starter in a task of
// its own, in the order given, and returns. Returns without starting anything
// when the queue is closed or the stop signal fires first. The starters'
// tasks are counted in `starter_tasks` when one is given, so that shutdown
// can wait for them.
void WaitForVersion(const std::shared_ptr<VersionQueue>& versions, std::vector<Starter> starters,
                    const async::StopSignal& stop = async::Never(),
                    async::TaskCounter* starter_tasks = nullptr);

}  // namespace dpx::baseline
