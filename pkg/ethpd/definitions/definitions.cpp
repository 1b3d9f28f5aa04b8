#include "pkg/ethpd/definitions/definitions.h"

#include "pkg/ethpd/definitions/embedded.h"
#include "pkg/ethpd/loader/loader.h"

namespace dpx::ethpd::definitions {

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

}  // namespace dpx::ethpd::definitions
