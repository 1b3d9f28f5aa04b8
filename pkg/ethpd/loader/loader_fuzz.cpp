// Fuzzes the frame definition loader over an in-memory file tree: the input
// is split at NUL bytes into the files of one directory (frames and
// descriptions of two baselines, and a file of another name), so that the
// parsers, the clones of files with the same contents, deduplication and the
// annotation by descriptions all meet random input.
//
// Properties beyond "no crash, no leak": a load that succeeds gives only the
// baselines whose frames file was there; within a baseline every variable
// name refers to one shared instance; a frames file of a successful load
// loads the same way again (the files are parsed side by side, so the order
// in which threads finish must not show).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ethpd/loader/loader.h"
#include "tests/fuzz/property.h"

namespace loader = dpx::ethpd::loader;
namespace model = dpx::ethpd::model;

namespace {

using dpx::fuzz::Check;

constexpr const char* kNames[] = {
    "1.0_frames.yml", "1.0_descriptions.yml", "2.0_frames.yml", "2.0_descriptions.yml", "README.md",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string_view> files;
  std::map<std::string, std::string_view> frames_files;
  for (const char* name : kNames) {
    std::size_t end = input.find('\0');
    std::string_view content = input.substr(0, end);
    files["defs/" + std::string(name)] = content;
    if (std::string_view(name).ends_with("_frames.yml")) {
      frames_files[std::string(name).substr(0, 3)] = content;
    }
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  auto tree = loader::NewMemoryTree(files);
  auto loaded = loader::Load(*tree, "defs");
  auto again = loader::Load(*tree, "defs");
  Check(loaded.ok() == again.ok(), "a tree loads the same way again");
  if (!loaded.ok()) {
    Check(loaded.error().Message() == again.error().Message(), "a tree fails the same way again");
    return 0;
  }
  Check(loaded->size() == again->size(), "a tree loads the same baselines again");

  for (const auto& [version, frames] : *loaded) {
    auto file = frames_files.find(version);
    Check(file != frames_files.end(), "only baselines with a frames file are loaded");
    auto other_baseline = again->find(version);
    Check(other_baseline != again->end(), "a tree loads the same baselines again");
    const model::Frames& other = other_baseline->second;
    Check(other.size() == frames.size(), "a tree loads the same frames again");
    std::map<std::string, const model::Variable*> by_name;
    for (const auto& [name, frame] : frames) {
      Check(name == frame.name, "a frame is listed under its name");
      auto other_frame = other.find(name);
      Check(other_frame != other.end(), "a tree loads the same frames again");
      const model::Frame& copy = other_frame->second;
      Check(copy.variables.size() == frame.variables.size(), "a frame loads the same way again");
      for (std::size_t i = 0; i < frame.variables.size(); ++i) {
        Check(*copy.variables[i] == *frame.variables[i], "a variable loads the same way again");
      }
      for (const auto& v : frame.variables) {
        auto [it, added] = by_name.emplace(v->name, v.get());
        Check(added || it->second == v.get(), "a variable name refers to one shared instance");
      }
    }
  }
  return 0;
}
