// The scrape endpoint.
#include "pkg/async/server.h"
#include "pkg/metrics/metrics.h"
#include "pkg/metrics/middleware.h"

namespace dpx::metrics {

ShutdownFunc Facade::ServeMetrics(async::TaskCounter& tasks) {
  const int port = PrometheusPort();
  if (port == 0) return [] {};
  return async::StartServer(tasks, "", port, NewMetricsHandler(*this));
}

}  // namespace dpx::metrics
