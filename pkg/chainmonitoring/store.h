// The in-process registry of chain-monitoring metrics, by check name.
//
// Lock order: the spooler's lock, then the metrics table lock, then a
// metric's own lock. Creating a metric and walking the table hold the table
// lock; updating an existing metric holds only that metric's lock.
//
// Each check keeps its metrics twice: in spool order (ascending title, equal
// titles in the order they were added) and by kind and identifier, so that
// both a lookup and an insert cost a logarithm of the check's size.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/async/time_source.h"
#include "pkg/chainmonitoring/metrics.h"
#include "pkg/errors/error.h"

namespace dpx::chainmonitoring {

class Store {
 public:
  using Visit = std::function<errors::Error(const std::string& check, StoredMetric& metric)>;

  // Histograms take their samples' times from `time`.
  explicit Store(const async::TimeSource& time = async::RealTimeSource());
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Empties both tables.
  void Reset();

  // Get or create. nullptr when the title (or subtitle) is invalid (logged at
  // error level, every time) or when the identifier is taken by a metric of
  // the same kind but another concrete type (not logged).
  std::shared_ptr<GaugeMetric> Gauge(const std::string& check, const std::string& title,
                                     const std::string& subtitle);
  std::shared_ptr<RateMetric> Rate(const std::string& check, const std::string& title,
                                   const std::string& subtitle);
  std::shared_ptr<StringMetric> String(const std::string& check, const std::string& title,
                                       const std::string& subtitle);
  // The window is fixed when the histogram is created.
  std::shared_ptr<HistogramMetric> Histogram(const std::string& check, const std::string& title,
                                             std::chrono::nanoseconds interval);

  // Calls visit for every metric while the table lock is held: checks in no
  // fixed order, the metrics of a check in ascending title order. The errors
  // of visit are joined.
  errors::Error ForEachMetric(const Visit& visit);
  errors::Error ForEachStat(const Visit& visit);

  // Adds a statistic (written to the stats spool file).
  void AddStat(const std::string& check, std::shared_ptr<StoredMetric> stat);

 private:
  using Key = std::pair<MetricType, std::vector<std::string>>;
  struct Metrics {
    // Spool order; a multimap keeps equal titles in insertion order.
    std::multimap<std::string, std::shared_ptr<StoredMetric>> byTitle;
    // The first metric added under a kind and identifier keeps it.
    std::map<Key, std::shared_ptr<StoredMetric>> byIdentifier;
  };
  using Table = std::map<std::string, Metrics>;

  // Requires metrics_mu_.
  std::shared_ptr<StoredMetric> FindMetric(const std::string& check, MetricType type,
                                           const std::vector<std::string>& titles) const;
  static void AddVariable(Table& table, const std::string& check,
                          std::shared_ptr<StoredMetric> metric);
  static errors::Error ForEach(Table& table, const Visit& visit);

  template <typename M, typename Make>
  std::shared_ptr<M> GetOrCreate(const std::string& check, MetricType type,
                                 const std::vector<std::string>& titles, const char* kind_fail,
                                 const char* kind_added, Make make);

  const async::TimeSource& time_;
  std::mutex metrics_mu_;
  Table metrics_;
  std::mutex stats_mu_;
  Table stats_;
};

}  // namespace dpx::chainmonitoring
