#include "cmd/dpx_ztr/setup_jru.h"

#include "pkg/logging/logger.h"

namespace dpx {

std::shared_ptr<multicast::FrameSource> bridgeFrameSource(const config::ServiceConfig& cfg,
                                                          kdamqp::ConnectionPtr connection,
                                                          const std::string& bridge_address) {
  return multicast::NewMulticastBridgeFrameSource(!cfg.features.amqp_client_disabled,
                                                  std::move(connection), bridge_address);
}

std::function<void(const ethpd::Decoder&)> bridgeListenerStarter(async::StopSignal listener_stop,
                                                                 async::TaskCounter& listener_tasks,
                                                                 kdamqp::ConnectionPtr connection,
                                                                 multicast::FrameDelivery deliver,
                                                                 std::string bridge_address,
                                                                 const config::ServiceConfig& cfg) {
  const bool amqp_enabled = !cfg.features.amqp_client_disabled;
  return [listener_stop = std::move(listener_stop), &listener_tasks,
          connection = std::move(connection), deliver = std::move(deliver),
          bridge_address = std::move(bridge_address), amqp_enabled](const ethpd::Decoder& decoder) {
    multicast::NewEthpdMulticastBridgeListener(amqp_enabled, connection, deliver, bridge_address,
                                               decoder.Definitions(), std::nullopt)
        ->Start(listener_stop, listener_tasks);
  };
}

jru::HandlerConfig jruHandlerConfig(const config::ServiceConfig& cfg, const std::string& rsu_number,
                                    const std::string& bridge_address, baseline::Version version) {
  jru::HandlerConfig h;
  h.RSUNumber = rsu_number;
  h.MulticastBridgeAddress = bridge_address;
  h.MulticastBridgeEnabled = !cfg.features.multicast_bridge_disabled;
  h.AMQPClientEnabled = !cfg.features.amqp_client_disabled;
  h.JRUConfig = cfg.jru;
  h.Version = version;
  return h;
}

baseline::Starter jruStarter(async::StopSignal service_stop, async::TaskCounter& service_tasks,
                             kdamqp::ConnectionPtr connection, std::string rsu_number,
                             std::string bridge_address, const config::ServiceConfig& cfg) {
  return [service_stop = std::move(service_stop), &service_tasks,
          connection = std::move(connection), rsu_number = std::move(rsu_number),
          bridge_address = std::move(bridge_address), &cfg](baseline::Version version) {
    if (version.IsLowerThan({5, 0})) {
      logging::Debug("no jru forwarding for baseline version " + version.String());
      return;
    }
    jru::StartHandler(service_stop, service_tasks, connection,
                      jruHandlerConfig(cfg, rsu_number, bridge_address, version));
  };
}

}  // namespace dpx
