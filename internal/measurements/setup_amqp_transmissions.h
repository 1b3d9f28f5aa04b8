// The start-up step that creates the AMQP measurements retrievers of the
// detected baseline, one per loaded measurements enumeration file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/service_config.h"
#include "internal/measurements/amqp_retriever.h"
#include "internal/store/store.h"
#include "pkg/dpx_amqp/enumeration_files/enumeration_files.h"
#include "pkg/ethpd/decoder.h"
#include "pkg/kdamqp/interface.h"

namespace dpx::measurements {

// One retriever per file, in order, not yet started. A file's interval is
// the `frequency` of the configured file whose name equals its identifier
// (the last such; 0 when none, and the retriever then never runs), its frames
// those of `frames` under the identifier. None with the AMQP client disabled
// ("amqp measurements retrievers not setup - amqp disabled").
std::vector<std::shared_ptr<Retriever>> SetupAMQPTransmissions(
    const config::ServiceConfig& cfg, const ethpd::Decoder& decoder,
    std::shared_ptr<kdamqp::Connection> connection,
    const dpx_amqp::enumeration_files::EnumerationList& measurements,
    std::shared_ptr<const store::Store> store,
    const std::map<std::string, std::vector<std::string>>& frames,
    const dpx_amqp::enumeration_files::Enumerations& enumerations,
    const std::string& rolling_stock_number);

}  // namespace dpx::measurements
