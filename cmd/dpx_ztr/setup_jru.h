// The entry's steps for the multicast bridge and JRU forwarding.
//
//   p.start_bridge_listener = BridgeListenerStarter(listener_stop, listener_tasks,
//                                                   amqp, pipeline, bridge, cfg);
//   baseline_wait.Start(
//       {measurement_starter,
//        JRUStarter(loop, keep_jru, amqp, box, rsu_number, bridge, cfg, receiver)},
//       service_stop, starter_tasks);
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/baseline/version.h"
#include "internal/config/service_config.h"
#include "internal/jru/handler.h"
#include "internal/multicast/bridge.h"
#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/ethpd/decoder.h"
#include "pkg/kdamqp/interface.h"

namespace dpx {

// Starts the measurement listener over the bridge for a baseline's frames,
// with the listener stop signal and counter, delivering into the pipeline.
std::function<void(const ethpd::Decoder&)> BridgeListenerStarter(
    async::StopSignal listener_stop, async::TaskCounter& listener_tasks,
    kdamqp::ConnectionPtr connection, std::shared_ptr<multicast::Pipeline> pipeline,
    std::string bridge_address, const config::ServiceConfig& cfg);

// What the entry passes to the JRU handler; the UDP sources join the
// service's receive loop.
jru::HandlerConfig JRUHandlerConfig(const config::ServiceConfig& cfg, const std::string& rsu_number,
                                    const std::string& bridge_address, baseline::Version version,
                                    std::shared_ptr<kdudp::Receiver> receiver);

// The second starter of the baseline wait: JRU forwarding from baseline 5.0 on.
// It starts the forwarding, its sender on `dispatcher`'s workers, hands it
// to `keep` (which owns it from then on and stops it at the shutdown) and
// returns. `dispatcher` and `cfg` must outlive the starter.
baseline::Starter JRUStarter(async::Dispatcher& dispatcher,
                             std::function<void(std::unique_ptr<jru::Handler>)> keep,
                             kdamqp::ConnectionPtr connection, std::shared_ptr<outbox::Outbox> box,
                             std::string rsu_number, std::string bridge_address,
                             const config::ServiceConfig& cfg,
                             std::shared_ptr<kdudp::Receiver> receiver);

}  // namespace dpx
