// The start-up of everything that depends on the baseline version: the
// decoder, storing, frame reception and the AMQP retrievers.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/baseline/version.h"
#include "internal/enumeration_files/enumeration_files.h"
#include "internal/multicast/pipeline.h"
#include "pkg/async/queue.h"
#include "pkg/errors/result.h"
#include "pkg/ethpd/decoder.h"
#include "pkg/kdudp/receiver.h"

namespace dpx::multicast {

// The measurement-setup error queue (capacity 1): the entry takes the first.
using ErrorQueue = async::Queue<errors::Error>;

// What the AMQP retrievers are started with (joins with the retrievers).
struct RetrieverStart {
  const ethpd::Decoder& decoder;
  const dpx_amqp::enumeration_files::EnumerationList& measurements;
  const std::map<std::string, std::vector<std::string>>& frames;  // per configured file name
  const dpx_amqp::enumeration_files::Enumerations& config;        // base directory and files
};

// What the measurement start-up needs, gathered once by the entry.
struct MeasurementsSetupParams {
  // Frame reception: the service's receive loop (UDP) and the pipeline every
  // receiving path delivers into.
  std::shared_ptr<kdudp::Receiver> receiver;
  std::shared_ptr<Pipeline> pipeline;
  std::shared_ptr<ErrorQueue> errors;
  // Told of each error that went onto the queue (the entry wakes up on it).
  // The entry never takes errors off the queue, so "ends at the second
  // error" does not depend on when it looks.
  std::function<void(const errors::Error&)> on_error;

  // From the configuration.
  bool multicast_bridge_disabled = false;
  std::vector<std::string> frame_prefix_blacklist;
  std::vector<std::string> frame_prefix_whitelist;
  dpx_amqp::enumeration_files::EnumerationsConfig enumerations_config;
  // Absent when the files failed to load at start-up.
  std::shared_ptr<const std::optional<enumeration_files::LoadedEnumerations>> enumerations;

  // The decoder for a version text; the built-in definitions by default.
  std::function<errors::Result<ethpd::Decoder>(std::string_view)> new_decoder = ethpd::NewDecoder;
  // Starts the measurements bridge listener (with the listener stop signal
  // and counter) when the bridge is enabled; it delivers into the pipeline.
  std::function<void(const ethpd::Decoder&)> start_bridge_listener;
  // Creates and starts the AMQP retrievers.
  std::function<void(const RetrieverStart&)> start_retrievers;
};

// Runs the start-up for the version: the decoder, storing in the pipeline
// (the message handler's step, taken before reception starts so that no
// frame ever waits for it), frame reception, the AMQP retrievers. Failures
// go to the error queue without waiting; when it already holds one, the
// start-up ends at that point.
void MeasurementsSetup(const MeasurementsSetupParams& p, baseline::Version version);

}  // namespace dpx::multicast
