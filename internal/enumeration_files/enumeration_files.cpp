/*
 * Loads the counters and measurements lists of every configured version through a reader, and
 * separately works out which frames go with each measurements file of one version. The two
 * functions share only the configuration: the first reads files, the second looks at names, types
 * and frame periods and opens nothing. Both report failure through their return value, an empty
 * optional or an error.
 */
#include "internal/enumeration_files/enumeration_files.h"

#include <fmt/format.h>

#include "pkg/logging/logger.h"

namespace dpx::enumeration_files {
namespace {

constexpr std::chrono::nanoseconds kGeneralMaxPeriod = std::chrono::microseconds(1'024'000);

}  // namespace

std::optional<LoadedEnumerations> LoadAMQPEnums(const ef::EnumerationsConfig& config,
                                                const ef::EnumerationFilesReader& reader) {
  LoadedEnumerations loaded;
  for (const auto& [version, enumerations] : config) {
    auto files = ef::LoadEnumerationFiles(enumerations, reader);
    if (files.error) {
      logging::Error(fmt::format("Failed to load version {} enumeration files for AMQP", version),
                     {{"error", files.error}});
      // Leaving here also discards the versions already gathered in `loaded`, so a caller never
      // sees a partial table.
      return std::nullopt;
    }
    loaded[version] = {std::move(files.counters), std::move(files.measurements)};
  }
  return loaded;
}

errors::Result<std::map<std::string, std::vector<std::string>>> GetFramesInMeasurementsEnumFiles(
    const ethpd::model::Frames& frames, const ef::EnumerationsConfig& config,
    const std::string& version) {
  auto it = config.find(version);
  if (it == config.end()) {
    return errors::New("could not find baseline version enumerations in config");
  }
  std::map<std::string, std::vector<std::string>> lists;
  for (const auto& file : it->second.files) {
    if (file.dpx_type != ef::kMeasurements) continue;
    bool general = file.name.find("general") != std::string::npos;
    bool versioned = file.name.find("version") != std::string::npos;
    for (const auto& [name, frame] : frames) {
      // A name holding both words meets one side or the other for every period, so that file gets
      // all frames.
      if ((general && frame.period <= kGeneralMaxPeriod) ||
          (versioned && frame.period > kGeneralMaxPeriod)) {
        lists[file.name].push_back(name);
      }
    }
  }
  // Entries appear only on a push, so a file without a matching frame is absent, never an empty
  // list.
  if (lists.empty()) return errors::New("no frames found");
  return lists;
}

}  // namespace dpx::enumeration_files
