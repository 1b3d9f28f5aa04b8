/*
 * Maps HTTP requests to handlers by matching the path against regular expressions built from brace
 * patterns. RegisterGroup compiles and wraps a whole group in local lists, then adds it to the
 * shared tables under the exclusive lock. ServeHTTP and Policy walk the same list in the same
 * order under a shared lock, so the limits chosen for a request belong to the route that will
 * serve it. The info sections have a mutex of their own. The health endpoints are an ordinary
 * route group, registered while the router is being made.
 */
#include "pkg/kdhttp/router.h"

#include <re2/re2.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "pkg/kdhttp/json_escape.h"

namespace dpx::kdhttp {

// Filled in by RegisterGroup and from then on held as a pointer to const, so a request can go on
// using a route after the routing lock is released.
struct Router::Route {
  std::string pattern;
  std::string method;
  std::unique_ptr<RE2> regex;
  std::vector<std::string> param_names;  // capture group i+1 -> name
  HandlerFunc handler;
  RouteOptions options;
};

namespace {

// Lets health paths be configured with or without the slash: "infoz" becomes "/infoz", "/health"
// stays as it is, and an empty path becomes "/".
std::string PreparePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  return "/" + path;
}

// Turns "/v{version}/x" into an anchored expression with one capture group
// per parameter.
errors::Error CompilePattern(const std::string& pattern, std::string* expr,
                             std::vector<std::string>* names) {
  if (pattern.empty() || pattern[0] != '/') {
    return errors::Errorf("route pattern \"{}\" does not start with /", pattern);
  }
  // Literal text is collected and quoted piece by piece, so a dot in a pattern matches only a dot.
  // "/v{version}/x" ends up as "^\/v((?:[^/]+))\/x$" with the one name "version".
  std::string out = "^";
  std::string literal;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] == '}')
      return errors::Errorf("unbalanced braces in route pattern \"{}\"", pattern);
    if (pattern[i] != '{') {
      literal += pattern[i++];
      continue;
    }
    // Counting the depth lets a parameter's own expression contain braces: "{id:[0-9]{4}}" ends at
    // the last brace, which leaves "id:[0-9]{4}" as the inner text.
    int depth = 0;
    std::size_t end = i;
    for (; end < pattern.size(); ++end) {
      if (pattern[end] == '{') ++depth;
      if (pattern[end] == '}' && --depth == 0) break;
    }
    if (end == pattern.size()) {
      return errors::Errorf("unbalanced braces in route pattern \"{}\"", pattern);
    }
    std::string inner = pattern.substr(i + 1, end - i - 1);
    std::string name = inner;
    std::string re = "[^/]+";
    // Only the first colon separates name and expression; later ones belong to the expression.
    // Without a colon the parameter matches one or more characters up to the next slash.
    if (auto colon = inner.find(':'); colon != std::string::npos) {
      name = inner.substr(0, colon);
      re = inner.substr(colon + 1);
    }
    if (name.empty()) return errors::Errorf("unnamed parameter in route pattern \"{}\"", pattern);
    out += RE2::QuoteMeta(literal);
    literal.clear();
    // Name i is paired with capture group i+1, so an expression written inside a parameter must
    // use non-capturing groups, or the names after it shift.
    out += "((?:" + re + "))";
    names->push_back(name);
    i = end + 1;
  }
  out += RE2::QuoteMeta(literal) + "$";
  *expr = out;
  return {};
}

void Liveness(Request&, Response& res) { res.status = 200; }

void Readiness(Request& req, Response& res) {
  res.status = GetReadinessConditionsFromCtx(req)->AllReady() ? 200 : 500;
}

}  // namespace

Router::Router(std::string service_name)
    : service_name_(std::move(service_name)),
      readiness_conditions_(std::make_shared<ReadinessConditions>()) {}

Router::~Router() = default;

std::shared_ptr<ReadinessCondition> Router::NewReadinessCondition(const std::string& name) {
  return readiness_conditions_->Add(name);
}

void Router::AddInfo(const std::string& key, std::function<std::string()> info) {
  std::lock_guard lock(info_mu_);
  infos_[key] = std::move(info);
}

std::map<std::string, std::string> Router::InfoSections() const {
  std::map<std::string, std::function<std::string()>> infos;
  {
    std::lock_guard lock(info_mu_);
    // The callbacks are copied here and run after the lock is released, so a slow one does not
    // hold up AddInfo, and one that calls AddInfo itself does not deadlock.
    infos = infos_;
  }
  std::map<std::string, std::string> out;
  // Calling an empty std::function would throw, so such a section gives the JSON text null
  // instead.
  for (const auto& [key, info] : infos) out[key] = info ? info() : "null";
  return out;
}

