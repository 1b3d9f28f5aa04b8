// The entry's steps for the multicast bridge and JRU forwarding.
//
//   p.start_bridge_listener = bridgeListenerStarter(listener_stop, listener_tasks,
//                                                   amqp, pipeline, bridge, cfg);
//   baseline_wait.Start(
//       {measurement_starter,
//        jruStarter(service_stop, service_tasks, amqp, box, rsu_number, bridge, cfg, receiver)},
//       service_stop, starter_tasks);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/baseline/version.h"
#include "internal/config/service_config.h"
#include "internal/jru/handler.h"
#include "internal/multicast/bridge.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/ethpd/decoder.h"
#include "pkg/kdamqp/interface.h"

namespace dpx {

// Starts the measurement listener over the bridge for a baseline's frames,
// with the listener stop signal and counter, delivering into the pipeline.
std::function<void(const ethpd::Decoder&)> bridgeListenerStarter(
    async::StopSignal listener_stop, async::TaskCounter& listener_tasks,
    kdamqp::ConnectionPtr connection, std::shared_ptr<multicast::Pipeline> pipeline,
    std::string bridge_address, const config::ServiceConfig& cfg);

// What the entry passes to the JRU handler; the UDP sources join the
// service's receive loop.
jru::HandlerConfig jruHandlerConfig(const config::ServiceConfig& cfg, const std::string& rsu_number,
                                    const std::string& bridge_address, baseline::Version version,
                                    std::shared_ptr<kdudp::Receiver> receiver);

// The second starter of the baseline wait: JRU forwarding from baseline 5.0 on.
// It occupies its task until the service stop signal. Everything given by
// reference must outlive the service's tasks.
baseline::Starter jruStarter(async::StopSignal service_stop, async::TaskCounter& service_tasks,
                             kdamqp::ConnectionPtr connection, std::shared_ptr<outbox::Outbox> box,
                             std::string rsu_number, std::string bridge_address,
                             const config::ServiceConfig& cfg,
                             std::shared_ptr<kdudp::Receiver> receiver);

}  // namespace dpx
