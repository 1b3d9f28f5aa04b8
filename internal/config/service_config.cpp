/*
 * Fills the service's configuration record, checks it and describes where its values came from.
 * NewServiceConfig() gives the defaults, and LoadIntoForService() builds one tree from the file
 * and the environment, notes the origin of its keys and decodes it into the record through the
 * Bind() functions at the end. Validate() and Warnings() run on the loaded record and use that
 * origin to point at a file line or the environment. Validate() collects its findings instead of
 * stopping at the first, and also completes the SDiag section, so it has to run before that
 * section's URL is used.
 */
#include "internal/config/service_config.h"

#include <fmt/format.h>

#include <charconv>

#include "pkg/config/url.h"

namespace dpx::config {

using namespace std::chrono_literals;

// Fields not set here keep the initializers of their structs. For a required field that is zero or
// an empty string, which Validate() reports as unset.
ServiceConfig NewServiceConfig() {
  ServiceConfig c;
  c.measurements.ethpd_interval = 3s;
  c.counters.sdiag_interval = 60min;
  c.counters.max_vargroup_creation_attempts = 5;
  c.open_events.sdiag_openevent_interval = 15min;
  c.events.duplicate_ttl = 2min;
  return c;
}

// Variable name on the left, dotted key on the right. The key has to match the names in the Bind()
// functions: "features.vt_client_disabled" is "features" in the binding of ServiceConfig, then
// "vt_client_disabled" in that of FeaturesConfig.
CustomMapping CustomEnvToConfigMapping() {
  return {
      {"QUIL_RSU_ZTR_VT_CLIENT_DISABLED", "features.vt_client_disabled"},
      {"QUIL_RSU_ZTR_AMQP_CLIENT_DISABLED", "features.amqp_client_disabled"},
      {"QUIL_RSU_ZTR_MULTICAST_BRIDGE_DISABLED", "features.multicast_bridge_disabled"},
      {"AMQP_URL", "amqp.url"},
      {"AMQP_CREDENTIAL", "amqp.credential"},
      {"AMQP_SECRET", "amqp.secret"},
  };
}

errors::Error LoadIntoForService(ServiceConfig& cfg, std::string_view service_name,
                                 const CustomMapping& mapping, int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return LoadIntoForService(cfg, service_name, mapping, args);
}

errors::Error LoadIntoForService(ServiceConfig& cfg, std::string_view service_name,
                                 const CustomMapping& mapping,
                                 const std::vector<std::string>& args) {
  std::string path = GetConfigFilePathFromFlag(service_name, args);
  auto tree = BuildTree(service_name, {path}, mapping, CurrentEnvironment());
  // Nothing has been written to cfg yet, so a file or environment that gives no tree leaves the
  // record as it was.
  if (!tree.ok()) return tree.error();
  // Set before decoding, so that the origin is known even when Decode() fails.
  cfg.origin = ConfigOrigin{path, KeyLines(*tree), UnknownKeys(*tree, cfg)};
  return Decode(*tree, cfg);
}

std::string ConfigOrigin::Where(const std::string& key) const {
  auto it = lines.find(key);
  // The key was set nowhere, for instance when a finding concerns a default; the bare key is all
  // there is to name.
  if (it == lines.end()) return key;
  if (it->second == 0) return key + " (from the environment)";
  return fmt::format("{}:{}: {}", file, it->second, key);
}

std::vector<std::string> ServiceConfig::Warnings() const {
  std::vector<std::string> out;
  for (const auto& key : origin.unknown) {
    out.push_back(fmt::format("warning: {}: unknown key, ignored", origin.Where(key)));
  }
  for (const char* key : kKeysWithoutEffect) {
    // Only keys that were set are reported. One from the environment counts too, since Given()
    // looks for an entry and not for a line number.
    if (origin.Given(key)) {
      out.push_back(fmt::format("warning: {}: has no effect", origin.Where(key)));
    }
  }
  return out;
}

namespace {

// The unset-field check: a field whose printed form would be empty or "0" has
// no usable value and no default to fall back on. Zero durations count as
// unset too.
class UnsetFields {
 public:
  // Keeps a reference to the caller's list, which must outlive this object.
  explicit UnsetFields(std::vector<errors::Error>& findings) : findings_(findings) {}

