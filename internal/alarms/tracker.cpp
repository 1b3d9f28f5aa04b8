/*
 * Decides whether an alarm event is processed or ignored as a repeat, from the last processed
 * state held per vehicle and event id. track takes the mutex, sweeps if one is due, then looks the
 * event up; a new, changed or expired state is stored and counted. The sweep and the counting rely
 * on that lock and take none themselves.
 */
#include "internal/alarms/tracker.h"

#include <fmt/format.h>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/metrics.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/logging/logger.h"

namespace dpx::alarms {

std::string_view ToString(Operation op) { return op == Operation::kProcess ? "process" : "ignore"; }

// last_sweep_ is initialised through time_, so time_ must stay declared before it; the time source
// must outlive the tracker.
InMemoryTracker::InMemoryTracker(std::chrono::nanoseconds ttl, const async::TimeSource& time)
    : ttl_(ttl), time_(time), last_sweep_(time_.MonotonicTime()) {}

Operation InMemoryTracker::track(const Evt& event) {
  std::lock_guard lock(mu_);
  const auto now = time_.MonotonicTime();
  // An entry as old as the ttl decides like no entry at all, so dropping
  // those keeps memory bounded without changing any decision. One sweep per
  // ttl keeps the cost per event constant on average.
  if (now - last_sweep_ >= ttl_) SweepExpired(now);
  // Taken only after the sweep, which may erase this vehicle's map and would leave the reference
  // dangling.
  auto& events = store_[event.Veh];
  auto it = events.find(event.Id);
  if (it != events.end() && now - it->second.lastUpdate < ttl_ && it->second.state == event.St) {
    return Operation::kIgnore;
  }
  if (it == events.end()) {
    events.emplace(event.Id, TrackedEvent{event.St, now});
    ++size_;
  } else {
    it->second = TrackedEvent{event.St, now};
  }
  RecordMetric(event);
  return Operation::kProcess;
}

void InMemoryTracker::SweepExpired(std::chrono::steady_clock::time_point now) {
  last_sweep_ = now;
  for (auto v = store_.begin(); v != store_.end();) {
    size_ -=
        std::erase_if(v->second, [&](const auto& e) { return now - e.second.lastUpdate >= ttl_; });
    // A vehicle without entries is dropped too, so vehicle ids do not pile up.
    v = v->second.empty() ? store_.erase(v) : std::next(v);
  }
}

void InMemoryTracker::RecordMetric(const Evt& event) {
  namespace cm = chainmonitoring;
  // Levels differing only in replaced characters share a title: "a/b" and "a_b" both count under
  // FromRS_a_b.
  std::string title =
      cm::tsb::GetName(cm::tsb::Prefix::kFromRS, cm::ReplaceInvalidCharacters(event.Lv, "_"));
  if (!level_titles_.contains(title)) {
    // Sweeps never free a title, so the first 64 keep their places for the tracker's lifetime.
    if (level_titles_.size() < kMaxLevelTitles) {
      level_titles_.insert(title);
    } else {
      if (!warned_level_titles_) {
        logging::Warning(
            fmt::format("more than {} alarm levels: events of further levels are counted under {}",
                        kMaxLevelTitles, kOtherLevelsTitle));
        warned_level_titles_ = true;
      }
      title = kOtherLevelsTitle;
    }
  }
  if (auto rate = cm::Rate(title, "alarms")) rate->Increment();
}

std::size_t InMemoryTracker::Size() const {
  std::lock_guard lock(mu_);
  return size_;
}

std::shared_ptr<InMemoryTracker> NewInMemoryTracker(std::chrono::nanoseconds ttl,
                                                    const async::TimeSource& time) {
  return std::make_shared<InMemoryTracker>(ttl, time);
}

}  // namespace dpx::alarms
