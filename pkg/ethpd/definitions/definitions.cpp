/*
 * Serves the frame definitions from two sources through the same loader: the files built into the
 * program, or a directory on disk. Resources wraps the embedded bytes in a memory tree, which Load
 * parses; LoadDirectory does the same with a directory tree and, on failure, adds the place to the
 * error.
 */
#include "pkg/ethpd/definitions/definitions.h"

#include "pkg/ethpd/definitions/embedded.h"
#include "pkg/ethpd/loader/loader.h"

namespace dpx::ethpd::definitions {

// The static is built on the first call, and later calls share it. The tree holds views of the
// embedded bytes, not copies.
const loader::FileTree& Resources() {
  static const std::unique_ptr<loader::FileTree> kTree = [] {
    std::map<std::string, std::string_view> files;
    for (const auto& f : internal::EmbeddedFiles()) {
      files.emplace(std::string(f.path),
                    std::string_view(f.begin, static_cast<std::size_t>(f.end - f.begin)));
    }
    return loader::NewMemoryTree(std::move(files));
  }();
  return *kTree;
}

errors::Result<model::Definitions> Load() { return loader::Load(Resources(), kResourcesDir); }

errors::Result<model::Definitions> LoadDirectory(const std::string& directory) {
  auto tree = loader::NewDirectoryTree(directory);
  auto result = loader::Load(*tree, ".");
  if (result.ok()) return result;
  // The loader returns a YAML failure as it is, without the file; an operator
  // needs the file, so the one that fails on its own is looked for.
  std::string where = directory;
  // If no file fails on its own, for example when the fault lies between files, the message keeps
  // the directory alone.
  if (auto names = tree->ReadDir("."); names.ok()) {
    for (const auto& name : *names) {
      auto data = tree->ReadFile(name);
      if (!data.ok()) continue;
      std::string_view text = data->owned.empty() ? data->data : std::string_view(data->owned);
      bool frames = name.ends_with("_frames.yml");
      bool descriptions = name.ends_with("_descriptions.yml");
      if ((frames && !loader::ParseFrames(text).ok()) ||
          (descriptions && !loader::ParseDescriptions(text).ok())) {
        where = directory + "/" + name;
        break;
      }
    }
  }
  return errors::Annotate("frame definitions in " + where, result.error());
}

}  // namespace dpx::ethpd::definitions
