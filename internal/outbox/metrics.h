// The outbox's figures where the service publishes its own:
//   - Prometheus: outbox_messages{stream}, outbox_bytes{stream},
//     outbox_oldest_age_seconds{stream} (gauges), outbox_sent_total{stream}
//     and outbox_dropped_total{stream,reason} (counters, reason "full" or
//     "refused"), read from Stats at each scrape, so that nothing is kept or
//     updated between scrapes;
//   - chain monitoring: the same figures under the titles
//     "ToQUIL_Outbox_<stream>", updated by Publish(), which the service's
//     periodic task calls;
//   - /infoz: InfoJSON(), the backlog per stream.
//
//   auto box = outbox::Open(cfg.outbox, loop);
//   outbox::MetricsPublisher published(*box);   // before the outbox goes away
//   ... every few seconds: published.Publish();
//   router->AddInfo("outbox", [&box] { return outbox::InfoJSON(*box); });
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/outbox/outbox.h"
#include "pkg/async/time_source.h"
#include "pkg/errors/error.h"
#include "pkg/metrics/prometheus.h"

namespace dpx::outbox {

class MetricsPublisher {
 public:
  // Registers the Prometheus families in `registry`; a failure is logged and
  // kept (Registered()). The outbox must outlive the publisher.
  explicit MetricsPublisher(
      const Outbox& box,
      metrics::prometheus::Registry& registry = metrics::prometheus::DefaultRegistry(),
      const async::TimeSource& time = async::RealTimeSource());
  // Unregisters; a scrape running meanwhile sees no outbox figures.
  ~MetricsPublisher();
  MetricsPublisher(const MetricsPublisher&) = delete;
  MetricsPublisher& operator=(const MetricsPublisher&) = delete;

  const errors::Error& Registered() const { return registered_; }

  // Puts the current figures into chain monitoring.
  void Publish();

 private:
  struct Collector;
  struct ChainMetrics;

  metrics::prometheus::Registry& registry_;
  std::shared_ptr<Collector> collector_;
  std::unique_ptr<ChainMetrics> chain_;
  errors::Error registered_;
};

// The backlog per stream as a JSON object:
// {"shore_events":{"messages":2,"bytes":512,"oldest_age_seconds":3.5,
//  "in_memory":false},"shore_jru":{...},"vt_events":{...}}
std::string InfoJSON(const Outbox& box,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace dpx::outbox
