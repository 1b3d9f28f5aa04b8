/*
 * Sets up the alarm upload endpoint and passes its requests on to a router. New creates the
 * router, has RegisterAlarmRoutes add one route group with its middleware and limits, and only
 * then builds the Handler, so a bad network or a failed registration yields an error and no
 * handler. After that the Handler answers requests, policy questions and readiness conditions
 * through that same shared router.
 */
#include "internal/api/handler.h"

#include <fmt/format.h>

#include "internal/api/http.h"
#include "pkg/logging/logger.h"

namespace dpx::api {

// Built once, on the first call, and returned by reference afterwards. The key is the route
// pattern with `{version}` replaced by 1, so a pattern like /x/{version}/y gives /x/1/y; the
// pattern has to contain that placeholder, since both cuts are computed from its position.
const std::map<std::string, std::string>& KnownEndpoints() {
  static const std::map<std::string, std::string> known = [] {
    const std::string_view pattern = kAlarmsPattern, param = "{version}";
    const std::size_t at = pattern.find(param);
    const std::string url =
        fmt::format("{}1{}", pattern.substr(0, at), pattern.substr(at + param.size()));
    return std::map<std::string, std::string>{{url, fmt::format("{}_v1", kAlarmsRouteName)}};
  }();
  return known;
}

Handler::Handler(std::shared_ptr<alarms::AlarmSender> alarm_service,
                 std::shared_ptr<kdhttp::Router> router)
    : alarm_service_(std::move(alarm_service)), router_(std::move(router)) {}

void Handler::ServeHTTP(kdhttp::Request& req, kdhttp::Response& res) {
  // The level is asked first so that the address is formatted only when the line will be logged.
  if (logging::Enabled(logging::Level::kDebug)) {
    // The remote address as host:port, a v6 host in brackets.
    const std::string& host = req.http.remote_addr;
    // Only a v6 address contains a colon: ::1 with port 80 becomes [::1]:80.
    const std::string remote = host.find(':') == std::string::npos
                                   ? fmt::format("{}:{}", host, req.http.remote_port)
                                   : fmt::format("[{}]:{}", host, req.http.remote_port);
    logging::Debug(fmt::format("Handling {} {} from {}", req.Method(),
                               req.http.target.empty() ? req.Path() : req.http.target, remote));
  }
  router_->ServeHTTP(req, res);
}

kdhttp::RequestPolicy Handler::Policy(const std::string& method, const std::string& path) const {
  return router_->Policy(method, path);
}

std::shared_ptr<kdhttp::ReadinessCondition> Handler::NewReadinessCondition(
    const std::string& name) {
  return router_->NewReadinessCondition(name);
}

errors::Error RegisterAlarmRoutes(kdhttp::Router& router,
                                  std::shared_ptr<alarms::AlarmSender> alarm_service,
                                  const Options& options) {
  std::vector<Network> networks;
  // The first entry that does not parse ends the registration before the router is touched.
  for (const auto& cidr : options.allowed_networks) {
    auto net = ParseNetwork(cidr);
    if (!net.ok()) return net.error();
    networks.push_back(*net);
  }
  // The server refuses clients outside the networks before it reads their
  // bodies; the middleware answers them, first of all (preflights too).
  auto admits = AdmitsFunc(networks);
  auto group = kdhttp::NewRouteGroup();
  // `networks` is moved away here, so `admits` has to be made from it beforehand. `options.facade`
  // is dereferenced and must not be null.
  group->WithMiddleware(AllowedNetworksMiddleware(std::move(networks)))
      .WithMiddleware(CORSMiddleware({"PUT", "POST"}))
      .WithMiddleware(
          StatsMiddleware(KnownEndpoints(), kRequestSource, kRequestSourceTitle, *options.facade));
  auto upload = SendAlarmMessage(std::move(alarm_service));
  for (const char* method : {"PUT", "POST", "OPTIONS"}) {
    group->WithHandlerFunc(kAlarmsPattern, method, kAlarmsRouteName, upload);
  }
  // The body arrives raw because the upload handler reads the multipart form itself.
  for (const char* method : {"PUT", "POST"}) {
    group->WithRouteOptions(kAlarmsPattern, method,
                            {.max_body_bytes = options.max_body_bytes,
                             .raw_body = true,
                             .admits = admits,
                             .max_per_client = options.max_uploads_per_client});
  }
  group->WithRouteOptions(kAlarmsPattern, "OPTIONS", {.max_body_bytes = 0, .admits = admits});
  if (auto err = router.RegisterGroup(group)) {
    logging::Error("alarms route group failed to register", {{"error", err}});
    return err;
  }
  return {};
}

errors::Result<std::shared_ptr<Handler>> New(const std::string& service_name,
                                             std::shared_ptr<alarms::AlarmSender> alarm_service,
                                             const Options& options) {
  auto router = kdhttp::NewRouter(service_name);
  if (!router.ok()) return router.error();
  // The service is passed as a copy here because the Handler still needs it on the next line,
  // where it is moved.
  if (auto err = RegisterAlarmRoutes(**router, alarm_service, options)) return err;
  return std::make_shared<Handler>(std::move(alarm_service), *router);
}

}  // namespace dpx::api
