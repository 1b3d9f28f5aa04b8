// A log output that appends JSON lines to a file and rotates it by size.
//
// When a write would make the file larger than the limit, the file is renamed
// with the UTC time of rotation between its base name and its extension
// ("service-2026-12-14T05-44-49.123.log") and a new file is started. At most
// three rotated files are kept, and rotated files older than one day are
// removed. A missing directory is created.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

#include "pkg/errors/error.h"
#include "pkg/logging/logger.h"
#include "pkg/timesource/time_source.h"

namespace dpx::logging {

struct RotationPolicy {
  std::uint64_t max_bytes = 5ULL * 1024 * 1024;
  int max_backups = 3;
  std::chrono::hours max_age{24};
};

class RotatingFileOutput final : public Output {
 public:
  // Backups are named, and aged, on `time`'s wall clock.
  RotatingFileOutput(std::string path, Level level, RotationPolicy policy,
                     const timesource::TimeSource& time = timesource::RealTimeSource());
  ~RotatingFileOutput() override;

  Level level() const override { return level_; }
  void Write(const Entry& entry) override;
  void Flush() override;

  // Writes one line (a line break is added); the file is rotated first when
  // the line would not fit. Exposed for tests.
  errors::Error WriteLine(const std::string& line);

  const std::string& path() const { return path_; }

 private:
  errors::Error OpenLocked();
  errors::Error RotateLocked();
  void RemoveOldBackupsLocked();

  const std::string path_;
  const Level level_;
  const RotationPolicy policy_;
  const timesource::TimeSource& time_;
  std::mutex mu_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace dpx::logging
