// The entry's steps for frame acquisition: the enumeration files, the frame
// filters, the baseline frame source and the measurement start-up that runs
// once the baseline version is known.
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
#include "internal/multicast/pipeline.h"
#include "pkg/ethpd/decoder.h"
#include "pkg/kdudp/receiver.h"

namespace dpx::kdamqp {
class Connection;
}  // namespace dpx::kdamqp

namespace dpx {

// Absent inside when any baseline's files failed to load (already logged).
using LoadedEnumerationsPtr =
    std::shared_ptr<const std::optional<enumeration_files::LoadedEnumerations>>;

// The section `enumerations` in the form of the enumeration-file loader.
dpx_amqp::enumeration_files::EnumerationsConfig NewEnumerationsConfig(
    const config::ServiceConfig& cfg);

LoadedEnumerationsPtr LoadAMQPEnums(const config::ServiceConfig& cfg);

// The counters files under counters.specification_version; empty, with a
// warning, when there are none.
dpx_amqp::enumeration_files::EnumerationList CountersEnumerations(
    const LoadedEnumerationsPtr& enums, const config::ServiceConfig& cfg);

// The filter table; the version filter is also the service's VersionSource.
multicast::EthpdFilters SetupEthpdFilters();

// measurements.ethpd_multicast_bridge_address with the first "<rsu-number>"
// replaced by the rolling-stock number.
std::string BridgeAddress(const config::ServiceConfig& cfg, const std::string& rsu_number);

// The UDP status-frame source (a socket in the receive loop) when the bridge
// is disabled, else the bridge's own (a listener that takes only the status
// frame).
std::shared_ptr<multicast::FrameSource> BuildBaselineVersionFrameSource(
    const config::ServiceConfig& cfg, std::shared_ptr<kdamqp::Connection> connection,
    const std::string& bridge_address, std::shared_ptr<kdudp::Receiver> receiver);

// A decoder over the built-in definitions of one baseline. Only that
// baseline's files are read and kept: the other baselines' definitions never
// take memory, and what parsing left behind is handed back to the system.
errors::Result<ethpd::Decoder> NewBaselineDecoder(std::string_view version);

// What the measurement start-up needs from the configuration and the
// service; the service adds its hooks (bridge listener, retrievers).
// Loads the frame definitions of measurements.definitions_directory, when
// set, to find a broken file before the baseline is known.
errors::Error CheckFrameDefinitions(const config::ServiceConfig& cfg);

multicast::MeasurementsSetupParams NewMeasurementsSetupParams(
    const config::ServiceConfig& cfg, LoadedEnumerationsPtr enums,
    std::shared_ptr<kdudp::Receiver> receiver, std::shared_ptr<multicast::Pipeline> pipeline,
    std::shared_ptr<multicast::ErrorQueue> errors);

}  // namespace dpx
