// Process-wide chain monitoring: one store of metrics and one spooler that
// writes them into the Checkmk spool directory.
//
// Components get or create their metrics here and keep them where they are
// hot (per frame, per send):
//
//   auto rate = chainmonitoring::Rate(tsb::GetName(tsb::Prefix::kFromRS, source), "ethpd");
//   if (rate) rate->Increment();
//
// A nullptr result means the metric cannot exist (invalid title, already
// logged); callers skip the update.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/chainmonitoring/metrics.h"
#include "pkg/chainmonitoring/store.h"

namespace dpx::chainmonitoring {

class Spooler;

// The process-wide store and spooler (Configure, Start and Stop of the
// spooler are in spooler.h).
Store& DefaultStore();
Spooler& DefaultSpooler();

// Get or create under the spooler's current check name (the configured
// service, or "{{.Service}}" before a valid configuration).
std::shared_ptr<GaugeMetric> Gauge(const std::string& title, const std::string& subtitle);
std::shared_ptr<RateMetric> Rate(const std::string& title, const std::string& subtitle);
std::shared_ptr<StringMetric> String(const std::string& title, const std::string& subtitle);
// The window is the spooler's aggregation interval at creation time.
std::shared_ptr<HistogramMetric> Histogram(const std::string& title);

std::shared_ptr<GaugeMetric> GaugeWithCheck(const std::string& check, const std::string& title,
                                            const std::string& subtitle);
std::shared_ptr<RateMetric> RateWithCheck(const std::string& check, const std::string& title,
                                          const std::string& subtitle);
std::shared_ptr<StringMetric> StringWithCheck(const std::string& check, const std::string& title,
                                              const std::string& subtitle);
std::shared_ptr<HistogramMetric> HistogramWithCheck(const std::string& check,
                                                    const std::string& title);

}  // namespace dpx::chainmonitoring
