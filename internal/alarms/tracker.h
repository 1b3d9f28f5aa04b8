// Duplicate suppression of priority-alarm events.
//
// HMIs re-upload their alarm files, so the same event state arrives again and
// again. An event that repeats its last forwarded state within the
// time-to-live is ignored; a repeat never extends the window.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "internal/alarms/uic50405/uic50405.h"
#include "pkg/async/time_source.h"

namespace dpx::alarms {

enum class Operation { kProcess, kIgnore };

// At most this many alarm levels get a chain-monitoring title of their own;
// events of further levels are counted under kOtherLevelsTitle, so that an
// upload full of made-up levels cannot fill the spool file.
inline constexpr std::size_t kMaxLevelTitles = 64;
inline constexpr const char* kOtherLevelsTitle = "FromRS_other";
std::string_view ToString(Operation op);  // "process", "ignore"

class Tracker {
 public:
  virtual ~Tracker() = default;
  virtual Operation track(const Evt& event) = 0;
};

class InMemoryTracker final : public Tracker {
 public:
  explicit InMemoryTracker(std::chrono::nanoseconds ttl,
                           const async::TimeSource& time = async::RealTimeSource());

  // "process" (and remembered, with one chain-monitoring count under the
  // event's level) unless the same (veh, id) was processed less than ttl ago
  // with the same state.
  Operation track(const Evt& event) override;

  // Entries held now (expired ones included until the next sweep).
  std::size_t Size() const;

 private:
  struct TrackedEvent {
    std::string state;
    std::chrono::steady_clock::time_point lastUpdate;
  };
  void SweepExpired(std::chrono::steady_clock::time_point now);
  // Counts a processed event under its level's title (requires mu_).
  void RecordMetric(const Evt& event);

  // vehicleID -> eventID -> last processed state
  std::unordered_map<std::string, std::unordered_map<std::string, TrackedEvent>> store_;
  mutable std::mutex mu_;
  const std::chrono::nanoseconds ttl_;
  const async::TimeSource& time_;
  std::size_t size_ = 0;
  std::chrono::steady_clock::time_point last_sweep_;
  // The titles levels have been counted under, at most kMaxLevelTitles.
  std::set<std::string> level_titles_;
  bool warned_level_titles_ = false;
};

// With the monotonic clock, so that wall-clock changes do not move windows.
std::shared_ptr<InMemoryTracker> NewInMemoryTracker(
    std::chrono::nanoseconds ttl, const async::TimeSource& time = async::RealTimeSource());

}  // namespace dpx::alarms
