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
  explicit CaptureOutput(Level level = Level::kTrace) : level_(level) {}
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
  explicit ScopedCapture(Level level = Level::kTrace);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  CaptureOutput& operator*() { return *out_; }
  CaptureOutput* operator->() { return out_.get(); }

 private:
  std::shared_ptr<CaptureOutput> out_;
};

// Formats every entry as the log files write it (JSON form) and keeps how
// many lines were written and how long the longest one was, for the life of
// the object.
class ScopedLineStats {
 public:
  explicit ScopedLineStats(Level level = Level::kInfo);
  ~ScopedLineStats();
  ScopedLineStats(const ScopedLineStats&) = delete;
  ScopedLineStats& operator=(const ScopedLineStats&) = delete;
  std::size_t Lines() const;
  std::size_t Longest() const;  // in bytes, without the line break

 private:
  class Counter;
  std::shared_ptr<Counter> out_;
};

}  // namespace dpx::logging
