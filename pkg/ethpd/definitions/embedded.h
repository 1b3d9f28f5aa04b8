// The files of resources/ as assembled into the program.
#pragma once

#include <string_view>
#include <vector>

namespace dpx::ethpd::definitions::internal {

struct EmbeddedFile {
  std::string_view path;  // "resources/<name>"
  const char* begin;
  const char* end;
};

const std::vector<EmbeddedFile>& EmbeddedFiles();

}  // namespace dpx::ethpd::definitions::internal
