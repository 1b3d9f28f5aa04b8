// Reading frame definitions and their descriptions from YAML files.
//
// A directory holds, per baseline version V, "V_frames.yml" (the frames) and
// "V_descriptions.yml" (descriptions of variables and items). Load reads all
// of them into one definition set; other files are read and ignored.
#pragma once

#include <chrono>
#include <string_view>

#include "pkg/errors/result.h"
#include "pkg/ethpd/loader/file_tree.h"
#include "pkg/ethpd/model/model.h"

namespace dpx::ethpd::loader {

// "no frame definitions found"
extern const errors::Error ErrNoFrameDefinitions;
// "no variable descriptions found"
extern const errors::Error ErrNoVariableDescriptions;

// Reads every frames and descriptions file of the directory, deduplicates
// each baseline's variables and annotates them with the baseline's
// descriptions. Any failure returns no definitions: file-tree and YAML
// errors unchanged, ErrNoFrameDefinitions, ErrNoVariableDescriptions or
// "variable <name> is not equal".
errors::Result<model::Definitions> Load(const FileTree& tree, std::string_view dir);

// The parts of one descriptions file.
struct Descriptions {
  model::Variables variables;
  model::Items items;
};

// Parsers of the two formats. Unknown keys are ignored; a YAML error, or a
// value of the wrong kind for a known key, fails the whole file.
errors::Result<model::FrameSlice> ParseFrames(std::string_view yaml);
errors::Result<Descriptions> ParseDescriptions(std::string_view yaml);

// Reads a duration text such as "256ms", "1.024s" or "1m30s".
errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace dpx::ethpd::loader
