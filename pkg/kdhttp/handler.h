// Request, response, handler and middleware types of the service's HTTP
// interface.
//
// The server runner (pkg/async/server.h) parses requests with cpp-httplib and
// hands every request to one Handler, usually a Router. A handler sees the
// parsed request (method, path, headers, query parameters, the whole body and
// multipart form files, unless its route takes the raw body) together with
// what the router found out: the matched route pattern, the path parameters
// and the values that middleware attached.
#pragma once

#include <httplib.h>

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dpx::kdhttp {

class ReadinessConditions;

using RawRequest = httplib::Request;
// Status (-1 until set: the server then answers 200), headers and body.
using Response = httplib::Response;

// Values attached to one request while it passes the router and middleware.
struct Context {
  // "readinessConditions": set by ReadinessMiddleware on the health routes.
  std::shared_ptr<const ReadinessConditions> readiness_conditions;
  // "routeName": the matched route's name, set first on every registered route.
  std::optional<std::string> route_name;
  // Free slots for middleware of other packages.
  std::map<std::string, std::any> values;
};

struct Request {
  explicit Request(const RawRequest& raw) : http(raw) {}

  const std::string& Method() const { return http.method; }
  // The decoded path, without the query.
  const std::string& Path() const { return http.path; }
  // A path parameter of the matched pattern ("version" of "/v{version}/x"), or "".
  std::string PathParam(const std::string& name) const {
    auto it = path_params.find(name);
    return it == path_params.end() ? std::string() : it->second;
  }

  const RawRequest& http;
  // The pattern of the matched route, empty when no route matched.
  std::string pattern;
  std::map<std::string, std::string> path_params;
  Context context;
};

using HandlerFunc = std::function<void(Request&, Response&)>;

// What the server must know of a request before it reads the body.
struct RequestPolicy {
  // The most body bytes the request may carry, checked against its
  // Content-Length before anything is read; absent: the server's own limit.
  std::optional<std::size_t> max_body_bytes;
  // A cheap answer (health) that the server gives from its reserved capacity
  // when every connection slot is taken, so that a supervisor still sees the
  // service alive while clients hold all slots.
  bool reserved = false;
  // The handler takes the body as it came: a multipart form is not parsed
  // by the server, so that the handler answers a malformed one itself.
  bool raw_body = false;
  // The client addresses the route serves ("127.0.0.1", "::ffff:10.1.2.3");
  // empty: all. The request of any other client is handed to the handler
  // without its body, which is never read, and its connection is closed.
  std::function<bool(std::string_view address)> admits{};
  // Requests of this route one client address may have in progress at
  // once; more are answered 503. 0: no limit.
  std::size_t max_per_client = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Must not throw: the server answers 500 and logs when one does anyway.
  virtual void ServeHTTP(Request& req, Response& res) = 0;
  // Asked with the decoded path once the header is read. Must be cheap,
  // thread-safe and must not throw.
  virtual RequestPolicy Policy(const std::string& /*method*/, const std::string& /*path*/) const {
    return {};
  }
};

// Wraps a handler into another one; the first middleware of a list is the
// outermost.
using Middleware = std::function<HandlerFunc(HandlerFunc next)>;

// A Handler that calls fn.
std::shared_ptr<Handler> HandlerFromFunc(HandlerFunc fn);

}  // namespace dpx::kdhttp
