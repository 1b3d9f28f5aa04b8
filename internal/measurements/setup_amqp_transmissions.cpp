/*
 * Joins each loaded measurements file with its configured interval and its list of frames, both
 * looked up by the file's identifier, and builds one retriever from them. With AMQP disabled or no
 * connection the list stays empty. The retrievers share the store and the connection.
 */
#include "internal/measurements/setup_amqp_transmissions.h"

#include "pkg/logging/logger.h"

namespace dpx::measurements {

namespace ef = dpx_amqp::enumeration_files;

std::vector<std::shared_ptr<Retriever>> SetupAMQPTransmissions(
    const config::ServiceConfig& cfg, const ethpd::Decoder& decoder,
    std::shared_ptr<kdamqp::Connection> connection, const ef::EnumerationList& measurements,
    std::shared_ptr<const store::Store> store,
    const std::map<std::string, std::vector<std::string>>& frames,
    const ef::Enumerations& enumerations, const std::string& rolling_stock_number) {
  std::vector<std::shared_ptr<Retriever>> out;
  if (cfg.features.amqp_client_disabled) {
    logging::Info("amqp measurements retrievers not setup - amqp disabled");
    return out;
  }
  if (!connection) {
    // The entry creates the connection whenever AMQP is enabled; without one
    // there is nothing to send on.
    logging::Error("amqp measurements retrievers not setup - no amqp connection");
    return out;
  }
  for (const ef::EnumerationV1& file : measurements) {
    const std::string& id = file.header.identifier;
    std::chrono::nanoseconds interval{0};
    // The loop has no early exit, so with two entries of the same name the later frequency counts.
    for (const ef::File& configured : enumerations.files) {
      if (configured.name == id) interval = configured.frequency;
    }
    std::vector<std::string> needed;
    if (auto it = frames.find(id); it != frames.end()) needed = it->second;
    // The file is copied into an object of its own, so the retriever doesn't depend on the
    // caller's list. An identifier without an entry in `frames` gives an empty frame list.
    out.push_back(NewRetriever(interval, rolling_stock_number,
                               std::make_shared<const ef::EnumerationV1>(file), std::move(needed),
                               decoder, store, connection));
  }
  return out;
}

}  // namespace dpx::measurements
