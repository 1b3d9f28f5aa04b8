// Fuzzes the configuration file as the service reads it: the YAML tree of the
// file (through the loader's own file reading), the environment layers, the
// decoding into the record and its validation.
//
// Input: the file's text; after a NUL byte, optional environment lines
// "NAME=VALUE" (prefixed DPX_ZTR__ variables or the custom ones).
//
// Properties beyond "no crash, no leak": decoding the same tree twice gives
// the same findings, and validating a record twice gives the same findings
// (validation fills in derived fields, so a second run must find nothing new).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/config/service_config.h"
#include "pkg/config/loader.h"
#include "pkg/logging/logger.h"
#include "tests/fuzz/property.h"

namespace {

using dpx::config::ServiceConfig;

std::string Text(const dpx::errors::Error& e) { return e ? e.Message() : std::string(); }

using dpx::fuzz::Check;

// One in-memory file for the whole run: the loader reads it by path.
class MemoryFile {
 public:
  MemoryFile() : fd_(memfd_create("dpx_ztr.yml", 0)) {
    Check(fd_ >= 0, "memfd_create");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  const std::string& Write(std::string_view text) {
    Check(ftruncate(fd_, 0) == 0, "ftruncate");
    Check(pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()), "pwrite");
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

dpx::config::Environment ParseEnvironment(std::string_view text) {
  dpx::config::Environment env;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dpx::logging::SetOutputs({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t nul = input.find('\0');
  std::string_view yaml_text = input.substr(0, nul);
  dpx::config::Environment env;
  if (nul != std::string_view::npos) env = ParseEnvironment(input.substr(nul + 1));

  const std::string& path = file.Write(yaml_text);
  auto tree =
      dpx::config::BuildTree("dpx_ztr", {path}, dpx::config::CustomEnvToConfigMapping(), env);
  if (!tree.ok()) return 0;

  ServiceConfig first = dpx::config::NewServiceConfig();
  ServiceConfig second = dpx::config::NewServiceConfig();
  std::string decoded = Text(dpx::config::Decode(*tree, first));
  Check(decoded == Text(dpx::config::Decode(*tree, second)), "decoding is repeatable");
  (void)dpx::config::UnknownKeys(*tree, first);

  std::string validated = Text(first.Validate());
  Check(validated == Text(first.Validate()), "a validated record validates the same way again");
  Check(validated == Text(second.Validate()), "two records decoded alike validate alike");
  return 0;
}
