// The pieces of the upload API: the upload handler, the CORS layer, request
// recording and the client-network check.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/alarms/service.h"
#include "pkg/errors/result.h"
#include "pkg/kdhttp/handler.h"
#include "pkg/metrics/metrics.h"
#include "pkg/metrics/middleware.h"

namespace dpx::api {

// More parts than any uploader sends; a form with more is not read further.
inline constexpr std::size_t kMaxFormParts = 16;
// An upload that found no room is asked to come back after this long.
inline constexpr int kRetryAfterSeconds = 5;

// The upload: multipart form read from the raw body, part "file" (else
// "data"), handed to the alarm service; errors answered with the JSON error
// body, 503 with Retry-After when the service has no room for it.
kdhttp::HandlerFunc SendAlarmMessage(std::shared_ptr<alarms::AlarmSender> alarm_service);

// Cross-origin requests from any origin for the given methods: a preflight
// (OPTIONS with Origin and Access-Control-Request-Method) is answered 200
// here; other requests from an origin get Access-Control-Allow-Origin "*".
kdhttp::Middleware CORSMiddleware(std::vector<std::string> allowed_methods);

// Records every request: Prometheus with the label `source`, chain
// monitoring under the title FromRS_<title_source> (a title cannot hold
// every text a label can).
kdhttp::Middleware StatsMiddleware(std::map<std::string, std::string> known_endpoints,
                                   std::string source, std::string title_source,
                                   metrics::Facade& facade);

// An IPv4 or IPv6 network; IPv4 is kept in its IPv4-mapped IPv6 form, so
// that a dual-stack server's "::ffff:10.1.2.3" matches 10.0.0.0/8.
struct Network {
  std::array<std::uint8_t, 16> address{};
  int prefix = 0;  // of the 128 bits
  bool Contains(const std::array<std::uint8_t, 16>& a) const;
};
// "10.0.0.0/8", "fd00::/8", "127.0.0.1" (a single host).
errors::Result<Network> ParseNetwork(std::string_view cidr);
errors::Result<std::array<std::uint8_t, 16>> ParseAddress(std::string_view address);

// Answers 403 (JSON error body "forbidden") to clients outside `networks`,
// with a warning (the first, then at most one a minute); an empty list lets
// everyone through.
kdhttp::Middleware AllowedNetworksMiddleware(std::vector<Network> networks);

// Whether a client address ("10.1.2.3", "::ffff:10.1.2.3") lies in one of
// `networks`, for the server to check before it reads a body; empty when
// the list is empty (everyone).
std::function<bool(std::string_view)> AdmitsFunc(std::vector<Network> networks);

}  // namespace dpx::api
