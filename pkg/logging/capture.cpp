/*
 * Outputs that observe the logger for tests, either keeping entries or only measuring their
 * formatted lines. The scoped wrappers add their output to the process-wide list on construction
 * and remove it on destruction. Entries arrive on whichever thread logs, so each output guards its
 * own data with a mutex and can be read while logging goes on.
 */
#include "pkg/logging/capture.h"

#include <algorithm>

namespace dpx::logging {

void CaptureOutput::Write(const Entry& entry) {
  CapturedEntry c{entry.level, entry.message, {}};
  // When two fields share a key, the later one replaces the earlier in the map.
  for (const auto& f : entry.fields) c.fields[f.key()] = f.Text();
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(c));
}

std::vector<CapturedEntry> CaptureOutput::Entries() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can walk it while further entries arrive.
  return entries_;
}

int CaptureOutput::Count(std::string_view message) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& e : entries_) n += e.message == message ? 1 : 0;
  return n;
}

int CaptureOutput::Count(Level level, std::string_view message) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& e : entries_) n += (e.level == level && e.message == message) ? 1 : 0;
  return n;
}

void CaptureOutput::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

class ScopedLineStats::Counter final : public Output {
 public:
  explicit Counter(Level level) : level_(level) {}
  Level level() const override { return level_; }
  void Write(const Entry& entry) override {
    // Formatting happens before the lock is taken, so threads that log at once wait only for the
    // two updates.
    const std::size_t n = FormatLine(entry, Form::kJSON).size();
    std::lock_guard lock(mu_);
    ++lines_;
    longest_ = std::max(longest_, n);
  }
  std::size_t Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::size_t Longest() const {
    std::lock_guard lock(mu_);
    return longest_;
  }

 private:
  Level level_;
  mutable std::mutex mu_;
  std::size_t lines_ = 0;
  std::size_t longest_ = 0;
};

ScopedLineStats::ScopedLineStats(Level level) : out_(std::make_shared<Counter>(level)) {
  AddOutput(out_);
}
ScopedLineStats::~ScopedLineStats() { RemoveOutput(out_); }
std::size_t ScopedLineStats::Lines() const { return out_->Lines(); }
std::size_t ScopedLineStats::Longest() const { return out_->Longest(); }

ScopedCapture::ScopedCapture(Level level) : out_(std::make_shared<CaptureOutput>(level)) {
  AddOutput(out_);
}

ScopedCapture::~ScopedCapture() { RemoveOutput(out_); }

}  // namespace dpx::logging
