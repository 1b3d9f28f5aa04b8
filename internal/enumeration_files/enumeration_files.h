// The service's use of the enumeration files: loading every baseline's files
// at start-up and choosing the frames each measurements file needs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/dpx_amqp/enumeration_files/enumeration_files.h"
#include "pkg/errors/result.h"
#include "pkg/ethpd/model/model.h"

namespace dpx::enumeration_files {

namespace ef = dpx_amqp::enumeration_files;

// The loaded files of one baseline.
struct BaselineEnumerations {
  ef::EnumerationList Counters;
  ef::EnumerationList Measurements;
};

// Baseline version text → its loaded files.
using LoadedEnumerations = std::map<std::string, BaselineEnumerations>;

// Loads the files of every configured baseline. When any baseline fails,
// logs "Failed to load version %s enumeration files for AMQP" and gives
// nothing at all, for no baseline.
std::optional<LoadedEnumerations> LoadAMQPEnums(
    const ef::EnumerationsConfig& config,
    const ef::EnumerationFilesReader& reader = ef::FileSystemReader());

// Configured measurements file name → the frames it needs: a name holding
// "general" takes the frames with a period of at most 1.024 s, one holding
// "version" those with a longer period.
errors::Result<std::map<std::string, std::vector<std::string>>> GetFramesInMeasurementsEnumFiles(
    const ethpd::model::Frames& frames, const ef::EnumerationsConfig& config,
    const std::string& version);

}  // namespace dpx::enumeration_files