// The middleware shares the table itself, not a snapshot, so conditions added after registration
// show up in later requests.
Middleware Router::ReadinessMiddleware() const {
  std::shared_ptr<const ReadinessConditions> conditions = readiness_conditions_;
  return [conditions](HandlerFunc next) -> HandlerFunc {
    return [conditions, next = std::move(next)](Request& req, Response& res) {
      req.context.readiness_conditions = conditions;
      next(req, res);
    };
  };
}

std::string Router::RouteName(const std::string& pattern, const std::string& method) const {
  std::shared_lock lock(lock_);
  auto it = route_names_.find(pattern + "-" + method);
  return it == route_names_.end() ? std::string() : it->second;
}

// Captures `this` unowned, which holds because the wrapped handler is stored in this router's own
// routes; the router must outlive a running request. The key uses the request's method, so one
// pattern can have a name per method.
HandlerFunc Router::NameMiddleware(const std::string& pattern, HandlerFunc next) const {
  return [this, pattern, next = std::move(next)](Request& req, Response& res) {
    std::string key = pattern + "-" + req.Method();
    {
      std::shared_lock lock(lock_);
      auto it = route_names_.find(key);
      req.context.route_name = it == route_names_.end() ? key : it->second;
    }
    next(req, res);
  };
}

// All or nothing: an invalid pattern returns before the shared tables are touched, so no part of
// the group becomes reachable.
errors::Error Router::RegisterGroup(const std::shared_ptr<RouteGroup>& group) {
  if (auto err = ValidateRouteGroup(group.get())) return err;
  std::vector<std::shared_ptr<const Route>> routes;
  std::vector<std::pair<std::string, std::string>> names;
  for (const auto& [pattern, methods] : group->Routes()) {
    std::string expr;
    std::vector<std::string> params;
    if (auto err = CompilePattern(pattern, &expr, &params)) {
      return errors::Wrap(ErrRouteGroupValidation, err);
    }
    for (const auto& [method, route] : methods) {
      auto r = std::make_shared<Route>();
      r->pattern = pattern;
      r->method = method;
      r->param_names = params;
      r->options = route.options;
      r->regex = std::make_unique<RE2>(expr);
      // RE2 reports a bad expression through ok() instead of throwing, so a parameter's faulty
      // expression is caught here and not at the first request.
      if (!r->regex->ok()) {
        return errors::Wrap(
            ErrRouteGroupValidation,
            errors::Errorf("invalid route pattern \"{}\": {}", pattern, r->regex->error()));
      }
      HandlerFunc h = route.handler_func;
      // A handler object takes precedence over a handler function.
      if (route.handler) {
        h = [handler = route.handler](Request& req, Response& res) {
          handler->ServeHTTP(req, res);
        };
      }
      // Wrapping runs from last to first so that the first one listed ends up outermost. With
      // group middleware g1, g2 and route middleware r, a request passes g1, g2, r and then the
      // handler.
      for (auto it = route.middleware.rbegin(); it != route.middleware.rend(); ++it) h = (*it)(h);
      const auto& group_mw = group->GroupMiddleware();
      for (auto it = group_mw.rbegin(); it != group_mw.rend(); ++it) h = (*it)(h);
      // Naming goes on last and so runs first, which lets the middleware read the route name from
      // the context.
      r->handler = NameMiddleware(pattern, std::move(h));
      routes.push_back(std::move(r));
      std::string key = pattern + "-" + method;
      names.emplace_back(key, route.name.empty() ? key : route.name);
    }
  }
  std::unique_lock lock(lock_);
  for (auto& r : routes) routes_.push_back(std::move(r));
  for (auto& [key, name] : names) route_names_[key] = name;
  return {};
}

