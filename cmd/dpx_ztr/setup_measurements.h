// The entry's steps for frame acquisition: enumeration files, the filter
// stage, the baseline frame source and the measurement start-up.
//
//   auto enums = loadAMQPEnums(cfg);                                  // step 20
//   auto [filter, version_filter] = setupEthpdFilters();              // step 21
//   async::Go([=] { filter->Run(prefilter, frame_messages); });
//   std::string bridge = bridgeAddress(cfg, rsu_number);               // step 22
//   auto source = buildBaselineVersionFrameSource(cfg, amqp, bridge);  // step 23
//   auto detector = std::make_shared<multicast::BaselineVersionDetector>(
//       version_filter, baseline_versions, source);
//   async::Go([=] { detector->Detect(service_stop); });
//   auto frames = store::New();                                        // step 24
//   async::Go([=, &...] {                                              // step 25
//     baseline::WaitForVersion(baseline_versions, {
//         [&](baseline::Version v) { measurementsSetup(..., v, ...); },
//         jru_starter});
//   });
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/baseline/version.h"
#include "internal/config/service_config.h"
#include "internal/enumeration_files/enumeration_files.h"
#include "internal/multicast/detector.h"
#include "internal/multicast/filter.h"
#include "internal/multicast/measurements_setup.h"
#include "internal/store/store.h"

namespace dpx {

// Absent inside when any baseline's files failed to load (already logged).
using LoadedEnumerationsPtr =
    std::shared_ptr<const std::optional<enumeration_files::LoadedEnumerations>>;

// The section `enumerations` in the form of the enumeration-file loader.
dpx_amqp::enumeration_files::EnumerationsConfig enumerationsConfig(
    const config::ServiceConfig& cfg);

LoadedEnumerationsPtr loadAMQPEnums(const config::ServiceConfig& cfg);

// The counters files under counters.specification_version; empty, with a
// warning, when there are none.
dpx_amqp::enumeration_files::EnumerationList countersEnumerations(
    const LoadedEnumerationsPtr& enums, const config::ServiceConfig& cfg);

// The filter table; the version filter is also the service's VersionSource.
multicast::EthpdFilters setupEthpdFilters();

// measurements.ethpd_multicast_bridge_address with the first "<rsu-number>"
// replaced by the rolling-stock number.
std::string bridgeAddress(const config::ServiceConfig& cfg, const std::string& rsu_number);

// The UDP status-frame source when the bridge is disabled. The bridge's own
// source joins with the bridge listener; until then it fails to start, so the
// detector logs "Could not start baseline frame source".
std::shared_ptr<multicast::FrameSource> buildBaselineVersionFrameSource(
    const config::ServiceConfig& cfg, std::shared_ptr<kdamqp::Connection> connection,
    const std::string& bridge_address);

// The measurement start-up (first starter of WaitForVersion). Everything
// given by reference must outlive the service's tasks.
void measurementsSetup(const async::StopSignal& service_stop, async::TaskCounter& service_tasks,
                       const async::StopSignal& listener_stop, async::TaskCounter& listener_tasks,
                       std::shared_ptr<kdamqp::Connection> connection,
                       multicast::MessageQueuePtr prefilter_queue, const config::ServiceConfig& cfg,
                       const std::string& rsu_number, LoadedEnumerationsPtr enums,
                       multicast::MessageQueuePtr frame_message_queue, baseline::Version version,
                       std::shared_ptr<multicast::ErrorQueue> errors,
                       const std::string& bridge_address, std::shared_ptr<store::Store> frames);

}  // namespace dpx
