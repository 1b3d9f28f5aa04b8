#include "internal/config/service_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace dpx::config {
namespace {

using namespace std::chrono_literals;

const std::string kExample = std::string(DPX_SOURCE_DIR) + "/configs/dpx_ztr.example.yml";

// A configuration that passes validation; cases change one thing in it.
ServiceConfig Complete() {
  ServiceConfig c = NewServiceConfig();
  c.measurements.ethpd_source = "DPX_ZTR";
  c.measurements.ethpd_multicast_bridge_address = "pubsub/bridge/<rsu-number>";
  c.counters.specification_version = "5.1";
  c.counters.sdiag_endpoint = "/sdiag/vargroups";
  c.counters.vargroup_name = "dpx";
  c.events.listen_host = "0.0.0.0";
  c.events.listen_port = 8081;
  c.open_events.sdiag_endpoint = "/sdiag/openevents";
  c.sdiag.host = "sdiag";
  c.sdiag.port = 80;
  c.amqp.url = "amqp://broker:5672";
  c.vt.host = "vt";
  c.vt.port = 8080;
  return c;
}

TEST(NewServiceConfig, HasExactlyTheFiveBuiltInDefaults) {
  ServiceConfig c = NewServiceConfig();
  EXPECT_EQ(c.measurements.ethpd_interval, 3s);
  EXPECT_EQ(c.counters.sdiag_interval, 60min);
  EXPECT_EQ(c.counters.max_vargroup_creation_attempts, 5);
  EXPECT_EQ(c.open_events.sdiag_openevent_interval, 15min);
  EXPECT_EQ(c.events.duplicate_ttl, 2min);
  // Everything else is empty: other defaults belong to the parts that use the keys.
  EXPECT_EQ(c.amqp.send_timeout, 0s);
  EXPECT_FALSE(c.amqp.receive_timeout.has_value());
  EXPECT_FALSE(c.vt.timeout.has_value());
  EXPECT_FALSE(c.metrics.prometheus.has_value());
  EXPECT_EQ(c.chainmonitoring.flush_interval, 0s);
  EXPECT_EQ(c.logging.stdout_level, "");
  EXPECT_TRUE(c.enumerations.empty());
  EXPECT_FALSE(c.features.vt_client_disabled);
}

TEST(CustomEnvToConfigMapping, HasTheSixRows) {
  CustomMapping want = {
      {"QUIL_RSU_ZTR_VT_CLIENT_DISABLED", "features.vt_client_disabled"},
      {"QUIL_RSU_ZTR_AMQP_CLIENT_DISABLED", "features.amqp_client_disabled"},
      {"QUIL_RSU_ZTR_MULTICAST_BRIDGE_DISABLED", "features.multicast_bridge_disabled"},
      {"AMQP_URL", "amqp.url"},
      {"AMQP_CREDENTIAL", "amqp.credential"},
      {"AMQP_SECRET", "amqp.secret"},
  };
  CustomMapping got = CustomEnvToConfigMapping();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].env, want[i].env);
    EXPECT_EQ(got[i].key, want[i].key);
  }
}

