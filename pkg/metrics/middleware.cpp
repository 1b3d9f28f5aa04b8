#include "pkg/metrics/middleware.h"

#include <chrono>

namespace dpx::metrics {

namespace {

struct StatsSettings {
  std::map<std::string, std::string> known_endpoints;
  std::map<std::string, std::string> endpoint_sources;
  std::string default_source;
  Facade* facade;
};

}  // namespace

kdhttp::Middleware RecordStatsMiddleware(std::map<std::string, std::string> known_endpoints,
                                         std::map<std::string, std::string> endpoint_sources,
                                         std::string default_source, Facade& facade) {
  auto settings = std::make_shared<const StatsSettings>(StatsSettings{
      std::move(known_endpoints), std::move(endpoint_sources), std::move(default_source), &facade});
  return [settings](kdhttp::HandlerFunc next) -> kdhttp::HandlerFunc {
    return [settings, next = std::move(next)](kdhttp::Request& req, kdhttp::Response& res) {
      const auto start = std::chrono::steady_clock::now();
      // The target as the client sent it: path plus "?" and the query.
      const std::string& key = req.http.target.empty() ? req.Path() : req.http.target;
      auto path_it = settings->known_endpoints.find(key);
      const std::string& path =
          path_it == settings->known_endpoints.end() ? kUnknownPath : path_it->second;
      auto source_it = settings->endpoint_sources.find(key);
      const std::string& source = source_it == settings->endpoint_sources.end()
                                      ? settings->default_source
                                      : source_it->second;
      next(req, res);
      // A handler that set no status is answered 200 by the server.
      const int status = res.status < 0 ? 200 : res.status;
      settings->facade->RecordHTTPMetrics(path, req.Method(), source, std::to_string(status),
                                          start);
    };
  };
}

namespace {

class MetricsHandler final : public kdhttp::Handler {
 public:
  explicit MetricsHandler(Facade& facade) : facade_(facade) {}

  void ServeHTTP(kdhttp::Request& req, kdhttp::Response& res) override {
    if (req.Path() != "/metrics") {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    res.status = 200;
    res.set_content(facade_.Exposition(), prometheus::kContentType);
  }

  // A scrape carries no body, and nothing else is served; the exposition is
  // not cheap enough to be answered from the server's reserved capacity.
  kdhttp::RequestPolicy Policy(const std::string&, const std::string&) const override {
    return kdhttp::RequestPolicy{0, false};
  }

 private:
  Facade& facade_;
};

}  // namespace

std::shared_ptr<kdhttp::Handler> NewMetricsHandler(Facade& facade) {
  return std::make_shared<MetricsHandler>(facade);
}

}  // namespace dpx::metrics
