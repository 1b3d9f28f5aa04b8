// The `logging` section of the service configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dpx::logging {

struct LogFile {
  std::string filename;
  std::optional<std::string> level_filter;  // "info" when absent
  std::optional<int> size_limit_in_mb;      // 5 when absent
};

struct Config {
  std::string stdout_level;  // empty: treated as "error"
  bool disable_stdout = false;
  std::string stdout_formatter;  // "text" when empty
  std::vector<LogFile> log_files;
};

}  // namespace dpx::logging
