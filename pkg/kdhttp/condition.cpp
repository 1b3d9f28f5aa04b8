/*
 * Keeps a readiness flag per component and combines them on request. The table and each flag have
 * separate locks, so switching a flag never waits for the table; readers lock the table first,
 * then one flag at a time.
 */
#include "pkg/kdhttp/condition.h"

#include <mutex>

namespace dpx::kdhttp {

void ReadinessCondition::SetConditionState(bool ready) {
  std::unique_lock lock(lock_);
  is_ready_ = ready;
}

bool ReadinessCondition::GetConditionState() const {
  std::shared_lock lock(lock_);
  return is_ready_;
}

std::shared_ptr<ReadinessCondition> ReadinessConditions::Add(const std::string& name) {
  auto cond = std::make_shared<ReadinessCondition>(name);
  std::unique_lock lock(lock_);
  // A replaced condition stays usable for whoever holds it but no longer counts.
  conditions_[name] = cond;
  return cond;
}

bool ReadinessConditions::AllReady() const {
  std::shared_lock lock(lock_);
  for (const auto& [name, cond] : conditions_) {
    if (!cond->GetConditionState()) return false;
  }
  return true;
}

std::map<std::string, bool> ReadinessConditions::States() const {
  std::shared_lock lock(lock_);
  std::map<std::string, bool> states;
  // Flags are read one after another, so one may switch meanwhile.
  for (const auto& [name, cond] : conditions_) states.emplace(name, cond->GetConditionState());
  return states;
}

std::size_t ReadinessConditions::Size() const {
  std::shared_lock lock(lock_);
  return conditions_.size();
}

}  // namespace dpx::kdhttp