TEST(ServiceConfigLoad, ExampleFileLoadsEverySectionAndValidates) {
  ServiceConfig c = NewServiceConfig();
  auto err = LoadIntoMultiple(c, "dpx_ztr", {kExample}, CustomEnvToConfigMapping(), {});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.logging.stdout_level, "info");
  ASSERT_EQ(c.logging.log_files.size(), 1u);
  EXPECT_EQ(c.logging.log_files[0].size_limit_in_mb, 5);
  EXPECT_EQ(c.logging.log_files[0].level_filter, "info");
  EXPECT_EQ(c.chainmonitoring.service, "dpx_ztr");
  EXPECT_EQ(c.chainmonitoring.aggregation_interval, 1min);
  ASSERT_TRUE(c.metrics.prometheus.has_value());
  EXPECT_EQ(c.metrics.prometheus->port, 9100);
  EXPECT_EQ(c.amqp.authentication, "SASL");
  EXPECT_EQ(c.amqp.max_timeouts_until_reconnect, 3u);
  ASSERT_TRUE(c.amqp.receive_timeout.has_value());
  EXPECT_EQ(*c.amqp.receive_timeout, 0s);
  EXPECT_EQ(c.frame_definitions.base_directory, "/usr/share/quil/dpx_ztr/frames");
  ASSERT_EQ(c.enumerations.count("5.1"), 1u);
  ASSERT_EQ(c.enumerations["5.1"].files.size(), 3u);
  EXPECT_EQ(c.enumerations["5.1"].files[1].frequency, 1h);
  EXPECT_EQ(c.enumerations["5.1"].files[2].dpx_type, "counters");
  EXPECT_EQ(c.enumerations["4.87"].files.size(), 2u);
  EXPECT_EQ(c.vt.timeout, 1s);
  EXPECT_EQ(c.vt.max_vt_startup_wait_time, 2min);
  EXPECT_EQ(c.sdiag.port, 80);
  EXPECT_EQ(c.measurements.frame_prefix_whitelist, std::vector<std::string>{"ETH_B1_"});
  EXPECT_EQ(c.counters.specification_version, "5.1");
  EXPECT_EQ(c.events.uic559_mapping_config.at("2"), "Cab2");
  EXPECT_EQ(c.open_events.sources.size(), 2u);
  ASSERT_EQ(c.jru.sources.size(), 1u);
  EXPECT_EQ(c.jru.sources[0].port, 50010);
  EXPECT_EQ(c.jru.sensitive_data.at("driver_id").size_in_bits, 64u);
  EXPECT_EQ(c.outbox.directory, "/var/lib/dpx_ztr/outbox");
  EXPECT_EQ(c.outbox.max_size_mb, 64u);
  EXPECT_EQ(c.outbox.sync_interval, 1s);

  err = c.Validate();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(c.sdiag.url, "http://sdiag.train.invalid:80");

  // Every key of the example is one that the record reads.
  auto tree = ReadFile(kExample);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(UnknownKeys(*tree, NewServiceConfig()), std::vector<std::string>{});
}

class ServiceConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("service_config_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text) {
    auto p = dir_ / "dpx_ztr.yml";
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(ServiceConfigFileTest, EnvironmentLayers) {
  std::string file = Write(
      "amqp:\n  send_timeout: 1s\n  secret: file-secret\n"
      "features:\n  vt_client_disabled: false\n"
      "events:\n  duplicate_ttl: 5m\n");
  struct Case {
    const char* name;
    Environment env;
    std::function<void(const ServiceConfig&)> check;
  };
  const Case cases[] = {
      {"AMQP_URL fills a key the file lacks",
       {{"AMQP_URL", "amqps://shore:5671"}},
       [](const ServiceConfig& c) { EXPECT_EQ(c.amqp.url, "amqps://shore:5671"); }},
      {"prefixed variable wins over the file",
       {{"DPX_ZTR__AMQP__SEND_TIMEOUT", "7s"}},
       [](const ServiceConfig& c) { EXPECT_EQ(c.amqp.send_timeout, 7s); }},
      {"custom mapping wins over the prefixed variable",
       {{"AMQP_SECRET", "custom"}, {"DPX_ZTR__AMQP__SECRET", "prefixed"}},
       [](const ServiceConfig& c) { EXPECT_EQ(c.amqp.secret, "custom"); }},
      {"feature switch from its named variable",
       {{"QUIL_RSU_ZTR_VT_CLIENT_DISABLED", "true"},
        {"QUIL_RSU_ZTR_MULTICAST_BRIDGE_DISABLED", "1"}},
       [](const ServiceConfig& c) {
         EXPECT_TRUE(c.features.vt_client_disabled);
         EXPECT_TRUE(c.features.multicast_bridge_disabled);
         EXPECT_FALSE(c.features.amqp_client_disabled);
       }},
      {"nested key through the prefix",
       {{"DPX_ZTR__METRICS__PROMETHEUS__PORT", "9200"}},
       [](const ServiceConfig& c) {
         ASSERT_TRUE(c.metrics.prometheus.has_value());
         EXPECT_EQ(c.metrics.prometheus->port, 9200);
         EXPECT_FALSE(c.metrics.prometheus->enabled);
       }},
      {"single value becomes a one-element list",
       {{"DPX_ZTR__OPEN_EVENTS__SOURCES", "HMI1"}},
       [](const ServiceConfig& c) {
         EXPECT_EQ(c.open_events.sources, std::vector<std::string>{"HMI1"});
       }},
      {"upload networks from the environment",
       {{"DPX_ZTR__EVENTS__UPLOAD_ALLOWED_NETWORKS", "10.0.0.0/8"}},
       [](const ServiceConfig& c) {
         EXPECT_EQ(c.events.upload_allowed_networks, std::vector<std::string>{"10.0.0.0/8"});
       }},
      {"untouched keys keep file values and defaults",
       {},
       [](const ServiceConfig& c) {
         EXPECT_EQ(c.events.duplicate_ttl, 5min);
         EXPECT_EQ(c.measurements.ethpd_interval, 3s);
         EXPECT_EQ(c.amqp.secret, "file-secret");
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServiceConfig c = NewServiceConfig();
    auto err = LoadIntoMultiple(c, "dpx_ztr", {file}, CustomEnvToConfigMapping(), tc.env);
    ASSERT_FALSE(err) << err.Message();
    tc.check(c);
  }
}

TEST_F(ServiceConfigFileTest, ConversionErrorsNameTheKey) {
  std::string file = Write("amqp:\n  send_timeout: x\nvt:\n  port: eighty\n");
  ServiceConfig c = NewServiceConfig();
  auto err = LoadIntoMultiple(c, "dpx_ztr", {file}, CustomEnvToConfigMapping(),
                              {{"QUIL_RSU_ZTR_AMQP_CLIENT_DISABLED", "maybe"}});
  EXPECT_EQ(err.Message(),
            "features.amqp_client_disabled: invalid boolean \"maybe\"\n"
            "amqp.send_timeout: invalid duration \"x\"\n"
            "vt.port: invalid integer \"eighty\"");
}

TEST_F(ServiceConfigFileTest, LoadIntoForServiceReadsTheConfigOption) {
  std::string file = Write("measurements:\n  ethpd_source: FROM_FILE\n");
  std::string flag = "--config=" + file;
  std::vector<char*> argv = {const_cast<char*>("dpx_ztr"), flag.data()};
  ServiceConfig c = NewServiceConfig();
  auto err = LoadIntoForService(c, "dpx_ztr", CustomEnvToConfigMapping(),
                                static_cast<int>(argv.size()), argv.data());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(c.measurements.ethpd_source, "FROM_FILE");

  // A file that is not there is an error naming it.
  ServiceConfig d = NewServiceConfig();
  err = LoadIntoForService(d, "dpx_ztr", {}, {"dpx_ztr", "-config", file + ".missing"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(file + ".missing: No such file or directory"), std::string::npos);
}

// The loaded record knows where its keys came from: findings and warnings
// name the file and line, or the environment.
TEST_F(ServiceConfigFileTest, FindingsAndWarningsNameFileAndLine) {
  std::string file = Write(
      "vt:\n"                             // 1
      "  host: vt\n"                      // 2
      "  port: 80800\n"                   // 3
      "  timout: 3s\n"                    // 4: typing mistake
      "  max_vt_startup_wait_time: 2m\n"  // 5: no effect
      "features:\n"                       // 6
      "  amqp_client_disabled: true\n"    // 7
      "  toggles_config: x\n"             // 8: no effect
      "jru:\n"                            // 9
      "  sources:\n"                      // 10
      "    - ip: 239.0.0.1\n"             // 11
      "      port: 0\n"                   // 12: given, and no port
      "      adress: x\n"                 // 13: typing mistake
      "colour: blue\n");                  // 14: unknown section
  ::setenv("DPX_ZTR__SDIAG__PORT", "70000", 1);
  ::setenv("DPX_ZTR__SDIAG__HOSTNAME", "sdiag", 1);
  ServiceConfig c = NewServiceConfig();
  auto err =
      LoadIntoForService(c, "dpx_ztr", CustomEnvToConfigMapping(), {"dpx_ztr", "-config", file});
  ::unsetenv("DPX_ZTR__SDIAG__PORT");
  ::unsetenv("DPX_ZTR__SDIAG__HOSTNAME");
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(c.Warnings(),
            (std::vector<std::string>{
                "warning: " + file + ":4: vt.timout: unknown key, ignored",
                "warning: " + file + ":13: jru.sources[0].adress: unknown key, ignored",
                "warning: " + file + ":14: colour: unknown key, ignored",
                "warning: sdiag.hostname (from the environment): unknown key, ignored",
                "warning: " + file + ":8: features.toggles_config: has no effect",
                "warning: " + file + ":5: vt.max_vt_startup_wait_time: has no effect",
            }));
  const std::string findings = c.Validate().Message();
  for (const std::string& want :
       std::vector<std::string>{file + ":3: vt.port: port 80800 is outside 1..65535",
                                "sdiag.port (from the environment): port 70000 is outside 1..65535",
                                file + ":12: jru.sources[0].port: port 0 is outside 1..65535"}) {
    EXPECT_NE(findings.find(want), std::string::npos) << want << "\n" << findings;
  }

  // A file over the size limit is refused before it is read, with the limit named.
  std::ofstream(file) << "# " << std::string(kMaxConfigFileBytes, 'x') << "\n";
  ServiceConfig d = NewServiceConfig();
  err = LoadIntoForService(d, "dpx_ztr", {}, {"dpx_ztr", "-config", file});
  EXPECT_EQ(err.Message(),
            "cannot load configuration file: " + file + ": file is larger than the limit of 1 MiB");
}

TEST_F(ServiceConfigFileTest, OutboxSectionFromFileAndEnvironment) {
  std::string file = Write(
      "outbox:\n"                   // 1
      "  directory: /data/box\n"    // 2
      "  max_size_mb: 0\n"          // 3
      "  sync_interval: 250ms\n");  // 4
  struct Case {
    const char* name;
    Environment env;
    std::string directory;
    std::uint64_t max_size_mb;
    std::chrono::milliseconds sync_interval;
    std::string finding;
  } cases[] = {
      {"from the file",
       {},
       "/data/box",
       0,
       250ms,
       file + ":3: outbox.max_size_mb: 0 MiB is outside 1..1048576"},
      {"the environment wins",
       {{"DPX_ZTR__OUTBOX__MAX_SIZE_MB", "8"}, {"DPX_ZTR__OUTBOX__SYNC_INTERVAL", "0s"}},
       "/data/box",
       8,
       0ms,
       ""},
      {"negative interval from the environment",
       {{"DPX_ZTR__OUTBOX__MAX_SIZE_MB", "8"}, {"DPX_ZTR__OUTBOX__SYNC_INTERVAL", "-2s"}},
       "/data/box",
       8,
       -2000ms,
       "outbox.sync_interval (from the environment): must not be negative"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServiceConfig c = Complete();
    ASSERT_FALSE(LoadIntoMultiple(c, "dpx_ztr", {file}, {}, tc.env));
    c.origin = ConfigOrigin{file, KeyLines(*BuildTree("dpx_ztr", {file}, {}, tc.env)), {}};
    EXPECT_EQ(c.outbox.directory, tc.directory);
    EXPECT_EQ(c.outbox.max_size_mb, tc.max_size_mb);
    EXPECT_EQ(c.outbox.sync_interval, tc.sync_interval);
    EXPECT_EQ(c.Validate().Message(), tc.finding);
  }
  // A size that is no number is the loader's finding, with its key.
  ServiceConfig c = Complete();
  EXPECT_EQ(
      LoadIntoMultiple(c, "dpx_ztr", {Write("outbox:\n  max_size_mb: -1\n")}, {}, {}).Message(),
      "outbox.max_size_mb: invalid integer \"-1\"");
}

TEST_F(ServiceConfigFileTest, ZeroDurationInFileIsAFindingAbsentKeyKeepsDefault) {
  ServiceConfig c = Complete();
  ASSERT_FALSE(LoadIntoMultiple(c, "dpx_ztr", {Write("events:\n  listen_port: 8081\n")}, {}, {}));
  EXPECT_EQ(c.events.duplicate_ttl, 2min);
  EXPECT_FALSE(c.Validate());

  ASSERT_FALSE(LoadIntoMultiple(c, "dpx_ztr", {Write("events:\n  duplicate_ttl: 0s\n")}, {}, {}));
  EXPECT_EQ(c.Validate().Message(), "field DuplicateTTL is empty and no default is available");
}

TEST(ServiceConfigValidate, SingleFindings) {
  struct Case {
    const char* name;
    std::function<void(ServiceConfig&)> change;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"complete", [](ServiceConfig&) {}, ""},
      {"ethpd_interval 0", [](ServiceConfig& c) { c.measurements.ethpd_interval = 0s; },
       "field EthpdInterval is empty and no default is available"},
      {"ethpd_source empty", [](ServiceConfig& c) { c.measurements.ethpd_source = ""; },
       "field EthpdSource is empty and no default is available"},
      {"bridge address empty while bridge disabled",
       [](ServiceConfig& c) {
         c.features.multicast_bridge_disabled = true;
         c.measurements.ethpd_multicast_bridge_address = "";
       },
       "field EthpdMulticastBridgeAddress is empty and no default is available"},
      {"specification_version 0", [](ServiceConfig& c) { c.counters.specification_version = "0"; },
       "field SpecificationVersion is empty and no default is available"},
      {"counters sdiag_endpoint empty", [](ServiceConfig& c) { c.counters.sdiag_endpoint = ""; },
       "field SdiagEndpoint is empty and no default is available"},
      {"sdiag_interval 0", [](ServiceConfig& c) { c.counters.sdiag_interval = 0s; },
       "field SdiagInterval is empty and no default is available"},
      {"max attempts 0", [](ServiceConfig& c) { c.counters.max_vargroup_creation_attempts = 0; },
       "field MaxVargroupCreationAttempts is empty and no default is available"},
      {"vargroup_name the text 0", [](ServiceConfig& c) { c.counters.vargroup_name = "0"; },
       "field VargroupName is empty and no default is available"},
      {"listen_host empty", [](ServiceConfig& c) { c.events.listen_host = ""; },
       "field ListenHost is empty and no default is available"},
      {"listen_port 0", [](ServiceConfig& c) { c.events.listen_port = 0; },
       "field ListenPort is empty and no default is available"},
      {"duplicate_ttl 0s", [](ServiceConfig& c) { c.events.duplicate_ttl = 0s; },
       "field DuplicateTTL is empty and no default is available"},
      {"open events endpoint empty", [](ServiceConfig& c) { c.open_events.sdiag_endpoint = ""; },
       "field SdiagEndpoint is empty and no default is available"},
      {"openevent interval 0",
       [](ServiceConfig& c) { c.open_events.sdiag_openevent_interval = 0s; },
       "field SdiagOpeneventInterval is empty and no default is available"},
      {"negative values are set", [](ServiceConfig& c) { c.events.duplicate_ttl = -1s; }, ""},
      {"negative ethpd_interval", [](ServiceConfig& c) { c.measurements.ethpd_interval = -3s; },
       "measurements.ethpd_interval must not be negative"},
      {"negative sdiag_interval", [](ServiceConfig& c) { c.counters.sdiag_interval = -1ms; },
       "counters.sdiag_interval must not be negative"},
      {"negative openevent interval",
       [](ServiceConfig& c) { c.open_events.sdiag_openevent_interval = -15min; },
       "open_events.sdiag_openevent_interval must not be negative"},
      {"log file size 0",
       [](ServiceConfig& c) {
         c.logging.log_files = {{"a.log", std::nullopt, 5}, {"b.log", std::nullopt, 0}};
       },
       "logging.log_files[1].size_limit_in_mb must be at least 1"},
      {"log file size negative",
       [](ServiceConfig& c) {
         c.logging.log_files = {{"a.log", std::nullopt, -1}};
       },
       "logging.log_files[0].size_limit_in_mb must be at least 1"},
      {"log file size absent or 1",
       [](ServiceConfig& c) {
         c.logging.log_files = {{"a.log", std::nullopt, std::nullopt}, {"b.log", "debug", 1}};
       },
       ""},
      {"texts other than 0 are set", [](ServiceConfig& c) { c.counters.vargroup_name = "00"; }, ""},
      {"lists and tables never count",
       [](ServiceConfig& c) {
         c.jru.sources = {JruSourceConfig{}};
         c.open_events.sources.clear();
         c.events.uic559_mapping_config.clear();
       },
       ""},
      {"sdiag host unparsable", [](ServiceConfig& c) { c.sdiag.host = "sd iag"; },
       "cannot parse sdiag base url: invalid character \" \" in host name"},
      {"sdiag empty is fine",
       [](ServiceConfig& c) {
         c.sdiag.host = "";
         c.sdiag.port = 0;
       },
       ""},
      {"counters path with a hyphen",
       [](ServiceConfig& c) { c.counters.sdiag_endpoint = "/sdiag-api/vargroups"; },
       "counters.sdiag_endpoint: \"/sdiag-api/vargroups\" is not a valid SDiag path: cannot add "
       "invalid path pattern '/sdiag-api/vargroups'"},
      {"open events path with a dot",
       [](ServiceConfig& c) { c.open_events.sdiag_endpoint = "/api/v1.0/openevents"; },
       "open_events.sdiag_endpoint: \"/api/v1.0/openevents\" is not a valid SDiag path: cannot "
       "add invalid path pattern '/api/v1.0/openevents'"},
      {"vargroup name that is no path segment",
       [](ServiceConfig& c) { c.counters.vargroup_name = "dpx-counters"; },
       "counters.vargroup_name: \"dpx-counters\" cannot be a segment of an SDiag path (letters, "
       "digits and \"_\" only)"},
      {"amqp url missing", [](ServiceConfig& c) { c.amqp.url = ""; },
       "AMQP configuration invalid: missing url parameter"},
      {"amqp scheme http", [](ServiceConfig& c) { c.amqp.url = "http://broker"; },
       "AMQP configuration invalid: unsupported url scheme http"},
      {"amqp authentication PLAIN", [](ServiceConfig& c) { c.amqp.authentication = "PLAIN"; },
       "AMQP configuration invalid: unsupported authentication method PLAIN"},
      {"amqp disabled skips the section",
       [](ServiceConfig& c) {
         c.features.amqp_client_disabled = true;
         c.amqp = {};
       },
       ""},
      {"vt host empty", [](ServiceConfig& c) { c.vt.host = ""; },
       "VT configuration invalid: host cannot be empty"},
      {"vt port 0", [](ServiceConfig& c) { c.vt.port = 0; },
       "VT configuration invalid: port cannot be zero"},
      {"vt disabled with an empty section",
       [](ServiceConfig& c) {
         c.features.vt_client_disabled = true;
         c.vt = {};
       },
       ""},
      {"amqp port too large", [](ServiceConfig& c) { c.amqp.url = "amqp://broker:99999999"; },
       "amqp.url: port 99999999 is outside 1..65535"},
      {"amqp port beyond any integer",
       [](ServiceConfig& c) { c.amqp.url = "amqps://broker:184467440737095516160"; },
       "amqp.url: port 184467440737095516160 is outside 1..65535"},
      {"amqp port 0", [](ServiceConfig& c) { c.amqp.url = "amqp://broker:0"; },
       "amqp.url: port 0 is outside 1..65535"},
      {"amqp port at the bounds", [](ServiceConfig& c) { c.amqp.url = "amqp://broker:65535"; }, ""},
      {"amqp port ignored while disabled",
       [](ServiceConfig& c) {
         c.features.amqp_client_disabled = true;
         c.amqp.url = "amqp://broker:70000";
       },
       ""},
      {"vt port 65536", [](ServiceConfig& c) { c.vt.port = 65536; },
       "vt.port: port 65536 is outside 1..65535"},
      {"sdiag port too large", [](ServiceConfig& c) { c.sdiag.port = 80000; },
       "sdiag.port: port 80000 is outside 1..65535"},
      {"listen port too large", [](ServiceConfig& c) { c.events.listen_port = 80810; },
       "events.listen_port: port 80810 is outside 1..65535"},
      {"prometheus port too large",
       [](ServiceConfig& c) {
         c.metrics.prometheus = metrics::PrometheusConfig{91000, true};
       },
       "metrics.prometheus.port: port 91000 is outside 1..65535"},
      {"outbox sync interval 0s", [](ServiceConfig& c) { c.outbox.sync_interval = 0s; }, ""},
      {"outbox of 1 MiB", [](ServiceConfig& c) { c.outbox.max_size_mb = 1; }, ""},
      {"outbox of 0 MiB", [](ServiceConfig& c) { c.outbox.max_size_mb = 0; },
       "outbox.max_size_mb: 0 MiB is outside 1..1048576"},
      {"outbox larger than 1 TiB", [](ServiceConfig& c) { c.outbox.max_size_mb = 1048577; },
       "outbox.max_size_mb: 1048577 MiB is outside 1..1048576"},
      {"negative outbox sync interval", [](ServiceConfig& c) { c.outbox.sync_interval = -1ms; },
       "outbox.sync_interval: must not be negative"},
      {"outbox directory empty", [](ServiceConfig& c) { c.outbox.directory = ""; },
       "outbox.directory: must not be empty"},
      {"jru source ports",
       [](ServiceConfig& c) {
         c.jru.sources = {{"239.0.0.1", 1, "A"}, {"239.0.0.2", 65536, "B"}};
       },
       "jru.sources[1].port: port 65536 is outside 1..65535"},
  };
  for (const auto& tc : cases) {
    ServiceConfig c = Complete();
    tc.change(c);
    auto err = c.Validate();
    if (tc.want.empty()) {
      EXPECT_FALSE(err) << tc.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), tc.want) << tc.name;
    }
  }
}

TEST(ServiceConfigValidate, AllFindingsInOrder) {
  ServiceConfig c = NewServiceConfig();
  c.events.duplicate_ttl = 0s;
  c.sdiag.host = "bad host";
  c.amqp.url = "amqp://user:TOPSECRET@bro ker";
  c.amqp.secret = "TOPSECRET";
  auto err = c.Validate();
  EXPECT_EQ(err.Message(),
            "field EthpdSource is empty and no default is available\n"
            "field EthpdMulticastBridgeAddress is empty and no default is available\n"
            "field SpecificationVersion is empty and no default is available\n"
            "field SdiagEndpoint is empty and no default is available\n"
            "field VargroupName is empty and no default is available\n"
            "field ListenHost is empty and no default is available\n"
            "field ListenPort is empty and no default is available\n"
            "field DuplicateTTL is empty and no default is available\n"
            "field SdiagEndpoint is empty and no default is available\n"
            "cannot parse sdiag base url: invalid character \" \" in host name\n"
            "AMQP configuration invalid: invalid url\n"
            "VT configuration invalid: host cannot be empty");
  EXPECT_EQ(err.Message().find("TOPSECRET"), std::string::npos);
}

}  // namespace
}  // namespace dpx::config
