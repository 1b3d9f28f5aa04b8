#include "cmd/dpx_ztr/setup_measurements.h"

#include "internal/measurements/setup_amqp_transmissions.h"
#include "pkg/logging/logger.h"

namespace dpx {
namespace {

namespace ef = dpx_amqp::enumeration_files;

// Stands in for the bridge's status-frame source until the bridge listener
// exists: it never delivers.
class BridgeSourceUnavailable final : public multicast::FrameSource {
 public:
  errors::Error Start(const async::StopSignal&, multicast::MessageQueuePtr) override {
    return errors::New("multicast bridge frame source not available");
  }
  void Stop(std::function<void()> cancel) override {
    if (cancel) cancel();
  }
};

}  // namespace

ef::EnumerationsConfig enumerationsConfig(const config::ServiceConfig& cfg) {
  ef::EnumerationsConfig out;
  for (const auto& [version, e] : cfg.enumerations) {
    ef::Enumerations& to = out[version];
    to.base_directory = e.base_directory;
    for (const auto& f : e.files) to.files.push_back({f.name, f.dpx_type, f.frequency});
  }
  return out;
}

LoadedEnumerationsPtr loadAMQPEnums(const config::ServiceConfig& cfg) {
  return std::make_shared<const std::optional<enumeration_files::LoadedEnumerations>>(
      enumeration_files::LoadAMQPEnums(enumerationsConfig(cfg)));
}

ef::EnumerationList countersEnumerations(const LoadedEnumerationsPtr& enums,
                                         const config::ServiceConfig& cfg) {
  const std::string& key = cfg.counters.specification_version;
  if (enums && enums->has_value()) {
    if (auto it = (*enums)->find(key); it != (*enums)->end()) return it->second.Counters;
  }
  logging::Warning("no counters enumerations loaded for counters.specification_version " + key);
  return {};
}

multicast::EthpdFilters setupEthpdFilters() { return multicast::SetupEthpdFilters(); }

std::string bridgeAddress(const config::ServiceConfig& cfg, const std::string& rsu_number) {
  std::string address = cfg.measurements.ethpd_multicast_bridge_address;
  static const std::string kPlaceholder = "<rsu-number>";
  if (auto at = address.find(kPlaceholder); at != std::string::npos) {
    address.replace(at, kPlaceholder.size(), rsu_number);
  }
  return address;
}

std::shared_ptr<multicast::FrameSource> buildBaselineVersionFrameSource(
    const config::ServiceConfig& cfg, std::shared_ptr<kdamqp::Connection> /*connection*/,
    const std::string& /*bridge_address*/) {
  if (cfg.features.multicast_bridge_disabled) return std::make_shared<multicast::UDPFrameSource>();
  return std::make_shared<BridgeSourceUnavailable>();
}

void measurementsSetup(const async::StopSignal& service_stop, async::TaskCounter& service_tasks,
                       const async::StopSignal& listener_stop, async::TaskCounter& listener_tasks,
                       std::shared_ptr<kdamqp::Connection> connection,
                       multicast::MessageQueuePtr prefilter_queue, const config::ServiceConfig& cfg,
                       const std::string& rsu_number, LoadedEnumerationsPtr enums,
                       multicast::MessageQueuePtr frame_message_queue, baseline::Version version,
                       std::shared_ptr<multicast::ErrorQueue> errors,
                       const std::string& bridge_address, std::shared_ptr<store::Store> frames) {
  multicast::MeasurementsSetupParams p;
  p.service_stop = service_stop;
  p.service_tasks = &service_tasks;
  p.listener_stop = listener_stop;
  p.listener_tasks = &listener_tasks;
  p.connection = std::move(connection);
  p.prefilter_queue = std::move(prefilter_queue);
  p.message_queue = std::move(frame_message_queue);
  p.errors = std::move(errors);
  p.store = std::move(frames);
  p.rolling_stock_number = rsu_number;
  p.bridge_address = bridge_address;
  p.multicast_bridge_disabled = cfg.features.multicast_bridge_disabled;
  p.frame_prefix_blacklist = cfg.measurements.frame_prefix_blacklist;
  p.frame_prefix_whitelist = cfg.measurements.frame_prefix_whitelist;
  p.enumerations_config = enumerationsConfig(cfg);
  p.enumerations = std::move(enums);
  // Called within MeasurementsSetup below; the retrievers it starts own
  // what they use.
  p.start_retrievers = [&](const multicast::RetrieverStart& s) {
    for (auto& r :
         measurements::setupAMQPTransmissions(cfg, s.decoder, p.connection, s.measurements, p.store,
                                              s.frames, s.config, rsu_number)) {
      r->Start(service_stop, service_tasks);
    }
  };
  multicast::MeasurementsSetup(p, version);
}

}  // namespace dpx
