/*
 * Gives the process one store and one spooler, and short functions that get or create metrics in
 * that store. The functions without a check name ask the spooler for its service and go through
 * the WithCheck functions, which call the store. Both objects are built on first use, so callers
 * need no set-up order between them.
 */
#include "pkg/chainmonitoring/chainmonitoring.h"

#include "pkg/chainmonitoring/spooler.h"

namespace dpx::chainmonitoring {

Store& DefaultStore() {
  // Never destroyed: components may record from tasks that outlive main.
  static Store* store = new Store();
  return *store;
}

Spooler& DefaultSpooler() {
  // The argument builds the store first if needed, so the spooler never refers to a store that
  // does not exist yet. Like the store, it is never destroyed.
  static Spooler* spooler = new Spooler(DefaultStore());
  return *spooler;
}

std::shared_ptr<GaugeMetric> GaugeWithCheck(const std::string& check, const std::string& title,
                                            const std::string& subtitle) {
  return DefaultStore().Gauge(check, title, subtitle);
}

std::shared_ptr<RateMetric> RateWithCheck(const std::string& check, const std::string& title,
                                          const std::string& subtitle) {
  return DefaultStore().Rate(check, title, subtitle);
}

std::shared_ptr<StringMetric> StringWithCheck(const std::string& check, const std::string& title,
                                              const std::string& subtitle) {
  return DefaultStore().String(check, title, subtitle);
}

std::shared_ptr<HistogramMetric> HistogramWithCheck(const std::string& check,
                                                    const std::string& title) {
  // A histogram needs a time window, so this call builds the spooler even though the check name is
  // given.
  return DefaultStore().Histogram(check, title, DefaultSpooler().GetAggregationInterval());
}

// The spooler's lock is released before the store's is taken (lock order
// spooler -> store -> metric).
std::shared_ptr<GaugeMetric> Gauge(const std::string& title, const std::string& subtitle) {
  return GaugeWithCheck(DefaultSpooler().GetService(), title, subtitle);
}

std::shared_ptr<RateMetric> Rate(const std::string& title, const std::string& subtitle) {
  return RateWithCheck(DefaultSpooler().GetService(), title, subtitle);
}

std::shared_ptr<StringMetric> String(const std::string& title, const std::string& subtitle) {
  return StringWithCheck(DefaultSpooler().GetService(), title, subtitle);
}

std::shared_ptr<HistogramMetric> Histogram(const std::string& title) {
  return HistogramWithCheck(DefaultSpooler().GetService(), title);
}

}  // namespace dpx::chainmonitoring
