// A set of routes with the middleware they share.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/kdhttp/handler.h"

namespace dpx::kdhttp {

// Wrapped by every route-group validation error.
extern const errors::Error ErrRouteGroupValidation;

// Body limit of a route registered without one of its own. Bodies are held
// whole in memory, so a route that takes more (an upload) states its limit.
inline constexpr std::size_t kDefaultMaxBodyBytes = 1024 * 1024;

struct RouteOptions {
  // The most body bytes a request may carry (0: none at all); absent:
  // kDefaultMaxBodyBytes. Larger requests are answered 413 unread.
  std::optional<std::size_t> max_body_bytes;
  // Served from the server's reserved capacity when all slots are taken;
  // only for answers that cost next to nothing (the health routes).
  bool reserved = false;
  // As in RequestPolicy.
  bool raw_body = false;
  std::function<bool(std::string_view address)> admits{};
  std::size_t max_per_client = 0;
};

struct HandlerRoute {
  std::string name;                  // may be empty
  std::shared_ptr<Handler> handler;  // one of handler and handler_func
  HandlerFunc handler_func;
  std::vector<Middleware> middleware;  // for this route only
  RouteOptions options;
};

class RouteGroup {
 public:
  // Appends to the middleware that wraps every route of the group.
  RouteGroup& WithMiddleware(Middleware middleware);

  // Adds a route; replaces an earlier one with the same pattern and method.
  // Does nothing when fn is empty.
  //
  // A pattern is a path whose segments may hold parameters in braces:
  // "/v{version}/ztrpriorityalarms" matches "/v1/ztrpriorityalarms" with
  // version "1"; "{id:[0-9]+}" restricts a parameter by a regular expression.
  // A parameter never spans a "/".
  RouteGroup& WithHandlerFunc(const std::string& pattern, const std::string& method,
                              const std::string& name, HandlerFunc fn,
                              std::vector<Middleware> middleware = {});
  RouteGroup& WithHandler(const std::string& pattern, const std::string& method,
                          const std::string& name, std::shared_ptr<Handler> handler,
                          std::vector<Middleware> middleware = {});

  // Sets the options of a route added before; does nothing when there is
  // none for pattern and method.
  //
  //   group->WithHandlerFunc("/v{version}/upload", "PUT", "upload", fn)
  //       .WithRouteOptions("/v{version}/upload", "PUT", {.max_body_bytes = 4 << 20});
  RouteGroup& WithRouteOptions(const std::string& pattern, const std::string& method,
                               RouteOptions options);

  errors::Error Validate() const;

  // pattern -> method -> route
  const std::map<std::string, std::map<std::string, HandlerRoute>>& Routes() const {
    return handler_routes_;
  }
  const std::vector<Middleware>& GroupMiddleware() const { return middleware_; }

 private:
  std::map<std::string, std::map<std::string, HandlerRoute>> handler_routes_;
  std::vector<Middleware> middleware_;
};

std::shared_ptr<RouteGroup> NewRouteGroup();

// Validate() of a group that may be absent ("nil object").
errors::Error ValidateRouteGroup(const RouteGroup* group);

}  // namespace dpx::kdhttp
