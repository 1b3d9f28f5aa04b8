/*
 * Brings up storing, frame reception and the retrievers for one baseline version. Problems with
 * the decoder, the enumerations or their configuration end it before anything starts, while later
 * ones end it only if the error queue is already full.
 */
#include "internal/multicast/measurements_setup.h"

#include <fmt/format.h>

#include "internal/multicast/udp.h"
#include "pkg/logging/logger.h"

namespace dpx::multicast {

void MeasurementsSetup(const MeasurementsSetupParams& p, baseline::Version version) {
  // False when the queue already holds an error: the start-up ends there.
  auto report = [&](errors::Error err) {
    if (p.errors->TrySend(err) != async::QueueStatus::kOk) return false;
    if (p.on_error) p.on_error(err);
    return true;
  };
  const std::string text = version.String();

  auto decoder = p.new_decoder(text);
  if (!decoder.ok()) {
    report(decoder.error());
    return;
  }
  const enumeration_files::BaselineEnumerations* loaded = nullptr;
  // Both the pointer and the optional behind it may be empty; either way the version counts as not
  // loaded.
  if (p.enumerations && p.enumerations->has_value()) {
    auto it = (*p.enumerations)->find(text);
    if (it != (*p.enumerations)->end()) loaded = &it->second;
  }
  if (loaded == nullptr) {
    report(errors::Errorf("no enumerations loaded for baseline version {}", text));
    return;
  }
  auto config = p.enumerations_config.find(text);
  if (config == p.enumerations_config.end()) {
    report(errors::Errorf("no enumerations config defined for baseline version {}", text));
    return;
  }

  const auto& definitions = decoder->Definitions();
  p.pipeline->StartStoring(definitions);
  if (p.multicast_bridge_disabled) {
    if (auto err = UdpMulticastSetup(*p.receiver, p.pipeline, definitions, p.frame_prefix_blacklist,
                                     p.frame_prefix_whitelist)) {
      // A first error is queued and the start-up goes on; it stops here only if the queue was
      // full.
      if (!report(err)) return;
    }
  } else if (p.start_bridge_listener) {
    p.start_bridge_listener(*decoder);
  } else {
    logging::Error("multicast bridge listener not available: no frames are received");
  }

  std::map<std::string, std::vector<std::string>> frames;
  auto selected =
      enumeration_files::GetFramesInMeasurementsEnumFiles(definitions, p.enumerations_config, text);
  if (!selected.ok()) {
    // If the selection fails but its error fits in the queue, the retrievers still start, with an
    // empty frame map.
    if (!report(selected.error())) return;
  } else {
    frames = std::move(selected).value();
  }

  if (p.start_retrievers) {
    // The struct holds references, and the decoder and frames are locals, so the callback must
    // copy what it needs after it returns.
    p.start_retrievers(RetrieverStart{*decoder, loaded->Measurements, frames, config->second});
  }
}

}  // namespace dpx::multicast