void Router::ServeHTTP(Request& req, Response& res) {
  // Filled under the lock and used after it. The handler must run unlocked, because NameMiddleware
  // takes lock_ again and one thread must not lock a shared_mutex twice.
  std::shared_ptr<const Route> found;
  std::set<std::string> allowed;
  std::vector<std::string> values;
  {
    std::shared_lock lock(lock_);
    for (const auto& route : routes_) {
      int n = static_cast<int>(route->param_names.size());
      // RE2 writes each capture through an Arg into these strings, so the vectors keep their size
      // from here until the match is done.
      std::vector<std::string> captured(n);
      std::vector<RE2::Arg> args(n);
      std::vector<const RE2::Arg*> argp(n);
      for (int i = 0; i < n; ++i) {
        args[i] = &captured[i];
        argp[i] = &args[i];
      }
      if (!RE2::FullMatchN(req.Path(), *route->regex, argp.data(), n)) continue;
      // The path is known but not for this method. The search goes on, since a later route may
      // have the same path with the right method.
      if (route->method != req.Method()) {
        allowed.insert(route->method);
        continue;
      }
      found = route;
      values = std::move(captured);
      break;
    }
  }
  if (!found) {
    if (!allowed.empty()) {
      std::string allow;
      // The set gives distinct methods in ascending order, for example "POST, PUT".
      for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
      res.set_header("Allow", allow);
      res.status = 405;
      return;
    }
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  req.pattern = found->pattern;
  for (std::size_t i = 0; i < values.size(); ++i) {
    req.path_params[found->param_names[i]] = std::move(values[i]);
  }
  found->handler(req, res);
}

RequestPolicy Router::Policy(const std::string& method, const std::string& path) const {
  std::shared_lock lock(lock_);
  for (const auto& route : routes_) {
    if (route->method != method || !RE2::FullMatch(path, *route->regex)) continue;
    const RouteOptions& o = route->options;
    // An explicit limit of 0 is kept, as value_or only fills in for an unset one.
    return RequestPolicy{o.max_body_bytes.value_or(kDefaultMaxBodyBytes), o.reserved, o.raw_body,
                         o.admits, o.max_per_client};
  }
  // Unknown paths and unregistered methods are answered without a body.
  return RequestPolicy{0, false};
}

errors::Result<std::string> InfoBody(const std::string& service_name,
                                     const std::map<std::string, bool>& conditions,
                                     const std::map<std::string, std::string>& sections) {
  try {
    nlohmann::ordered_json body;
    body["service_name"] = service_name;
    nlohmann::ordered_json conds = nlohmann::ordered_json::object();
    for (const auto& [name, ready] : conditions) conds[name] = ready;  // ascending
    body["readiness_conditions"] = std::move(conds);
    for (const auto& [key, text] : sections) {
      // The two fixed keys are already written; a section using one of them is dropped.
      if (key == "service_name" || key == "readiness_conditions") continue;
      body[key] = nlohmann::ordered_json::parse(text, nullptr, false);  // discarded: null
      if (body[key].is_discarded()) body[key] = nullptr;
    }
    // The replace handler turns invalid UTF-8 into the replacement character, where the default
    // would throw.
    return EscapeJSONText(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return errors::Errorf("failed to encode info response: {}", e.what());
  }
}

// Does not return null, so callers can use the result unchecked even if ReadinessMiddleware did
// not run.
std::shared_ptr<const ReadinessConditions> GetReadinessConditionsFromCtx(const Request& req) {
  if (req.context.readiness_conditions) return req.context.readiness_conditions;
  static const auto kEmpty = std::make_shared<const ReadinessConditions>();
  return kEmpty;
}

errors::Result<std::shared_ptr<Router>> NewRouter(const std::string& service_name) {
  return NewRouterWithConfig(service_name, HealthEndpointsConfig{"infoz", "livez", "readyz"});
}

errors::Result<std::shared_ptr<Router>> NewRouterWithConfig(const std::string& service_name,
                                                            const HealthEndpointsConfig& config) {
  auto router = std::make_shared<Router>(service_name);
  auto group = NewRouteGroup();
  group->WithMiddleware(router->ReadinessMiddleware());
  group->WithHandlerFunc(PreparePath(config.InfoPath), "GET", config.InfoPath,
                         [service_name, r = router.get()](Request& req, Response& res) {
                           auto body =
                               InfoBody(service_name, GetReadinessConditionsFromCtx(req)->States(),
                                        r->InfoSections());
                           if (!body.ok()) {
                             res.status = 500;
                             return;
                           }
                           res.status = 200;
                           res.set_content(*body, "application/json");
                         });
  group->WithHandlerFunc(PreparePath(config.LivenessPath), "GET", config.LivenessPath, Liveness);
  group->WithHandlerFunc(PreparePath(config.ReadinessPath), "GET", config.ReadinessPath, Readiness);
  // Must come after the handlers are added, because options for a route the group does not have
  // are ignored.
  for (const auto& path : {config.InfoPath, config.LivenessPath, config.ReadinessPath}) {
    group->WithRouteOptions(PreparePath(path), "GET", {.max_body_bytes = 0, .reserved = true});
  }
  if (auto err = router->RegisterGroup(group)) {
    return errors::Annotate("failed to setup health routes", err);
  }
  return router;
}

}  // namespace dpx::kdhttp
