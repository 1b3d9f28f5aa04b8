/*
 * Wires the priority-alarm path in two steps, since the upload routes exist before the VT and
 * shore clients do. The first step fills an AlarmsSetup; the second takes its queue, condition and
 * pattern back, together with the clients and the outbox. Documents then pass from the routes
 * through the queue to the handler, whose events the drainers take from the outbox.
 */
#include "cmd/dpx_ztr/setup_alarms.h"

#include "pkg/logging/logger.h"
#include "pkg/vantor/messages/messages.h"

namespace dpx {

errors::Result<AlarmsSetup> SetupAlarmAPI(const async::StopSignal& stop,
                                          const config::ServiceConfig& cfg,
                                          kdhttp::Router& router) {
  AlarmsSetup s;
  s.queue = std::make_shared<alarms::AlarmQueue>(10);
  // Matches "U12_x" but neither "U_x" nor "xU12_". RE2 allows concurrent matching on one const
  // object, so its users need no lock.
  s.internal_events = std::make_shared<const RE2>(kInternalEventsPattern);
  api::Options options;
  options.allowed_networks = cfg.events.upload_allowed_networks;
  auto service = alarms::NewAlarmService(s.queue, stop);
  if (auto err = api::RegisterAlarmRoutes(router, service, options)) return err;
  // Moves `service`, so the routes must have been registered with it before. shared_from_this
  // needs a router already owned by a shared_ptr.
  s.api = std::make_shared<api::Handler>(std::move(service), router.shared_from_this());
  s.condition = router.NewReadinessCondition("priority_alarms_handler");
  return s;
}

void SetupAlarmHandler(async::Dispatcher& dispatcher, const async::StopSignal& stop,
                       async::TaskCounter& tasks, const config::ServiceConfig& cfg,
                       const std::string& rsu,
                       std::shared_ptr<const baseline::VersionSource> versions,
                       std::shared_ptr<alarms::AlarmQueue> queue,
                       std::shared_ptr<vantor::client::VTClient> vt, kdamqp::ConnectionPtr amqp,
                       std::shared_ptr<outbox::Outbox> box,
                       std::shared_ptr<kdhttp::ReadinessCondition> condition,
                       std::shared_ptr<const RE2> internal_events,
                       std::shared_ptr<alarms::Tracker> tracker) {
  // These two flags choose both the drainers and the handler's settings, so the two agree on which
  // sinks are in use.
  const bool vt_enabled = !cfg.features.vt_client_disabled && vt != nullptr;
  const bool amqp_enabled = !cfg.features.amqp_client_disabled && amqp != nullptr;
  if (!cfg.features.amqp_client_disabled && amqp == nullptr) {
    // Set-up failed and the connection will not come.
    logging::Warning(
        "AMQP connection unavailable, priority alarm events are not sent to the shore");
  }
  // Copies `box`, which is moved into the handler below, so this call has to stay first.
  alarms::StartEventDrainers(dispatcher, stop, tasks, box, vt_enabled ? vt : nullptr,
                             amqp_enabled ? amqp : nullptr, rsu);
  alarms::HandlerSettings settings{vt_enabled, amqp_enabled, cfg.events.uic559_mapping_config};
  auto handler = alarms::NewEventMessageHandler(
      std::move(versions), std::move(queue), std::string(vantor::messages::kEventsPath), rsu,
      std::move(box), std::move(condition), std::move(settings), std::move(internal_events),
      std::move(tracker));
  handler->Start(dispatcher, stop, tasks);
}

}  // namespace dpx
