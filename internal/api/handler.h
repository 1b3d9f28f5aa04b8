// The service's HTTP API: the priority-alarm upload on the health router.
//
// On-board HMIs and SDiag upload priority-alarm files (pam559_*.gz) by PUT or
// POST on "/v{version}/ztrpriorityalarms"; the health endpoints are served by
// the same router on `events.listen_port`.
//
//   auto api = api::New("dpx_ztr", alarm_service);           // own router
//   if (auto err = api::RegisterAlarmRoutes(**router, alarm_service)) ...  // existing one
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/alarms/service.h"
#include "pkg/errors/result.h"
#include "pkg/kdhttp/router.h"
#include "pkg/metrics/metrics.h"

namespace dpx::api {

inline constexpr const char* kAlarmsPattern = "/v{version}/ztrpriorityalarms";
inline constexpr const char* kAlarmsRouteName = "ztrpriorityalarms";
// The request source of every API request, as the Prometheus label. It holds
// a comma and no-break spaces, which a chain-monitoring title cannot hold, so
// chain monitoring counts the requests under kRequestSourceTitle instead.
inline constexpr const char* kRequestSource = "HMI1,\u00a0HMI2\u00a0and\u00a0SDIAG";
inline constexpr const char* kRequestSourceTitle = "HMI1_HMI2_SDIAG";
inline constexpr std::size_t kMaxUploadsPerClient = 4;

// URL text -> metric path: "/v1/ztrpriorityalarms" -> "ztrpriorityalarms_v1".
const std::map<std::string, std::string>& KnownEndpoints();

struct Options {
  // Body limit of the upload routes; a larger body is answered 413 unread.
  std::size_t max_body_bytes = 2u << 20;
  // Client networks allowed to upload ("10.0.0.0/8", "::1/128"); empty:
  // everyone. Others are answered 403 before their body is read.
  std::vector<std::string> allowed_networks;
  // Uploads one client address may have in progress at once; more are
  // answered 503. An HMI sends one file at a time.
  std::size_t max_uploads_per_client = kMaxUploadsPerClient;
  // Where the requests are recorded.
  metrics::Facade* facade = &metrics::Default();
};

class Handler final : public kdhttp::Handler, public kdhttp::ReadinessConditionRegistry {
 public:
  Handler(std::shared_ptr<alarms::AlarmSender> alarm_service,
          std::shared_ptr<kdhttp::Router> router);

  void ServeHTTP(kdhttp::Request& req, kdhttp::Response& res) override;
  kdhttp::RequestPolicy Policy(const std::string& method, const std::string& path) const override;
  std::shared_ptr<kdhttp::ReadinessCondition> NewReadinessCondition(
      const std::string& name) override;

  const std::shared_ptr<kdhttp::Router>& router() const { return router_; }

 private:
  std::shared_ptr<alarms::AlarmSender> alarm_service_;
  std::shared_ptr<kdhttp::Router> router_;
};

// A new router (with the health endpoints) carrying the upload routes.
errors::Result<std::shared_ptr<Handler>> New(const std::string& service_name,
                                             std::shared_ptr<alarms::AlarmSender> alarm_service,
                                             const Options& options = {});

// Adds the upload routes to an existing router. Errors: an invalid network
// in options.allowed_networks, or the router's own.
errors::Error RegisterAlarmRoutes(kdhttp::Router& router,
                                  std::shared_ptr<alarms::AlarmSender> alarm_service,
                                  const Options& options = {});

}  // namespace dpx::api
