/*
 * Collects routes by pattern and method, plus the middleware they share, through calls that can be
 * chained. These calls report no errors: a route without a handler, or options for an unknown
 * route, is dropped silently, and Validate shows only what the group finally holds. Options belong
 * to a stored route, so they must be set after it is added.
 */
#include "pkg/kdhttp/route_group.h"

namespace dpx::kdhttp {

const errors::Error ErrRouteGroupValidation = errors::New("route group validation error");

RouteGroup& RouteGroup::WithMiddleware(Middleware middleware) {
  middleware_.push_back(std::move(middleware));
  return *this;
}

RouteGroup& RouteGroup::WithHandlerFunc(const std::string& pattern, const std::string& method,
                                        const std::string& name, HandlerFunc fn,
                                        std::vector<Middleware> middleware) {
  if (!fn) return *this;
  // Replaces the whole entry, so options set for an earlier route of the same pattern and method
  // return to their defaults.
  handler_routes_[pattern][method] =
      HandlerRoute{name, nullptr, std::move(fn), std::move(middleware), {}};
  return *this;
}

RouteGroup& RouteGroup::WithHandler(const std::string& pattern, const std::string& method,
                                    const std::string& name, std::shared_ptr<Handler> handler,
                                    std::vector<Middleware> middleware) {
  if (!handler) return *this;
  handler_routes_[pattern][method] =
      HandlerRoute{name, std::move(handler), nullptr, std::move(middleware), {}};
  return *this;
}

RouteGroup& RouteGroup::WithRouteOptions(const std::string& pattern, const std::string& method,
                                         RouteOptions options) {
  auto methods = handler_routes_.find(pattern);
  // Looked up with find because operator[] would create an entry without routes.
  if (methods == handler_routes_.end()) return *this;
  auto route = methods->second.find(method);
  // All options are replaced, not merged with those set before.
  if (route != methods->second.end()) route->second.options = options;
  return *this;
}

errors::Error RouteGroup::Validate() const { return ValidateRouteGroup(this); }

errors::Error ValidateRouteGroup(const RouteGroup* group) {
  if (group == nullptr) return errors::Wrap(ErrRouteGroupValidation, errors::New("nil object"));
  // Also reached when every route added had an empty handler.
  if (group->Routes().empty()) {
    return errors::Wrap(ErrRouteGroupValidation, errors::New("no routes supplied"));
  }
  for (const auto& [pattern, methods] : group->Routes()) {
    for (const auto& [method, route] : methods) {
      if (!route.handler && !route.handler_func) {
        return errors::Wrap(
            ErrRouteGroupValidation,
            errors::Errorf("no handler or handlerFunc for route[{} - {}]", pattern, method));
      }
    }
  }
  // An empty Error means the group is valid.
  return {};
}

std::shared_ptr<RouteGroup> NewRouteGroup() { return std::make_shared<RouteGroup>(); }

}  // namespace dpx::kdhttp
