#include "internal/store/store.h"

#include <mutex>

namespace dpx::store {

void Store::Add(const std::string& frame, Measurement measurement) {
  std::unique_lock lock(mu_);
  entries_.insert_or_assign(frame, std::move(measurement));
}

std::map<std::string, Measurement> Store::GetMeasurements(
    const std::vector<std::string>& frames) const {
  std::map<std::string, Measurement> out;
  std::shared_lock lock(mu_);
  for (const auto& name : frames) {
    if (auto it = entries_.find(name); it != entries_.end()) out.emplace(name, it->second);
  }
  return out;
}

std::vector<Message> Store::GetAllMessages() const {
  std::vector<Message> out;
  std::shared_lock lock(mu_);
  out.reserve(entries_.size());
  for (const auto& [name, m] : entries_) out.push_back(m.Message);
  return out;
}

bool Store::IsEmpty() const {
  std::shared_lock lock(mu_);
  return entries_.empty();
}

}  // namespace dpx::store
