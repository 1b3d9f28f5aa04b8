#include "pkg/logging/init.h"

#include <unistd.h>

#include "pkg/logging/logger.h"
#include "pkg/logging/rotating_file.h"

namespace dpx::logging {
namespace {

constexpr Level kDefaultLogLevel = Level::kInfo;
constexpr int kDefaultSizeLimitMB = 5;

Form StdoutForm(const std::string& formatter) {
  std::string f = formatter.empty() ? "text" : formatter;
  if (f == "json") return Form::kJSON;
  if (f == "text") return Form::kText;
  return Form::kBuiltinText;  // the match is exact: "JSON" or "Text" are not recognised
}

void ConfigureStdoutLevel(const Config& config) {
  auto level = ParseLevel(config.stdout_level);
  if (!level) {
    Warning("failed to parse stdout loglevel " + config.stdout_level + ", using error level");
    level = Level::kError;
  }
  AddOutput(NewStreamOutput(STDOUT_FILENO, *level, StdoutForm(config.stdout_formatter)));
}

void AddLogFile(const LogFile& lf) {
  Level level = kDefaultLogLevel;
  if (lf.level_filter) {
    if (auto parsed = ParseLevel(*lf.level_filter)) {
      level = *parsed;
    } else {
      Warning("failed to parse loglevel " + *lf.level_filter + " for " + lf.filename +
              ", using info as default");
    }
  }
  RotationPolicy policy;
  policy.max_bytes =
      static_cast<std::uint64_t>(lf.size_limit_in_mb.value_or(kDefaultSizeLimitMB)) * 1024 * 1024;
  AddOutput(std::make_shared<RotatingFileOutput>(lf.filename, level, policy));
}

}  // namespace

void InitLogger(const Config& config) {
  // From here on entries reach only the outputs added below; the gate follows
  // the most verbose of them as they are added.
  SetOutputs({});
  if (!config.disable_stdout) ConfigureStdoutLevel(config);
  for (const auto& lf : config.log_files) AddLogFile(lf);
}

}  // namespace dpx::logging
