/*
 * Prepares frame acquisition from the service configuration: enumeration files, the bridge
 * address, the source of the baseline version and the decoder for that baseline.
 * NewMeasurementsSetupParams gathers the pieces and chooses how decoders are made, either from the
 * built-in definitions through NewBaselineDecoder or from a configured directory.
 * CheckFrameDefinitions reads that same directory early, so that a broken file shows up before a
 * decoder is needed. Much of the decoder code serves to keep memory low after the YAML has been
 * parsed.
 */
#include "cmd/dpx_ztr/setup_measurements.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "internal/multicast/bridge.h"
#include "internal/multicast/udp.h"
#include "pkg/ethpd/definitions/definitions.h"
#include "pkg/ethpd/loader/loader.h"
#include "pkg/logging/logger.h"

namespace dpx {
namespace {

namespace ef = dpx_amqp::enumeration_files;

// The built-in files lie in the program's read-only image: once parsed, their
// pages are handed back (read from the program file again if ever touched).
void ReleasePages(std::string_view bytes) {
  // The range shrinks to whole pages, because a partly covered page may hold other data. With
  // 4096-byte pages, 10000 bytes at address 5000 end at 15000; `begin` rounds up to 8192 and `end`
  // down to 12288, so one page is released.
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t begin = (at + page - 1) & ~(page - 1);
  const std::uintptr_t end = (at + bytes.size()) & ~(page - 1);
  // A short range may cover no whole page: 100 bytes at 5000 give 8192 and 4096, and the unsigned
  // difference would wrap. The result is ignored because a failure merely leaves the pages in
  // memory.
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace

ef::EnumerationsConfig NewEnumerationsConfig(const config::ServiceConfig& cfg) {
  ef::EnumerationsConfig out;
  for (const auto& [version, e] : cfg.enumerations) {
    ef::Enumerations& to = out[version];
    to.base_directory = e.base_directory;
    for (const auto& f : e.files) to.files.push_back({f.name, f.dpx_type, f.frequency});
  }
  return out;
}

LoadedEnumerationsPtr LoadAMQPEnums(const config::ServiceConfig& cfg) {
  // The pointer itself is always set; a failed load shows as an empty optional inside it.
  return std::make_shared<const std::optional<enumeration_files::LoadedEnumerations>>(
      enumeration_files::LoadAMQPEnums(NewEnumerationsConfig(cfg)));
}

ef::EnumerationList CountersEnumerations(const LoadedEnumerationsPtr& enums,
                                         const config::ServiceConfig& cfg) {
  const std::string& key = cfg.counters.specification_version;
  // A null pointer, a failed load and an unknown version all end in the same warning and an empty
  // list.
  if (enums && enums->has_value()) {
    if (auto it = (*enums)->find(key); it != (*enums)->end()) return it->second.Counters;
  }
  logging::Warning("no counters enumerations loaded for counters.specification_version " + key);
  return {};
}

multicast::EthpdFilters SetupEthpdFilters() { return multicast::SetupEthpdFilters(); }

std::string BridgeAddress(const config::ServiceConfig& cfg, const std::string& rsu_number) {
  std::string address = cfg.measurements.ethpd_multicast_bridge_address;
  static const std::string kPlaceholder = "<rsu-number>";
  // An address without the placeholder is returned as configured.
  if (auto at = address.find(kPlaceholder); at != std::string::npos) {
    address.replace(at, kPlaceholder.size(), rsu_number);
  }
  return address;
}

std::shared_ptr<multicast::FrameSource> BuildBaselineVersionFrameSource(
    const config::ServiceConfig& cfg, std::shared_ptr<kdamqp::Connection> connection,
    const std::string& bridge_address, std::shared_ptr<kdudp::Receiver> receiver) {
  // Just one of `receiver` and `connection` is used, depending on this switch.
  if (cfg.features.multicast_bridge_disabled) {
    return std::make_shared<multicast::UDPFrameSource>(std::move(receiver));
  }
  return multicast::NewMulticastBridgeFrameSource(!cfg.features.amqp_client_disabled,
                                                  std::move(connection), bridge_address);
}

errors::Result<ethpd::Decoder> NewBaselineDecoder(std::string_view version) {
  const std::string wanted = version.empty() ? std::string("4.87") : std::string(version);
  const std::string dir(ethpd::definitions::kResourcesDir);
  const auto& all = ethpd::definitions::Resources();
  std::map<std::string, std::string_view> files;
  // Keeps the views for the page release below, since `files` is moved into the memory tree before
  // that.
  std::vector<std::string_view> read;
  // Both files must exist: for 4.87 these are 4.87_frames.yml and 4.87_descriptions.yml, and the
  // first one missing ends in the error for that version.
  for (const char* suffix : {"_frames.yml", "_descriptions.yml"}) {
    const std::string path = dir + "/" + wanted + suffix;
    auto file = all.ReadFile(path);
    if (!file.ok()) return ethpd::NoDefinitionsForVersionError(wanted);
    files.emplace(path, file->data);  // built-in bytes: they live as long as the program
    read.push_back(file->data);
  }
  auto one = ethpd::loader::NewMemoryTree(std::move(files));
  // The loader function borrows the locals `one` and `dir`, so it must not be called after this
  // function returns.
  auto decoder = ethpd::NewDecoderWithLoader(
      wanted,
      [&]() -> errors::Result<ethpd::model::Definitions> {
        auto definitions = ethpd::loader::Load(*one, dir);
        // The service decodes frames and never shows their descriptions.
        if (definitions.ok()) {
          for (auto& [version, frames] : *definitions) ethpd::model::DropDescriptions(frames);
        }
        return definitions;
      },
      ethpd::model::KeepFrameLocationPrefixes());
  // Parsing the YAML leaves several megabytes of freed heap behind.
  malloc_trim(0);
  // Must follow the parsing, which would otherwise read the released pages back in from the
  // program file.
  for (auto bytes : read) ReleasePages(bytes);
  return decoder;
}

errors::Error CheckFrameDefinitions(const config::ServiceConfig& cfg) {
  const std::string& dir = cfg.measurements.definitions_directory;
  if (dir.empty()) return {};
  // The definitions loaded here are dropped and just the error is kept; a decoder made later loads
  // the directory again.
  auto definitions = ethpd::definitions::LoadDirectory(dir);
  return definitions.ok() ? errors::Error() : definitions.error();
}

multicast::MeasurementsSetupParams NewMeasurementsSetupParams(
    const config::ServiceConfig& cfg, LoadedEnumerationsPtr enums,
    std::shared_ptr<kdudp::Receiver> receiver, std::shared_ptr<multicast::Pipeline> pipeline,
    std::shared_ptr<multicast::ErrorQueue> errors) {
  multicast::MeasurementsSetupParams p;
  p.receiver = std::move(receiver);
  p.pipeline = std::move(pipeline);
  p.errors = std::move(errors);
  p.multicast_bridge_disabled = cfg.features.multicast_bridge_disabled;
  p.frame_prefix_blacklist = cfg.measurements.frame_prefix_blacklist;
  p.frame_prefix_whitelist = cfg.measurements.frame_prefix_whitelist;
  p.enumerations_config = NewEnumerationsConfig(cfg);
  p.enumerations = std::move(enums);
  p.new_decoder = NewBaselineDecoder;
  if (const std::string& dir = cfg.measurements.definitions_directory; !dir.empty()) {
    // The directory is copied into the function, which can therefore outlive `cfg`; the inner
    // lambda refers to that copy. The files are loaded through this function for each decoder,
    // with the same 4.87 default as the built-in definitions.
    p.new_decoder = [dir](std::string_view version) {
      return ethpd::NewDecoderWithLoader(
          version.empty() ? "4.87" : version,
          [&dir] { return ethpd::definitions::LoadDirectory(dir); },
          ethpd::model::KeepFrameLocationPrefixes());
    };
  }
  return p;
}

}  // namespace dpx
