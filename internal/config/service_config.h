// The configuration record of dpx_ztr: one YAML file ("/etc/quil/dpx_ztr.yml"
// unless the option "config" names another), overlaid by DPX_ZTR__ prefixed
// environment variables and the six named variables of
// CustomEnvToConfigMapping(), on top of the five built-in defaults of
// NewServiceConfig().
//
//   config::ServiceConfig cfg = config::NewServiceConfig();
//   if (auto err = config::LoadIntoForService(cfg, "dpx_ztr",
//                                             config::CustomEnvToConfigMapping(), argc, argv))
//     logging::Fatal("Cannot load configuration", {{"error", err}});
//   ...
//   if (auto err = cfg.Validate()) logging::Fatal("Configuration is incomplete", ...);
//
// The record is loaded and validated once before any task starts and only
// read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/outbox/outbox.h"
#include "internal/sdiag/config/config.h"
#include "pkg/chainmonitoring/config/config.h"
#include "pkg/config/loader.h"
#include "pkg/errors/error.h"
#include "pkg/kdamqp/config/config.h"
#include "pkg/logging/config.h"
#include "pkg/metrics/config/config.h"
#include "pkg/vantor/config/config.h"

namespace dpx::config {

// Section `features`.
struct FeaturesConfig {
  bool vt_client_disabled = false;         // no VT client, no "vt-measurements-sender"
  bool amqp_client_disabled = false;       // nothing is sent over AMQP
  bool multicast_bridge_disabled = false;  // frames by UDP multicast instead of the bridge
  std::string toggles_config;              // no effect
  std::string openevents_toggle;           // no effect
};

// Section `frame_definitions` (the definitions are built into the program).
struct FrameDefinitionsConfig {
  std::string base_directory;  // no effect
};

// One element of `enumerations.<version>.files`.
struct EnumerationFileConfig {
  std::string name;                       // file name, also its identifier
  std::string dpx_type;                   // "measurements" or "counters"
  std::chrono::nanoseconds frequency{0};  // sending interval of a measurements file
};

// `enumerations.<version>`.
struct EnumerationConfig {
  std::string base_directory;
  std::vector<EnumerationFileConfig> files;
};

// Section `enumerations`: baseline version text ("5.1") to its files.
using EnumerationsConfig = std::map<std::string, EnumerationConfig>;

// Section `measurements`.
struct MeasurementsConfig {
  std::chrono::nanoseconds ethpd_interval{0};  // interval of "vt-measurements-sender"
  std::string ethpd_source;                    // device name in VT measurement messages
  std::string ethpd_multicast_bridge_address;  // "<rsu-number>" is replaced (first only)
  std::vector<std::string> keep_variable_location_prefixes;  // no effect
  std::vector<std::string> frame_prefix_blacklist;
  std::vector<std::string> frame_prefix_whitelist;
  // Empty: the definitions built into the program. Else a directory holding
  // the eight files <baseline>_frames.yml and <baseline>_descriptions.yml
  // that replace them, for a fleet whose definitions differ.
  std::string definitions_directory;
};

// Section `counters`.
struct CountersConfig {
  std::string specification_version;  // key into `enumerations`
  std::string sdiag_endpoint;         // SDiag path of the vargroup interface
  std::chrono::nanoseconds sdiag_interval{0};
  int max_vargroup_creation_attempts = 0;
  std::string vargroup_name;
};

// Section `events`.
struct EventsConfig {
  std::string listen_host;  // required; the HTTP API listens on all interfaces anyway
  int listen_port = 0;      // port of the HTTP API and health endpoints
  std::map<std::string, std::string> uic559_mapping_config;  // vehicle id -> vehicle name
  std::chrono::nanoseconds duplicate_ttl{0};
  // Client networks allowed to upload priority alarms, as CIDR texts
  // ("10.0.0.0/8", "fd00::/8"); empty: every client.
  std::vector<std::string> upload_allowed_networks;
};

// Section `open_events`.
struct OpenEventsConfig {
  std::string sdiag_endpoint;
  std::chrono::nanoseconds sdiag_openevent_interval{0};
  std::vector<std::string> sources;
};

// One element of `jru.sources`.
struct JruSourceConfig {
  std::string ip;
  int port = 0;
  std::string name;
};

// One entry of `jru.sensitive_data`: a bit range to wipe.
struct SensitiveDataConfig {
  std::uint32_t byte_offset = 0;
  std::uint32_t bit_offset = 0;
  std::uint32_t size_in_bits = 0;
};

// Section `jru`.
struct JruConfig {
  std::vector<JruSourceConfig> sources;
  std::map<std::string, SensitiveDataConfig> sensitive_data;
};

// Where the keys of a loaded configuration came from, and the keys that no
// setting reads. Filled by LoadIntoForService; empty for a record made in code.
struct ConfigOrigin {
  std::string file;                  // the configuration file read
  std::map<std::string, int> lines;  // dotted key -> its line in `file`; 0: from the environment
  std::vector<std::string> unknown;  // keys that no setting reads, in file order

