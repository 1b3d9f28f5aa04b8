#include "pkg/logging/capture.h"

namespace dpx::logging {

void CaptureOutput::Write(const Entry& entry) {
  CapturedEntry c{entry.level, entry.message, {}};
  for (const auto& f : entry.fields) c.fields[f.key()] = f.Text();
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(c));
}

std::vector<CapturedEntry> CaptureOutput::Entries() const {
  std::lock_guard lock(mu_);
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

ScopedCapture::ScopedCapture(Level level) : out_(std::make_shared<CaptureOutput>(level)) {
  AddOutput(out_);
}

ScopedCapture::~ScopedCapture() { RemoveOutput(out_); }

}  // namespace dpx::logging
