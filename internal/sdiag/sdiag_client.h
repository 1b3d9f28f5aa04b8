// The client of SDiag, the train's diagnostic server (CAF's SDiag HTTP API).
//
// One Client is shared by the vargroup manager, the counters task and the
// open-events task; it is safe for concurrent use and keeps connections
// alive. Every request carries SDiag's headers and is timed in chain
// monitoring under "ToRS_SDiag_<path>_<class>":
//
//   auto req = sdiag::NewRequestWithSdiagHeaders("GET", url, "", "");
//   auto resp = client->Do(*req);           // transport errors only
//   if (resp->status == 404) ...;           // status codes are the caller's
//   if (resp->body_error) ...;              // the body could not be read whole
//
// Answers are bounded: a body larger than the client's limit is not read
// further and reported in `body_error`.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sdiag/config/config.h"
#include "pkg/async/stop_signal.h"
#include "pkg/errors/result.h"

namespace dpx::sdiag {

// SDiag's media type, the default "Accept" of every request.
inline constexpr const char* kMediaType = "application/vnd.cafpasdiag.v1+json";
// The time limit of one whole exchange.
inline constexpr std::chrono::seconds kRequestTimeout{5};
// The largest answer body read (SDiag's largest answers, the open events of a
// source, are a few hundred kilobytes).
inline constexpr std::size_t kMaxBodyBytes = 4u << 20;

// The deepest nesting of arrays and objects read from an SDiag JSON answer
// (its answers need 5).
inline constexpr int kMaxJSONDepth = 32;

// Checks that a JSON text nests no deeper than `max_depth` before it is
// parsed, so that a hostile answer cannot make the parser build (and later
// tear down) an arbitrarily deep tree.
errors::Error CheckJSONDepth(std::string_view text, int max_depth = kMaxJSONDepth);

// The result of an exchange abandoned because its stop signal fired:
// "request stopped".
extern const errors::Error ErrStopped;

// Query parameters: a key may carry several values, kept in order.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string url;  // absolute, with the encoded query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of a header ("" when absent); names compare without case.
  std::string Header(const std::string& name) const;
  void SetHeader(const std::string& name, std::string value);
};

struct Response {
  int status = 0;
  std::string body;
  // Set when the status arrived but the body could not be read whole (too
  // large, connection lost or time limit reached while reading it).
  errors::Error body_error;
};

// A request with SDiag's headers: "Accept" (`accept`, or kMediaType when
// empty), "Accept-Language" "en_GB", "Content-Type" "application/json"; the
// URL's own query parameters plus `query`, encoded with sorted keys. A URL
// that does not parse is refused.
errors::Result<Request> NewRequestWithSdiagHeaderAndQueryParams(const std::string& method,
                                                                const std::string& url,
                                                                const std::string& accept,
                                                                const QueryParams& query,
                                                                std::string body);
errors::Result<Request> NewRequestWithSdiagHeaders(const std::string& method,
                                                   const std::string& url,
                                                   const std::string& accept, std::string body);

// `base` joined with further path parts, each with its surrounding "/"
// removed: JoinURL("http://h:1", "/a/b/", "c") is "http://h:1/a/b/c".
std::string JoinURL(const std::string& base, const std::vector<std::string>& parts);

// Standard form encoding with sorted keys ("a=1&b=x+y").
std::string EncodeQuery(QueryParams params);

class Client {
 public:
  // `timeout` bounds each whole exchange; `max_body_bytes` each answer body.
  explicit Client(Config config, std::chrono::milliseconds timeout = kRequestTimeout,
                  std::size_t max_body_bytes = kMaxBodyBytes);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request. A transport error or time-out before the status
  // arrived is returned as the error. A request whose URL path is not a valid
  // path pattern cannot be traced and is not sent.
  errors::Result<Response> Do(const Request& request) const;
  // The same, cut short when `stop` fires: the exchange is abandoned at once
  // (its connection is closed) and ErrStopped is returned, so that a server
  // that accepts and never answers does not hold up a shutdown.
  errors::Result<Response> Do(const Request& request, const async::StopSignal& stop) const;

  const Config& config() const { return config_; }

 private:
  // One easy handle with the multi handle that drives it; the multi handle
  // keeps the connection cache, so that a reused handle reuses its connection.
  struct Handle;
  std::unique_ptr<Handle> Acquire() const;
  void Release(std::unique_ptr<Handle> handle) const;

  const Config config_;
  const long timeout_ms_;
  const std::size_t max_body_bytes_;
  const std::string trace_title_;
  mutable std::mutex pool_mu_;
  mutable std::vector<std::unique_ptr<Handle>> idle_;
};

using ClientPtr = std::shared_ptr<const Client>;

}  // namespace dpx::sdiag
