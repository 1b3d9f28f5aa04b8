/*
 * Gives the loader one read-only view of files, whether they lie in a directory on disk or in
 * memory. Both trees check a path with ValidPath before they use it, list names in sorted order
 * and report failures through PathError. File data comes back either owned, when it was read from
 * disk, or as a view of bytes that the memory tree was given.
 */
#include "pkg/ethpd/loader/file_tree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace dpx::ethpd::loader {
namespace {

// Paths are slash-separated and relative: no empty, "." or ".." elements, so
// that a name can never reach outside the tree's root. "." alone is the root.
bool ValidPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  std::size_t start = 0;
  // A trailing slash fails as well: for "a/" the second round starts at 2 and finds an empty
  // element.
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view elem = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Takes the path as the caller gave it, without the root, as in "open resources/x: file does not
// exist".
errors::Error PathError(std::string_view op, std::string_view path, std::string_view reason) {
  return errors::Errorf("{} {}: {}", op, path, reason);
}

class DirectoryTree final : public FileTree {
 public:
  explicit DirectoryTree(std::string root) : root_(std::move(root)) {}

  errors::Result<std::vector<std::string>> ReadDir(std::string_view dir) const override {
    if (!ValidPath(dir)) return PathError("open", dir, "invalid argument");
    std::error_code ec;
    std::filesystem::directory_iterator it(Full(dir), ec);
    if (ec) return PathError("open", dir, ec.message());
    std::vector<std::string> names;
    // A failed increment turns the iterator into the end iterator, so the loop stops and the error
    // is picked up after it.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return PathError("readdir", dir, ec.message());
    // The file system gives no fixed order; sorting makes the listing match that of the memory
    // tree.
    std::sort(names.begin(), names.end());
    return names;
  }

  errors::Result<FileData> ReadFile(std::string_view path) const override {
    if (!ValidPath(path)) return PathError("open", path, "invalid argument");
    std::string full = Full(path);
    std::FILE* f = std::fopen(full.c_str(), "rb");
    if (f == nullptr) return PathError("open", path, std::strerror(errno));
    FileData out;
    char buf[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.owned.append(buf, n);
    // fread returns 0 both at the end of the file and on a read error, and ferror tells them
    // apart. errno is saved because fclose may change it.
    bool failed = std::ferror(f) != 0;
    int err = errno;
    std::fclose(f);
    if (failed) return PathError("read", path, std::strerror(err));
    out.data = out.owned;
    return out;
  }

 private:
  std::string Full(std::string_view path) const {
    if (path == ".") return root_;
    return root_ + "/" + std::string(path);
  }
  std::string root_;
};

// Holds views, so the bytes must outlive the tree. Directories are not stored but follow from the
// slashes in the paths.
class MemoryTree final : public FileTree {
 public:
  explicit MemoryTree(std::map<std::string, std::string_view> files) : files_(std::move(files)) {}

  errors::Result<std::vector<std::string>> ReadDir(std::string_view dir) const override {
    if (!ValidPath(dir)) return PathError("open", dir, "invalid argument");
    std::string prefix = dir == "." ? "" : std::string(dir) + "/";
    std::set<std::string> names;
    // Paths with the same prefix are neighbours in the sorted map, so the first one without it
    // ends the scan. The set folds "a/x" and "a/y" into one name, "a".
    for (auto it = files_.lower_bound(prefix); it != files_.end(); ++it) {
      if (!it->first.starts_with(prefix)) break;
      std::string_view rest = std::string_view(it->first).substr(prefix.size());
      names.emplace(rest.substr(0, rest.find('/')));
    }
    // An empty tree still has a root, so "." gives an empty list and no error.
    if (names.empty()) {
      if (files_.count(std::string(dir)) > 0) return PathError("readdir", dir, "not a directory");
      if (dir != ".") return PathError("open", dir, "file does not exist");
    }
    return std::vector<std::string>(names.begin(), names.end());
  }

  errors::Result<FileData> ReadFile(std::string_view path) const override {
    if (!ValidPath(path)) return PathError("open", path, "invalid argument");
    auto it = files_.find(std::string(path));
    if (it != files_.end()) return FileData{{}, it->second};
    std::string prefix = std::string(path) + "/";
    auto child = files_.lower_bound(prefix);
    // A path that is no file but has files below it is a directory.
    if (path == "." || (child != files_.end() && child->first.starts_with(prefix))) {
      return PathError("read", path, "is a directory");
    }
    return PathError("open", path, "file does not exist");
  }

 private:
  std::map<std::string, std::string_view> files_;
};

}  // namespace

std::unique_ptr<FileTree> NewDirectoryTree(std::string root) {
  return std::make_unique<DirectoryTree>(std::move(root));
}

std::unique_ptr<FileTree> NewMemoryTree(std::map<std::string, std::string_view> files) {
  return std::make_unique<MemoryTree>(std::move(files));
}

}  // namespace dpx::ethpd::loader
