// The entry's priority-alarm steps: the alarm queue and the upload routes on
// the service's router (with the queue), then the alarm handler once the
// consumers exist.
//
//   AlarmsSetup alarms = SetupAlarmAPI(service_stop, cfg, *router);     // with the queues
//   async::StartServer(loop, tasks, "", port, alarms.api);
//   ...
//   SetupAlarmHandler(loop, service_stop, service_tasks, cfg, rsu, version_source,
//                     alarms.queue, vt.client, amqp, outbox, alarms.condition,
//                     alarms.internal_events, alarms::NewInMemoryTracker(ttl));
//   ...
//   alarms.condition->SetConditionState(false);                        // at shutdown
#pragma once

#include <re2/re2.h>
#include <memory>
#include <string>

#include "internal/alarms/handler.h"
#include "internal/alarms/service.h"
#include "internal/alarms/tracker.h"
#include "internal/api/handler.h"
#include "internal/config/service_config.h"
#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/result.h"
#include "pkg/kdhttp/router.h"

namespace dpx {

// Events of vehicles named like this are internal to the train and dropped.
inline constexpr const char* kInternalEventsPattern = "^U\\d+_";

struct AlarmsSetup {
  std::shared_ptr<alarms::AlarmQueue> queue;  // capacity 10
  // What the HTTP server serves: the router with the upload routes, behind
  // the API's handler (which logs every request at debug level).
  std::shared_ptr<api::Handler> api;
  std::shared_ptr<kdhttp::ReadinessCondition> condition;  // "priority_alarms_handler"
  // Shared, read only, with the open-events task.
  std::shared_ptr<const RE2> internal_events;
};

// Creates the alarm queue and the alarm service, adds the upload routes to
// `router`, wraps it in the API's handler and registers
// "priority_alarms_handler" (not ready). A failure
// (an invalid events.upload_allowed_networks entry, a route that cannot be
// registered) is an error. Uploads waiting for room in the queue give up
// when `stop` fires.
errors::Result<AlarmsSetup> SetupAlarmAPI(const async::StopSignal& stop,
                                          const config::ServiceConfig& cfg, kdhttp::Router& router);

// Starts the alarm handler, which puts the events into the outbox in jobs on
// `dispatcher`'s workers, and the drainers that send them on to VT and the
// shore, as tasks counted in `tasks`. A sink without its client (VT
// disabled; AMQP disabled or without a connection) gets no events.
void SetupAlarmHandler(async::Dispatcher& dispatcher, const async::StopSignal& stop,
                       async::TaskCounter& tasks, const config::ServiceConfig& cfg,
                       const std::string& rsu,
                       std::shared_ptr<const baseline::VersionSource> versions,
                       std::shared_ptr<alarms::AlarmQueue> queue,
                       std::shared_ptr<vantor::client::VTClient> vt, kdamqp::ConnectionPtr amqp,
                       std::shared_ptr<outbox::Outbox> box,
                       std::shared_ptr<kdhttp::ReadinessCondition> condition,
                       std::shared_ptr<const RE2> internal_events,
                       std::shared_ptr<alarms::Tracker> tracker);

}  // namespace dpx