  // Where a key was set, for messages: "<file>:<line>: <key>", "<key> (from
  // the environment)", or the key alone when it was not set at all.
  std::string Where(const std::string& key) const;
  bool Given(const std::string& key) const { return lines.count(key) != 0; }
};

// The largest outbox budget (1 TiB): more is a typing mistake.
inline constexpr std::uint64_t kMaxOutboxSizeMB = 1024 * 1024;

// Keys that are read but change nothing; a configuration that sets them is
// told so.
inline constexpr const char* kKeysWithoutEffect[] = {
    "features.toggles_config",           "features.openevents_toggle",
    "amqp.max_failures_until_reconnect", "frame_definitions.base_directory",
    "vt.max_vt_startup_wait_time",       "measurements.keep_variable_location_prefixes",
};

struct ServiceConfig {
  ::dpx::logging::Config logging;
  ::dpx::chainmonitoring::Config chainmonitoring;
  ::dpx::metrics::Config metrics;
  FeaturesConfig features;
  ::dpx::kdamqp::Config amqp;
  FrameDefinitionsConfig frame_definitions;
  EnumerationsConfig enumerations;
  ::dpx::vantor::client::Config vt;
  ::dpx::sdiag::Config sdiag;
  MeasurementsConfig measurements;
  CountersConfig counters;
  EventsConfig events;
  OpenEventsConfig open_events;
  JruConfig jru;
  // Section `outbox`: where messages for the shore and VT wait for their
  // peer. Its defaults are those of outbox::Config.
  ::dpx::outbox::Config outbox;

  ConfigOrigin origin;  // not a section: where the sections above came from

  // Every finding, joined by line breaks, in this order: unset fields of
  // measurements, counters, events, open_events and jru.sources ("field %s is
  // empty and no default is available"); the SDiag base URL (filled into
  // sdiag.url); the SDiag paths counters.sdiag_endpoint (with
  // counters.vargroup_name as its last segment) and open_events.sdiag_endpoint,
  // which must be path patterns; the amqp section unless disabled ("AMQP configuration
  // invalid: %w"); the VT base URL unless disabled ("VT configuration invalid:
  // %w"). Every configured port (amqp.url, vt.port, sdiag.port,
  // events.listen_port, metrics.prometheus.port, jru.sources[].port) lies in
  // 1..65535 ("<file>:<line>: <key>: port %d is outside 1..65535"). The outbox:
  // a directory ("<where>: must not be empty"), outbox.max_size_mb within
  // 1..kMaxOutboxSizeMB ("<where>: %d MiB is outside 1..1048576"), a
  // sync_interval that is not negative ("<where>: must not be negative").
  // Empty when the configuration is complete.
  errors::Error Validate();

  // What a configuration check reports without failing: unknown keys
  // ("warning: <file>:<line>: <key>: unknown key, ignored") and keys without
  // effect ("warning: <file>:<line>: <key>: has no effect"), in this order.
  std::vector<std::string> Warnings() const;
};

// The record with the five built-in defaults: measurements.ethpd_interval 3 s,
// counters.sdiag_interval 60 min, counters.max_vargroup_creation_attempts 5,
// open_events.sdiag_openevent_interval 15 min, events.duplicate_ttl 2 min.
ServiceConfig NewServiceConfig();

// The six environment variables that set a key without the prefix.
CustomMapping CustomEnvToConfigMapping();

// Reads the option "config" from the command line (exits 0 on help, 2 on a
// malformed command line), then loads that file with the environment layers.
errors::Error LoadIntoForService(ServiceConfig& cfg, std::string_view service_name,
                                 const CustomMapping& mapping, int argc, char** argv);
errors::Error LoadIntoForService(ServiceConfig& cfg, std::string_view service_name,
                                 const CustomMapping& mapping,
                                 const std::vector<std::string>& args);

// The bindings of the record's tables to their keys (used by the loader).
void Bind(Decoder& d, ServiceConfig& c);
void Bind(Decoder& d, FeaturesConfig& c);
void Bind(Decoder& d, FrameDefinitionsConfig& c);
void Bind(Decoder& d, EnumerationFileConfig& c);
void Bind(Decoder& d, EnumerationConfig& c);
void Bind(Decoder& d, MeasurementsConfig& c);
void Bind(Decoder& d, CountersConfig& c);
void Bind(Decoder& d, EventsConfig& c);
void Bind(Decoder& d, OpenEventsConfig& c);
void Bind(Decoder& d, JruSourceConfig& c);
void Bind(Decoder& d, SensitiveDataConfig& c);
void Bind(Decoder& d, JruConfig& c);

}  // namespace dpx::config

// Bindings of the sections that other packages define, in their namespaces so
// that the decoder finds them.
namespace dpx::logging {
void Bind(config::Decoder& d, LogFile& c);
void Bind(config::Decoder& d, Config& c);
}  // namespace dpx::logging
namespace dpx::chainmonitoring {
void Bind(config::Decoder& d, Config& c);
}  // namespace dpx::chainmonitoring
namespace dpx::metrics {
void Bind(config::Decoder& d, PrometheusConfig& c);
void Bind(config::Decoder& d, Config& c);
}  // namespace dpx::metrics
namespace dpx::kdamqp {
void Bind(config::Decoder& d, Config& c);
}  // namespace dpx::kdamqp
namespace dpx::vantor::client {
void Bind(config::Decoder& d, Config& c);
}  // namespace dpx::vantor::client
namespace dpx::sdiag {
void Bind(config::Decoder& d, Config& c);
}  // namespace dpx::sdiag
namespace dpx::outbox {
void Bind(config::Decoder& d, Config& c);
}  // namespace dpx::outbox
