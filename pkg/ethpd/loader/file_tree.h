// Read-only file trees that the definition loader reads from: a directory of
// the local file system, or files held in memory (the definitions built into
// the program).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/result.h"

namespace dpx::ethpd::loader {

// The contents of one file. `data` stays valid as long as the FileData lives;
// for in-memory trees it points at the tree's own bytes without a copy.
struct FileData {
  std::string owned;
  std::string_view data;
};

class FileTree {
 public:
  virtual ~FileTree() = default;
  // The names of the directory's entries, in ascending byte order. Paths use
  // "/" and are relative to the tree's root.
  virtual errors::Result<std::vector<std::string>> ReadDir(std::string_view dir) const = 0;
  virtual errors::Result<FileData> ReadFile(std::string_view path) const = 0;
};

// A tree rooted at a directory of the local file system.
std::unique_ptr<FileTree> NewDirectoryTree(std::string root);

// A tree of files held in memory, path → contents. Directories exist
// implicitly as the parents of the files. The contents are not copied: they
// must outlive the tree.
std::unique_ptr<FileTree> NewMemoryTree(std::map<std::string, std::string_view> files);

}  // namespace dpx::ethpd::loader
