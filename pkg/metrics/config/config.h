// The `metrics` section of the service configuration.
#pragma once

#include <optional>

namespace dpx::metrics {

struct PrometheusConfig {
  int port = 0;          // required (not 0) when enabled
  bool enabled = false;  // expose "/metrics" on `port`
};

struct Config {
  // The facade also records HTTP and UDP events as chain-monitoring metrics.
  bool chainmonitoring = false;
  // Absent when the file has no `prometheus` table: Prometheus is disabled.
  std::optional<PrometheusConfig> prometheus;
};

}  // namespace dpx::metrics
