/*
 * Finds or creates metrics by check, kind and title, and walks them for a visitor. The typed
 * getters differ only in the key, log texts and factory they pass to GetOrCreate, which looks up,
 * creates and files a metric as one step under metrics_mu_. Statistics come ready-made through
 * AddStat into a second table with its own mutex, so a walk of one table does not block the other.
 */
#include "pkg/chainmonitoring/store.h"

#include <utility>

#include "pkg/logging/logger.h"

namespace dpx::chainmonitoring {

// The time source is held by reference and handed to each new histogram, so it must outlive the
// store.
Store::Store(const async::TimeSource& time) : time_(time) { Reset(); }

// The one place that holds both mutexes; any other code that needs both must take them in this
// order. Metrics that callers still hold survive, but the store no longer finds them.
void Store::Reset() {
  std::lock_guard metrics_lock(metrics_mu_);
  std::lock_guard stats_lock(stats_mu_);
  metrics_.clear();
  stats_.clear();
}

std::shared_ptr<StoredMetric> Store::FindMetric(const std::string& check, MetricType type,
                                                const std::vector<std::string>& titles) const {
  auto it = metrics_.find(check);
  if (it == metrics_.end()) return nullptr;
  Key wanted{type, {}};
  // Empty titles are left out of the key, so {"a", ""} looks up {"a"}. The result must equal what
  // the metric's GetIdentifier returned in AddVariable, or the lookup misses.
  for (const auto& t : titles) {
    if (!t.empty()) wanted.second.push_back(t);
  }
  auto found = it->second.byIdentifier.find(wanted);
  return found == it->second.byIdentifier.end() ? nullptr : found->second;
}

void Store::AddVariable(Table& table, const std::string& check,
                        std::shared_ptr<StoredMetric> metric) {
  auto& entries = table[check];
  // A second metric with the same kind and identifier changes nothing here but still gets its own
  // byTitle entry, so walks visit both.
  entries.byIdentifier.try_emplace(Key{metric->GetMetricType(), metric->GetIdentifier()}, metric);
  std::string title = metric->GetTitle();
  entries.byTitle.emplace(std::move(title), std::move(metric));
}

template <typename M, typename Make>
std::shared_ptr<M> Store::GetOrCreate(const std::string& check, MetricType type,
                                      const std::vector<std::string>& titles, const char* kind_fail,
                                      const char* kind_added, Make make) {
  // Held from the lookup to the insert: if it were released between them, two threads could both
  // miss and each create the metric.
  std::lock_guard lock(metrics_mu_);
  if (auto found = FindMetric(check, type, titles)) {
    return std::dynamic_pointer_cast<M>(found);
  }
  errors::Result<std::shared_ptr<M>> made = make();
  // Nothing is filed on failure, so the next call with the same titles tries and logs again.
  if (!made.ok()) {
    logging::Error(kind_fail, {{"error", made.error()}});
    return nullptr;
  }
  std::shared_ptr<M> metric = std::move(made).value();
  AddVariable(metrics_, check, metric);
  logging::Debug(std::string(kind_added) + metric->GetTitle());
  return metric;
}

std::shared_ptr<GaugeMetric> Store::Gauge(const std::string& check, const std::string& title,
                                          const std::string& subtitle) {
  return GetOrCreate<GaugeMetric>(
      check, MetricType::kGauge, {title, subtitle}, "Cannot add Chain monitoring gauge metric",
      "Added Chain Monitoring gauge metric ", [&] { return GaugeMetric::New(title, subtitle); });
}

std::shared_ptr<RateMetric> Store::Rate(const std::string& check, const std::string& title,
                                        const std::string& subtitle) {
  return GetOrCreate<RateMetric>(
      check, MetricType::kRate, {title, subtitle}, "Cannot add Chain Monitoring rate metric",
      "Added Chain Monitoring rate metric ", [&] { return RateMetric::New(title, subtitle); });
}

std::shared_ptr<StringMetric> Store::String(const std::string& check, const std::string& title,
                                            const std::string& subtitle) {
  return GetOrCreate<StringMetric>(
      check, MetricType::kString, {title, subtitle}, "Cannot add Chain Monitoring string metric",
      "Added Chain Monitoring string metric ", [&] { return StringMetric::New(title, subtitle); });
}

std::shared_ptr<HistogramMetric> Store::Histogram(const std::string& check,
                                                  const std::string& title,
                                                  std::chrono::nanoseconds interval) {
  // The interval is not part of the key, so a later call with another interval gets the existing
  // histogram.
  return GetOrCreate<HistogramMetric>(check, MetricType::kHistogram, {title},
                                      "Cannot add Chain Monitoring histogram metric",
                                      "Added Chain Monitoring histogram metric ",
                                      [&] { return HistogramMetric::New(title, interval, time_); });
}

void Store::AddStat(const std::string& check, std::shared_ptr<StoredMetric> stat) {
  if (!stat) return;
  std::lock_guard lock(stats_mu_);
  AddVariable(stats_, check, std::move(stat));
}

// The caller holds the table's mutex, which is not recursive, so visit must not call back into the
// store for the same table. An error from visit is collected and the walk goes on.
errors::Error Store::ForEach(Table& table, const Visit& visit) {
  std::vector<errors::Error> errs;
  for (auto& [check, entries] : table) {
    for (auto& [title, m] : entries.byTitle) {
      if (auto err = visit(check, *m)) errs.push_back(std::move(err));
    }
  }
  return errors::Join(errs);
}

errors::Error Store::ForEachMetric(const Visit& visit) {
  std::lock_guard lock(metrics_mu_);
  return ForEach(metrics_, visit);
}

errors::Error Store::ForEachStat(const Visit& visit) {
  std::lock_guard lock(stats_mu_);
  return ForEach(stats_, visit);
}

}  // namespace dpx::chainmonitoring
