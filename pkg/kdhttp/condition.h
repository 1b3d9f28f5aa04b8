// Readiness: the conjunction of named conditions that components switch.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace dpx::kdhttp {

class ReadinessCondition {
 public:
  explicit ReadinessCondition(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  void SetConditionState(bool ready);
  bool GetConditionState() const;

 private:
  const std::string name_;
  bool is_ready_ = false;
  mutable std::shared_mutex lock_;
};

// Table condition name -> condition. Conditions may be added at any time and
// from any task; they are never removed.
class ReadinessConditions {
 public:
  // A new condition (not ready) under `name`, replacing one of the same name.
  std::shared_ptr<ReadinessCondition> Add(const std::string& name);
  // True when every condition is ready (also when there is none).
  bool AllReady() const;
  // Every condition's current state, names in ascending order.
  std::map<std::string, bool> States() const;
  std::size_t Size() const;

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::shared_ptr<ReadinessCondition>> conditions_;
};

// Where components register their readiness condition: the router, or a
// handler that forwards to its router.
class ReadinessConditionRegistry {
 public:
  virtual ~ReadinessConditionRegistry() = default;
  // A new condition (not ready), replacing one of the same name.
  virtual std::shared_ptr<ReadinessCondition> NewReadinessCondition(const std::string& name) = 0;
};

}  // namespace dpx::kdhttp
