#include "internal/baseline/version.h"

#include <fmt/format.h>

#include "pkg/async/task_counter.h"
#include "pkg/logging/logger.h"

namespace dpx::baseline {

std::string Version::String() const { return fmt::format("{}.{}", Major, Minor); }

bool Version::IsLowerThan(const Version& other) const {
  if (Major != other.Major) return Major < other.Major;
  return Minor < other.Minor;
}

void WaitForVersion(const std::shared_ptr<VersionQueue>& versions, std::vector<Starter> starters,
                    const async::StopSignal& stop, async::TaskCounter* starter_tasks) {
  auto [version, status] = versions->Receive(stop);
  if (!version) {
    logging::Debug("no baseline version received, nothing started");
    return;
  }
  for (auto& starter : starters) {
    async::Go([starter = std::move(starter), v = *version] { starter(v); }, starter_tasks);
  }
}

}  // namespace dpx::baseline