  // The text "0" counts as unset just like an empty one.
  UnsetFields& Check(std::string_view name, const std::string& value) {
    return Report(name, value.empty() || value == "0");
  }
  // Only 0 is unset. A negative number passes here, so a field that needs a range has to be
  // checked for it separately.
  UnsetFields& Check(std::string_view name, int value) { return Report(name, value == 0); }
  UnsetFields& Check(std::string_view name, std::chrono::nanoseconds value) {
    return Report(name, value.count() == 0);
  }

 private:
  // Returns the object whether or not it added a finding, so a chain goes on and reports each gap.
  UnsetFields& Report(std::string_view name, bool unset) {
    if (unset) {
      findings_.push_back(errors::Errorf("field {} is empty and no default is available", name));
    }
    return *this;
  }
  std::vector<errors::Error>& findings_;
};

}  // namespace

// Not const, because the SDiag check fills in its URL. Fields that fail the unset check are mostly
// skipped by the later checks, to avoid a second finding for the same gap.
errors::Error ServiceConfig::Validate() {
  std::vector<errors::Error> findings;

  UnsetFields unset(findings);
  unset.Check("EthpdInterval", measurements.ethpd_interval)
      .Check("EthpdSource", measurements.ethpd_source)
      .Check("EthpdMulticastBridgeAddress", measurements.ethpd_multicast_bridge_address);
  unset.Check("SpecificationVersion", counters.specification_version)
      .Check("SdiagEndpoint", counters.sdiag_endpoint)
      .Check("SdiagInterval", counters.sdiag_interval)
      .Check("MaxVargroupCreationAttempts", counters.max_vargroup_creation_attempts)
      .Check("VargroupName", counters.vargroup_name);
  unset.Check("ListenHost", events.listen_host)
      .Check("ListenPort", events.listen_port)
      .Check("DuplicateTTL", events.duplicate_ttl);
  unset.Check("SdiagEndpoint", open_events.sdiag_endpoint)
      .Check("SdiagOpeneventInterval", open_events.sdiag_openevent_interval);
  // A negative interval would pass until its periodic task is made, and then
  // end the start-up with a less helpful message.
  const std::pair<std::string_view, std::chrono::nanoseconds> intervals[] = {
      {"measurements.ethpd_interval", measurements.ethpd_interval},
      {"counters.sdiag_interval", counters.sdiag_interval},
      {"open_events.sdiag_openevent_interval", open_events.sdiag_openevent_interval},
  };
  for (const auto& [key, interval] : intervals) {
    // Zero is left out here because the unset check has already reported it; -5s passes that check
    // and is caught only by this one.
    if (interval.count() < 0) findings.push_back(errors::Errorf("{} must not be negative", key));
  }
  // 0 would silently turn the file off and a negative size its rotation.
  for (std::size_t i = 0; i < logging.log_files.size(); ++i) {
    // The limit is optional, and a file without one passes. The index in the message counts from
    // 0, so the second file is log_files[1].
    const auto& limit = logging.log_files[i].size_limit_in_mb;
    if (limit && *limit <= 0) {
      findings.push_back(
          errors::Errorf("logging.log_files[{}].size_limit_in_mb must be at least 1", i));
    }
  }
  // The outbox falls back to memory when its directory cannot be used, but a
  // budget or interval out of range is a mistake to report before the start.
  if (outbox.directory.empty()) {
    findings.push_back(errors::Errorf("{}: must not be empty", origin.Where("outbox.directory")));
  }
  // Both ends are allowed: 1 and 1048576 pass, 0 and 1048577 do not.
  if (outbox.max_size_mb < 1 || outbox.max_size_mb > kMaxOutboxSizeMB) {
    findings.push_back(errors::Errorf("{}: {} MiB is outside 1..{}",
                                      origin.Where("outbox.max_size_mb"), outbox.max_size_mb,
                                      kMaxOutboxSizeMB));
  }
  // Zero is a valid value here, unlike for the intervals above.
  if (outbox.sync_interval.count() < 0) {
    findings.push_back(
        errors::Errorf("{}: must not be negative", origin.Where("outbox.sync_interval")));
  }
  // jru.sources is a list: never a finding. A source that cannot be opened is
  // reported and skipped when JRU forwarding starts.

  if (auto err = sdiag.ValidateAndFillURL()) findings.push_back(err);
  // SDiag requests are timed under their path: a path that cannot be timed
  // must not get as far as a request.
  if (!counters.sdiag_endpoint.empty()) {
    if (auto err = sdiag::ValidatePath("counters.sdiag_endpoint", counters.sdiag_endpoint)) {
      findings.push_back(err);
    }
  }
  // An empty name is already reported as unset, and checking its form as well would only repeat
  // that. The two endpoint paths are guarded in the same way.
  if (!counters.vargroup_name.empty()) {
    if (auto err = sdiag::ValidateVargroupName("counters.vargroup_name", counters.vargroup_name)) {
      findings.push_back(err);
    }
  }
  if (!open_events.sdiag_endpoint.empty()) {
    if (auto err = sdiag::ValidatePath("open_events.sdiag_endpoint", open_events.sdiag_endpoint)) {
      findings.push_back(err);
    }
  }

  // With the client disabled its section may stay incomplete, and the broker port further down is
  // not checked either.
  if (!features.amqp_client_disabled) {
    if (auto err = amqp.Validate()) {
      findings.push_back(errors::Annotate("AMQP configuration invalid", err));
    }
  }

  // Ports: one that is given must be one a socket can use. A port left out
  // (0) is the business of the checks above and of the component that uses it.
  auto refuse_port = [&](const std::string& key, std::string_view port) {
    // Takes the port as text, because the one in the broker URL is reported as written and may be
    // too long for an integer.
    findings.push_back(errors::Errorf("{}: port {} is outside 1..65535", origin.Where(key), port));
  };
  auto port = [&](const std::string& key, int value) {
    // A port of 0 passes only when no one set it. Left out, events.listen_port gives just the
    // unset finding; written as 0, it gives that one and this one. 70000 and -1 are refused either
    // way.
    if ((value != 0 || origin.Given(key)) && (value < 1 || value > 65535)) {
      refuse_port(key, std::to_string(value));
    }
  };
  if (!features.amqp_client_disabled) {
    // The broker's port is part of its URL; one that is written must fit.
    if (auto url = ParseURL(amqp.url); url.ok() && !url->Port().empty()) {
      // Held in a named string because from_chars works on pointers into it, and they are compared
      // again below.
      const std::string text = url->Port();
      unsigned long value = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // The whole text has to be a number in range. "5672" passes; "56x" stops before its end, a
      // number too long for the type sets ec, and "0" and "65536" miss the range.
      if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) {
        refuse_port("amqp.url", text);
      }
    }
  }
  // Checked only while the VT client is in use; the SDiag and HTTP ports below are checked in
  // every configuration.
  if (!features.vt_client_disabled) port("vt.port", vt.port);
  port("sdiag.port", sdiag.port);
  port("events.listen_port", events.listen_port);
  // Depends on the section being present, not on its "enabled" key: a bad port is reported even
  // when the exporter is switched off.
  if (metrics.prometheus) port("metrics.prometheus.port", metrics.prometheus->port);
  for (std::size_t i = 0; i < jru.sources.size(); ++i) {
    // The index is part of the reported key, so the second source appears as jru.sources[1].port.
    port(fmt::format("jru.sources[{}].port", i), jru.sources[i].port);
  }

