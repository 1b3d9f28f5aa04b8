// HTTP request recording for the kdhttp router.
#pragma once

#include <map>
#include <string>

#include "pkg/kdhttp/handler.h"
#include "pkg/metrics/metrics.h"

namespace dpx::metrics {

// A middleware that records every request through `facade`: metric path
// KnownEndpoints[url] (else "unknown"), source endpointSources[url] (else
// defaultSource), the method and the answered status (200 when the handler
// set none). The url is the request target as sent, query included.
inline const std::string kUnknownPath = "unknown";

kdhttp::Middleware RecordStatsMiddleware(std::map<std::string, std::string> known_endpoints,
                                         std::map<std::string, std::string> endpoint_sources,
                                         std::string default_source, Facade& facade = Default());

// Answers "/metrics" (any method) with the text exposition of the facade's
// registry, every other path with 404. No request may carry a body: one that
// announces one is answered 413 before it is read.
std::shared_ptr<kdhttp::Handler> NewMetricsHandler(Facade& facade = Default());

}  // namespace dpx::metrics
