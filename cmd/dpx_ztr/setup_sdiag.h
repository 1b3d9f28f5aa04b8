// The entry's SDiag steps: the shared SDiag client, the vargroup manager and
// the "openevents" and "counters" periodic tasks.
//
//   auto sdiag_client = SetupSdiagClient(cfg);                    // after the AMQP connection
//   ...
//   auto tasks = SdiagPeriodicTasks(cfg, rsu, vt.client, amqp, counters_enums,
//                                   sdiag_client, alarms.internal_events);
//   SetupVargroupManager(loop, service_stop, service_tasks, cfg, sdiag_client,
//                        [c = tasks.counters] { c->OpenGate(); }, counters_enums);
//   tasks.open_events->Start(loop, service_stop, service_tasks);  // before the VT sender
#pragma once

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/service_config.h"
#include "internal/sdiag/sdiag_client.h"
#include "pkg/async/dispatcher.h"
#include "pkg/async/periodic_task.h"
#include "pkg/async/stop_signal.h"
#include "pkg/dpx_amqp/enumeration_files/enumeration_files.h"
#include "pkg/errors/result.h"
#include "pkg/kdamqp/interface.h"
#include "pkg/vantor/client/client.h"

namespace dpx {

// The SDiag client shared by the vargroup manager and both tasks: one HTTP
// client with a 5-second limit per exchange, and the sdiag section (its base
// URL filled by the configuration check).
sdiag::ClientPtr SetupSdiagClient(const config::ServiceConfig& cfg);

// Starts the vargroup manager on `loop`, counted in `tasks`; it calls
// `vargroup_done` once, when the vargroup exists or on the stop signal
// (which also cuts its SDiag requests short, so that it never holds up the
// shutdown). The vargroup's variables are the fields of the first counters
// enumeration file. When it cannot be created, the error is logged ("failed
// to create new vargroup manager") and `vargroup_done` is never called, so
// the "counters" task never runs.
void SetupVargroupManager(async::Dispatcher& loop, const async::StopSignal& service_stop,
                          async::TaskCounter& tasks, const config::ServiceConfig& cfg,
                          const sdiag::ClientPtr& sdiag_client, std::function<void()> vargroup_done,
                          const dpx_amqp::enumeration_files::EnumerationList& counters_enums);

// The periodic tasks "openevents" (no gate, first run after one interval) and
// "counters" (gated: first run as soon as its gate opens, which the vargroup
// manager does). An interval that no ticker can run at is an error.
struct SdiagTasks {
  std::shared_ptr<async::PeriodicTask> open_events;
  std::shared_ptr<async::PeriodicTask> counters;
};
errors::Result<SdiagTasks> SdiagPeriodicTasks(
    const config::ServiceConfig& cfg, const std::string& rsu_number,
    std::shared_ptr<vantor::client::VTClient> vt_client, kdamqp::ConnectionPtr amqp,
    const dpx_amqp::enumeration_files::EnumerationList& counters_enums,
    const sdiag::ClientPtr& sdiag_client, std::shared_ptr<const RE2> internal_events);

}  // namespace dpx