  if (!features.vt_client_disabled) {
    // The URL is built only to learn whether it can be; the result is dropped and just its error
    // is kept.
    if (auto url = vt.GetURL(); !url.ok()) {
      findings.push_back(errors::Annotate("VT configuration invalid", url.error()));
    }
  }

  return errors::Join(findings);
}

// ---- Bindings of the tables to their keys -------------------------------

void Bind(Decoder& d, ServiceConfig& c) {
  // Each name is the key of a section, and the type of the member selects the Bind() that reads
  // it. A new section needs its line here as well as its member. The origin member has no binding,
  // so no key can set it.
  d.Field("logging", c.logging)
      .Field("chainmonitoring", c.chainmonitoring)
      .Field("metrics", c.metrics)
      .Field("features", c.features)
      .Field("amqp", c.amqp)
      .Field("frame_definitions", c.frame_definitions)
      .Field("enumerations", c.enumerations)
      .Field("vt", c.vt)
      .Field("sdiag", c.sdiag)
      .Field("measurements", c.measurements)
      .Field("counters", c.counters)
      .Field("events", c.events)
      .Field("open_events", c.open_events)
      .Field("jru", c.jru)
      .Field("outbox", c.outbox);
}

void Bind(Decoder& d, FeaturesConfig& c) {
  // The last two keys are listed in kKeysWithoutEffect. They stay bound so that they count as
  // known, and Warnings() says that they have no effect.
  d.Field("vt_client_disabled", c.vt_client_disabled)
      .Field("amqp_client_disabled", c.amqp_client_disabled)
      .Field("multicast_bridge_disabled", c.multicast_bridge_disabled)
      .Field("toggles_config", c.toggles_config)
      .Field("openevents_toggle", c.openevents_toggle);
}

