// The start-up of everything that depends on the baseline version: the
// decoder, frame reception, the AMQP retrievers and the message handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/baseline/version.h"
#include "internal/enumeration_files/enumeration_files.h"
#include "internal/multicast/message.h"
#include "internal/store/store.h"
#include "pkg/async/queue.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/result.h"
#include "pkg/ethpd/decoder.h"

namespace dpx::kdamqp {
class Connection;
}  // namespace dpx::kdamqp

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

struct MeasurementsSetupParams {
  async::StopSignal service_stop;
  async::TaskCounter* service_tasks = nullptr;
  async::StopSignal listener_stop;
  async::TaskCounter* listener_tasks = nullptr;
  std::shared_ptr<kdamqp::Connection> connection;  // may be absent
  MessageQueuePtr prefilter_queue;
  MessageQueuePtr message_queue;
  std::shared_ptr<ErrorQueue> errors;
  std::shared_ptr<store::Store> store;
  std::string rolling_stock_number;
  std::string bridge_address;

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
  // and counter) when the bridge is enabled.
  std::function<void(const ethpd::Decoder&)> start_bridge_listener;
  // Creates and starts the AMQP retrievers.
  std::function<void(const RetrieverStart&)> start_retrievers;
};

// Runs the start-up for the version. Failures go to the error queue without
// waiting; when it already holds one, the start-up ends at that point.
void MeasurementsSetup(const MeasurementsSetupParams& p, baseline::Version version);

}  // namespace dpx::multicast
