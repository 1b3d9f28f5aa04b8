// The frame definitions built into the program: the eight files of the
// known baselines (4.87, 4.92, 4.93, 5.1) in a read-only in-memory tree whose
// directory "resources" holds them.
#pragma once

#include "pkg/errors/result.h"
#include "pkg/ethpd/loader/file_tree.h"
#include "pkg/ethpd/model/model.h"

namespace dpx::ethpd::definitions {

// The directory of the built-in tree that holds the files.
inline constexpr std::string_view kResourcesDir = "resources";

// The built-in tree (one instance for the life of the process).
const loader::FileTree& Resources();

// Load of the built-in tree with the directory "resources".
errors::Result<model::Definitions> Load();

// The definitions of every baseline read from a directory of the local file
// system instead, with the same loader and checks.
errors::Result<model::Definitions> LoadDirectory(const std::string& directory);

}  // namespace dpx::ethpd::definitions