void Bind(Decoder& d, FrameDefinitionsConfig& c) { d.Field("base_directory", c.base_directory); }

void Bind(Decoder& d, EnumerationFileConfig& c) {
  d.Field("name", c.name).Field("dpx_type", c.dpx_type).Field("frequency", c.frequency);
}

void Bind(Decoder& d, EnumerationConfig& c) {
  // The elements of the list are read by the binding of EnumerationFileConfig above.
  d.Field("base_directory", c.base_directory).Field("files", c.files);
}

void Bind(Decoder& d, MeasurementsConfig& c) {
  // Both durations and lists are bound by the type of the member alone; the first key overrides
  // the 3 s from NewServiceConfig().
  d.Field("ethpd_interval", c.ethpd_interval)
      .Field("ethpd_source", c.ethpd_source)
      .Field("ethpd_multicast_bridge_address", c.ethpd_multicast_bridge_address)
      .Field("keep_variable_location_prefixes", c.keep_variable_location_prefixes)
      .Field("frame_prefix_blacklist", c.frame_prefix_blacklist)
      .Field("frame_prefix_whitelist", c.frame_prefix_whitelist)
      .Field("definitions_directory", c.definitions_directory);
}

void Bind(Decoder& d, CountersConfig& c) {
  // The interval and the number of attempts have defaults in NewServiceConfig(); the other three
  // must be configured, or Validate() reports them.
  d.Field("specification_version", c.specification_version)
      .Field("sdiag_endpoint", c.sdiag_endpoint)
      .Field("sdiag_interval", c.sdiag_interval)
      .Field("max_vargroup_creation_attempts", c.max_vargroup_creation_attempts)
      .Field("vargroup_name", c.vargroup_name);
}

void Bind(Decoder& d, EventsConfig& c) {
  d.Field("listen_host", c.listen_host)
      .Field("listen_port", c.listen_port)
      .Field("uic559_mapping_config", c.uic559_mapping_config)
      .Field("duplicate_ttl", c.duplicate_ttl)
      .Field("upload_allowed_networks", c.upload_allowed_networks);
}

void Bind(Decoder& d, OpenEventsConfig& c) {
  d.Field("sdiag_endpoint", c.sdiag_endpoint)
      .Field("sdiag_openevent_interval", c.sdiag_openevent_interval)
      .Field("sources", c.sources);
}

void Bind(Decoder& d, JruSourceConfig& c) {
  d.Field("ip", c.ip).Field("port", c.port).Field("name", c.name);
}

