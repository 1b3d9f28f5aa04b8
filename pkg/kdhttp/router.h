// The router of the service's own HTTP interface.
//
// Every router serves the health endpoints (GET only):
//   /livez   200, empty body
//   /readyz  200 when every readiness condition is ready, else 500; empty body
//   /infoz   200, {"service_name":"...","readiness_conditions":{...}}, then
//            the sections added with AddInfo
// Components add their routes as route groups. An unknown path is answered
// 404, a known path with an unregistered method 405.
//
// Bodies: the health routes, unknown paths and unregistered methods take
// none (a request announcing one is answered 413 before it is read); other
// routes take kDefaultMaxBodyBytes unless their RouteOptions say otherwise.
// The health routes are served from the server's reserved capacity.
//
//   auto router = kdhttp::NewRouter("dpx_ztr");
//   auto vt = (*router)->NewReadinessCondition("VT");
//   auto group = kdhttp::NewRouteGroup();
//   group->WithMiddleware(stats).WithHandlerFunc("/v{version}/ztrpriorityalarms", "PUT",
//                                                "upload", upload);
//   if (auto err = (*router)->RegisterGroup(group)) ...
//   async::StartServer(loop, tasks, "", port, *router);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/errors/result.h"
#include "pkg/kdhttp/condition.h"
#include "pkg/kdhttp/handler.h"
#include "pkg/kdhttp/route_group.h"

namespace dpx::kdhttp {

struct HealthEndpointsConfig {
  std::string InfoPath;
  std::string LivenessPath;
  std::string ReadinessPath;
};

class Router final : public Handler,
                     public ReadinessConditionRegistry,
                     public std::enable_shared_from_this<Router> {
 public:
  // Use NewRouter / NewRouterWithConfig.
  explicit Router(std::string service_name);
  ~Router() override;

  errors::Error RegisterGroup(const std::shared_ptr<RouteGroup>& group);

  // A new condition (not ready), replacing one of the same name. Thread-safe.
  std::shared_ptr<ReadinessCondition> NewReadinessCondition(const std::string& name) override;
  const std::shared_ptr<ReadinessConditions>& Conditions() const { return readiness_conditions_; }

  // Adds a section to the /infoz body under `key` (after the readiness
  // conditions, keys ascending), its value the JSON document that `info`
  // gives at each request; a text that is no JSON gives null. Replaces a
  // section of the same key. Thread-safe.
  void AddInfo(const std::string& key, std::function<std::string()> info);
  // The sections' current JSON texts, by key.
  std::map<std::string, std::string> InfoSections() const;

  void ServeHTTP(Request& req, Response& res) override;
  RequestPolicy Policy(const std::string& method, const std::string& path) const override;

  // Puts the router's readiness table into the request context.
  Middleware ReadinessMiddleware() const;

  // Name of the route registered for pattern and method ("" when none).
  std::string RouteName(const std::string& pattern, const std::string& method) const;

  const std::string& ServiceName() const { return service_name_; }

 private:
  struct Route;
  HandlerFunc NameMiddleware(const std::string& pattern, HandlerFunc next) const;

  const std::string service_name_;
  std::shared_ptr<ReadinessConditions> readiness_conditions_;
  mutable std::shared_mutex lock_;                    // guards routes_ and route_names_
  std::vector<std::shared_ptr<const Route>> routes_;  // in registration order
  std::map<std::string, std::string> route_names_;    // "pattern-METHOD" -> name
  mutable std::mutex info_mu_;                        // guards infos_
  std::map<std::string, std::function<std::string()>> infos_;
};

errors::Result<std::shared_ptr<Router>> NewRouter(const std::string& service_name);
errors::Result<std::shared_ptr<Router>> NewRouterWithConfig(const std::string& service_name,
                                                            const HealthEndpointsConfig& config);

// The readiness table stored in the request context, or an empty table.
std::shared_ptr<const ReadinessConditions> GetReadinessConditionsFromCtx(const Request& req);

// The /infoz body: keys ascending, no white space, no trailing newline.
// `sections` (key -> JSON text) follow the readiness conditions.
errors::Result<std::string> InfoBody(const std::string& service_name,
                                     const std::map<std::string, bool>& conditions,
                                     const std::map<std::string, std::string>& sections = {});

}  // namespace dpx::kdhttp
