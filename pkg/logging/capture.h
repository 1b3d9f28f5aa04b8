// A test helper that records every entry logged while it lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "pkg/logging/logger.h"

namespace dpx::logging {

struct CapturedEntry {
  Level level;
  std::string message;
  std::map<std::string, std::string> fields;  // values as text
};

class CaptureOutput final : public Output, public std::enable_shared_from_this<CaptureOutput> {
 public:
  explicit CaptureOutput(Level level = Level::Trace) : level_(level) {}
  Level level() const override { return level_; }
  void Write(const Entry& entry) override;

  std::vector<CapturedEntry> Entries() const;
  // Number of entries with exactly this message (and level, when given).
  int Count(std::string_view message) const;
  int Count(Level level, std::string_view message) const;
  void Clear();

 private:
  Level level_;
  mutable std::mutex mu_;
  std::vector<CapturedEntry> entries_;
};

// Installs a CaptureOutput beside the current outputs for the life of the
// object.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level level = Level::Trace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureOutput& operator*() { return *out_; }
  CaptureOutput* operator->() { return out_.get(); }

 private:
  std::shared_ptr<CaptureOutput> out_;
};

}  // namespace dpx::logging
