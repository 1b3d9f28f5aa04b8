/*
 * Creates the SDiag client, starts the vargroup manager and builds the periodic tasks for open
 * events and counters. The manager and both tasks share the client. The counters task waits behind
 * a gate that nothing here opens: the caller joins the two by passing a `vargroup_done` that opens
 * it. The tasks are returned without being started, whereas the manager is started at once.
 */
#include "cmd/dpx_ztr/setup_sdiag.h"

#include "internal/counters/counters.h"
#include "internal/openevents/openevents.h"
#include "internal/vargroups/vargroups.h"
#include "pkg/async/task_counter.h"
#include "pkg/logging/logger.h"
#include "pkg/vantor/messages/messages.h"

namespace dpx {

sdiag::ClientPtr SetupSdiagClient(const config::ServiceConfig& cfg) {
  return std::make_shared<const sdiag::Client>(cfg.sdiag, sdiag::kRequestTimeout);
}

void SetupVargroupManager(async::Dispatcher& loop, const async::StopSignal& service_stop,
                          async::TaskCounter& tasks, const config::ServiceConfig& cfg,
                          const sdiag::ClientPtr& sdiag_client, std::function<void()> vargroup_done,
                          const dpx_amqp::enumeration_files::EnumerationList& counters_enums) {
  // The lambda is called on the spot, so that an empty list and a failed creation both come out as
  // one error, logged in a single place below.
  auto manager = [&]() -> errors::Result<std::shared_ptr<vargroups::VargroupManager>> {
    // Guards the front() below, which is undefined on an empty list.
    if (counters_enums.empty()) return errors::New("no vargroup fields in counters enumeration");
    std::vector<std::string> variables;
    for (const auto& field : counters_enums.front().fields) variables.push_back(field.name);
    return vargroups::NewVargroupManager(cfg.sdiag.url, cfg.counters.sdiag_endpoint,
                                         cfg.counters.vargroup_name, std::move(variables),
                                         cfg.counters.max_vargroup_creation_attempts, sdiag_client);
  }();
  if (!manager.ok()) {
    logging::Error("failed to create new vargroup manager", {{"error", manager.error()}});
    return;
  }
  (*manager)->Start(loop, service_stop, tasks, std::move(vargroup_done));
}

errors::Result<SdiagTasks> SdiagPeriodicTasks(
    const config::ServiceConfig& cfg, const std::string& rsu_number,
    std::shared_ptr<vantor::client::VTClient> vt_client, kdamqp::ConnectionPtr amqp,
    const dpx_amqp::enumeration_files::EnumerationList& counters_enums,
    const sdiag::ClientPtr& sdiag_client, std::shared_ptr<const RE2> internal_events) {
  // `internal_events` is moved because this is its one use; the clients and the connection are
  // copied, as the counters task needs them too.
  auto open_events =
      async::NewPeriodicTask({.name = openevents::kTaskName,
                              .task = openevents::NewRetrieveAndForwardOpenEventsTask(
                                  cfg, std::string(vantor::messages::kOpenEventsPath), rsu_number,
                                  vt_client, amqp, sdiag_client, std::move(internal_events)),
                              .interval = cfg.open_events.sdiag_openevent_interval});
  if (!open_events.ok()) return open_events.error();
  auto counters =
      async::NewPeriodicTask({.name = counters::kTaskName,
                              .task = counters::NewRetrieveAndForwardCountersTask(
                                  cfg, std::string(vantor::messages::kCountersPath), rsu_number,
                                  vt_client, amqp, counters_enums, sdiag_client),
                              .interval = cfg.counters.sdiag_interval,
                              .gated = true,
                              .start_immediately = true});
  // The open-events task made above is dropped here. It has not been started, so there is nothing
  // to stop.
  if (!counters.ok()) return counters.error();
  return SdiagTasks{*open_events, *counters};
}

}  // namespace dpx
