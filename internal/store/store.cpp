#include "internal/store/store.h"

#include <mutex>

namespace dpx::store {

const Payload::Bytes& Payload::Empty() {
  static const Bytes empty;
  return empty;
}

void Store::Add(const std::string& frame, Measurement measurement) {
  std::unique_lock lock(mu_);
  // The replaced entry is released after the lock: its payload may be the
  // last reference to its bytes.
  auto it = entries_.find(frame);
  if (it == entries_.end()) {
    entries_.emplace(frame, std::move(measurement));
    return;
  }
  std::swap(it->second, measurement);
  lock.unlock();
}

void Store::Put(const std::string& frame, const std::string& source,
                std::chrono::system_clock::time_point received, Payload payload,
                std::chrono::system_clock::time_point expires_at) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = entries_.try_emplace(frame);
  Measurement& m = it->second;
  if (inserted) m.Message.Frame = frame;
  if (m.Message.Source != source) m.Message.Source = source;
  m.Message.Received = received;
  std::swap(m.Message.Message, payload);  // the old bytes go after the lock
  m.ExpiresAt = expires_at;
  lock.unlock();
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
