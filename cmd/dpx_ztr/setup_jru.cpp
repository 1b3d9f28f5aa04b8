/*
 * Supplies the functions with which the bridge listener and JRU forwarding are started later, once
 * the frame decoder or the baseline version is known. Building such a function starts nothing; the
 * work happens when it is called. The listener function copies its one switch out of the
 * configuration, while the JRU function keeps a reference to the configuration and turns it into
 * handler settings at the call.
 */
#include "cmd/dpx_ztr/setup_jru.h"

#include "pkg/logging/logger.h"

namespace dpx {

std::function<void(const ethpd::Decoder&)> BridgeListenerStarter(
    async::StopSignal listener_stop, async::TaskCounter& listener_tasks,
    kdamqp::ConnectionPtr connection, std::shared_ptr<multicast::Pipeline> pipeline,
    std::string bridge_address, const config::ServiceConfig& cfg) {
  const bool amqp_enabled = !cfg.features.amqp_client_disabled;
  // The task counter is captured by reference and must outlive the returned function. The rest is
  // held by value, so `cfg` may go away once this returns.
  return [listener_stop = std::move(listener_stop), &listener_tasks,
          connection = std::move(connection), pipeline = std::move(pipeline),
          bridge_address = std::move(bridge_address), amqp_enabled](const ethpd::Decoder& decoder) {
    multicast::NewEthpdMulticastBridgeListener(amqp_enabled, connection, pipeline, bridge_address,
                                               decoder.Definitions(), std::nullopt)
        ->Start(listener_stop, listener_tasks);
  };
}

jru::HandlerConfig JRUHandlerConfig(const config::ServiceConfig& cfg, const std::string& rsu_number,
                                    const std::string& bridge_address, baseline::Version version,
                                    std::shared_ptr<kdudp::Receiver> receiver) {
  jru::HandlerConfig h;
  h.RSUNumber = rsu_number;
  h.MulticastBridgeAddress = bridge_address;
  h.MulticastBridgeEnabled = !cfg.features.multicast_bridge_disabled;
  h.AMQPClientEnabled = !cfg.features.amqp_client_disabled;
  h.JRUConfig = cfg.jru;
  h.Version = version;
  h.Receiver = std::move(receiver);
  return h;
}

baseline::Starter JRUStarter(async::Dispatcher& dispatcher,
                             std::function<void(std::unique_ptr<jru::Handler>)> keep,
                             kdamqp::ConnectionPtr connection, std::shared_ptr<outbox::Outbox> box,
                             std::string rsu_number, std::string bridge_address,
                             const config::ServiceConfig& cfg,
                             std::shared_ptr<kdudp::Receiver> receiver) {
  return [&dispatcher, keep = std::move(keep), connection = std::move(connection),
          box = std::move(box), rsu_number = std::move(rsu_number),
          bridge_address = std::move(bridge_address), &cfg,
          receiver = std::move(receiver)](baseline::Version version) {
    // A baseline such as 4.87 ends here without a call to `keep`, so the owner must cope with
    // having no handler. Version 5.0 itself goes on.
    if (version.IsLowerThan({5, 0})) {
      logging::Debug("no jru forwarding for baseline version " + version.String());
      return;
    }
    // The captures are copied rather than moved out, so the starter stays intact after a call.
    keep(jru::StartHandler(dispatcher, connection, box,
                           JRUHandlerConfig(cfg, rsu_number, bridge_address, version, receiver)));
  };
}

}  // namespace dpx