void Bind(Decoder& d, SensitiveDataConfig& c) {
  d.Field("byte_offset", c.byte_offset)
      .Field("bit_offset", c.bit_offset)
      .Field("size_in_bits", c.size_in_bits);
}

void Bind(Decoder& d, JruConfig& c) {
  // A list and a map: sources are told apart by position, sensitive_data entries by their own key.
  d.Field("sources", c.sources).Field("sensitive_data", c.sensitive_data);
}

}  // namespace dpx::config

namespace dpx::logging {
void Bind(config::Decoder& d, LogFile& c) {
  // An absent size limit must stay distinguishable from 0, since Validate() accepts the first and
  // refuses the second.
  d.Field("filename", c.filename)
      .Field("level_filter", c.level_filter)
      .Field("size_limit_in_mb", c.size_limit_in_mb);
}
void Bind(config::Decoder& d, Config& c) {
  d.Field("stdout_level", c.stdout_level)
      .Field("disable_stdout", c.disable_stdout)
      .Field("stdout_formatter", c.stdout_formatter)
      .Field("log_files", c.log_files);
}
}  // namespace dpx::logging

namespace dpx::chainmonitoring {
void Bind(config::Decoder& d, Config& c) {
  d.Field("service", c.service)
      .Field("spool_directory", c.spool_directory)
      .Field("spool_file_name", c.spool_file_name)
      .Field("flush_interval", c.flush_interval)
      .Field("aggregation_interval", c.aggregation_interval)
      .Field("is_disabled", c.is_disabled);
}
}  // namespace dpx::chainmonitoring

namespace dpx::metrics {
void Bind(config::Decoder& d, PrometheusConfig& c) {
  d.Field("port", c.port).Field("enabled", c.enabled);
}
void Bind(config::Decoder& d, Config& c) {
  d.Field("chainmonitoring", c.chainmonitoring).Field("prometheus", c.prometheus);
}
}  // namespace dpx::metrics

namespace dpx::kdamqp {
void Bind(config::Decoder& d, Config& c) {
  // The url, credential and secret keys can also be set by the AMQP_ variables in
  // CustomEnvToConfigMapping(), so renaming one here means changing it there too.
  d.Field("url", c.url)
      .Field("authentication", c.authentication)
      .Field("credential", c.credential)
      .Field("secret", c.secret)
      .Field("send_timeout", c.send_timeout)
      .Field("receive_timeout", c.receive_timeout)
      .Field("accept_message_timeout", c.accept_message_timeout)
      .Field("max_failures_until_reconnect", c.max_failures_until_reconnect)
      .Field("max_timeouts_until_reconnect", c.max_timeouts_until_reconnect)
      .Field("identifier", c.identifier);
}
}  // namespace dpx::kdamqp

namespace dpx::vantor::client {
void Bind(config::Decoder& d, Config& c) {
  // The last key is another of those that are read without effect.
  d.Field("host", c.host)
      .Field("port", c.port)
      .Field("timeout", c.timeout)
      .Field("max_vt_startup_wait_time", c.max_vt_startup_wait_time);
}
}  // namespace dpx::vantor::client

namespace dpx::sdiag {
// Only host and port are keys; the URL is filled in by Validate().
void Bind(config::Decoder& d, Config& c) { d.Field("host", c.host).Field("port", c.port); }
}  // namespace dpx::sdiag

namespace dpx::outbox {
void Bind(config::Decoder& d, Config& c) {
  // The interval is written as the other durations ("1s", "500ms", "0s").
  config::Duration sync = c.sync_interval;
  // The local starts with the value already in the record, so a key that is not set writes the
  // default back unchanged.
  d.Field("directory", c.directory)
      .Field("max_size_mb", c.max_size_mb)
      .Field("sync_interval", sync);
  // Anything finer than a millisecond is cut toward zero: 1.5 ms becomes 1 ms, and 0.5 ms becomes
  // 0, which Validate() accepts.
  c.sync_interval = std::chrono::duration_cast<std::chrono::milliseconds>(sync);
}
}  // namespace dpx::outbox
