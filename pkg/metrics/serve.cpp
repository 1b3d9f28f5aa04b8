// The scrape endpoint.
#include "pkg/async/server.h"
#include "pkg/metrics/metrics.h"
#include "pkg/metrics/middleware.h"

namespace dpx::metrics {

namespace {

// One scraper, sometimes two, and an operator's curl: a few slots do, and
// the descriptors they would take stay free for the service's own sockets
// when a client floods the endpoint.
constexpr std::size_t kScrapeConnections = 16;

}  // namespace

ShutdownFunc Facade::ServeMetrics(async::Dispatcher& loop, async::TaskCounter& tasks) {
  const int port = PrometheusPort();
  if (port == 0) return [] {};
  async::ServerOptions opts;
  opts.max_connections = kScrapeConnections;
  opts.max_reserved_connections = kScrapeConnections;
  auto server =
      async::StartServerWithOptions(loop, tasks, "", port, NewMetricsHandler(*this), opts);
  return [server] { server->Shutdown(); };
}

}  // namespace dpx::metrics
