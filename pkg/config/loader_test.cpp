/*
 * Runs the loader against a sample record, from YAML text and environment variables to filled
 * members or error messages. The sample namespace holds the record types with their Bind
 * overloads, and the fixture gives each test a directory for its files. Most loads pass their
 * environment as an argument, so variables of the running process cannot affect them; the calls
 * without one read the real environment.
 */
#include "pkg/config/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace sample {

using dpx::config::Duration;

struct Prometheus {
  int port = 0;
  bool enabled = false;
};
struct Metrics {
  bool chainmonitoring = false;
  // Being optional, this shows whether the table was decoded at all, which default values alone
  // could not.
  std::optional<Prometheus> prometheus;
};
struct Source {
  std::string ip;
  // The narrow type matters to the error test: 70000 is a valid integer but exceeds 65535.
  std::uint16_t port = 0;
};
struct Amqp {
  std::string url;
  std::string secret;
  Duration send_timeout{0};
  std::optional<Duration> receive_timeout;
  std::uint32_t max_timeouts = 0;
};
struct Record {
  Metrics metrics;
  Amqp amqp;
  bool disabled = false;
  // A default other than zero lets the tests tell an untouched member from one that was reset.
  Duration interval = std::chrono::seconds(3);
  std::vector<std::string> sources;
  std::vector<Source> jru;
  std::map<std::string, std::string> mapping;
};

// These overloads must stay in the namespace of the record types, because Decoder::Read finds them
// by argument-dependent lookup.
void Bind(dpx::config::Decoder& d, Prometheus& p) {
  d.Field("port", p.port).Field("enabled", p.enabled);
}
void Bind(dpx::config::Decoder& d, Metrics& m) {
  d.Field("chainmonitoring", m.chainmonitoring).Field("prometheus", m.prometheus);
}
void Bind(dpx::config::Decoder& d, Source& s) { d.Field("ip", s.ip).Field("port", s.port); }
void Bind(dpx::config::Decoder& d, Amqp& a) {
  // Keys are independent of member names: max_timeouts is filled from a longer key, and error
  // messages show the key.
  d.Field("url", a.url)
      .Field("secret", a.secret)
      .Field("send_timeout", a.send_timeout)
      .Field("receive_timeout", a.receive_timeout)
      .Field("max_timeouts_until_reconnect", a.max_timeouts);
}
// The order of these calls is the order in which conversion errors are collected, and the test of
// the joined message depends on it.
void Bind(dpx::config::Decoder& d, Record& r) {
  d.Field("metrics", r.metrics)
      .Field("amqp", r.amqp)
      .Field("disabled", r.disabled)
      .Field("interval", r.interval)
      .Field("sources", r.sources)
      .Field("jru", r.jru)
      .Field("mapping", r.mapping);
}

}  // namespace sample

namespace dpx::config {
namespace {

using namespace std::chrono_literals;

class LoaderTest : public ::testing::Test {
 protected:
  // The process id and the test name together keep tests that run at the same time in separate
  // directories.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("config_loader_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the full path for the loader. The temporary stream is closed at the end of its
  // statement, so the text is on file before anything reads it.
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

// SVC_DISABLED has a single underscore after SVC, so it lacks the "SVC__" prefix and reaches the
// record only through this mapping.
const CustomMapping kMapping = {
    {"AMQP_URL", "amqp.url"}, {"AMQP_SECRET", "amqp.secret"}, {"SVC_DISABLED", "disabled"}};

TEST_F(LoaderTest, LayersOverrideInOrder) {
  std::string file = Write("c.yml",
                           "amqp:\n  url: amqp://file\n  send_timeout: 1s\n"
                           "metrics:\n  chainmonitoring: true\n");
  struct Case {
    const char* name;
    Environment env;
    std::string want_url;
  };
  // The third case sets both variables for the same key, which is what proves that the mapping is
  // applied after the prefixed ones.
  const Case cases[] = {
      {"file only", {}, "amqp://file"},
      {"prefixed env over file", {{"DPX_ZTR__AMQP__URL", "amqp://env"}}, "amqp://env"},
      {"custom mapping over prefixed env",
       {{"AMQP_URL", "amqp://custom"}, {"DPX_ZTR__AMQP__URL", "amqp://env"}},
       "amqp://custom"},
      {"custom mapping over file", {{"AMQP_URL", "amqp://custom"}}, "amqp://custom"},
      {"other prefix ignored", {{"OTHER__AMQP__URL", "amqp://other"}}, "amqp://file"},
  };
  for (const auto& c : cases) {
    sample::Record r;
    // An error tests true when something failed, so ASSERT_FALSE means that the load succeeded.
    ASSERT_FALSE(LoadIntoMultiple(r, "dpx_ztr", {file}, kMapping, c.env)) << c.name;
    EXPECT_EQ(r.amqp.url, c.want_url) << c.name;
    // Keys that no later layer touches survive the merge of the amqp table.
    EXPECT_EQ(r.amqp.send_timeout, 1s) << c.name;
    EXPECT_TRUE(r.metrics.chainmonitoring) << c.name;
  }
}

TEST_F(LoaderTest, PrefixedKeysMapToNestedTables) {
  EXPECT_EQ(EnvPrefix("dpx_ztr"), "DPX_ZTR__");
  // A dash in the service name becomes an underscore, so both spellings share one prefix. The load
  // below relies on this.
  EXPECT_EQ(EnvPrefix("dpx-ztr"), "DPX_ZTR__");
  EXPECT_EQ(EnvKey("DPX_ZTR__", "DPX_ZTR__METRICS__PROMETHEUS__PORT"), "metrics.prometheus.port");
  // Only a double underscore separates keys; the single one in SEND_TIMEOUT stays part of the
  // name.
  EXPECT_EQ(EnvKey("DPX_ZTR__", "DPX_ZTR__AMQP__SEND_TIMEOUT"), "amqp.send_timeout");
  // An empty key marks a variable that does not belong to the service.
  EXPECT_EQ(EnvKey("DPX_ZTR__", "DPX_ZTR_AMQP"), "");

  sample::Record r;
  Environment env = {{"DPX_ZTR__METRICS__PROMETHEUS__PORT", "9100"},
                     {"DPX_ZTR__METRICS__PROMETHEUS__ENABLED", "True"},
                     {"DPX_ZTR__", "ignored"},
                     {"DPX_ZTR__A____B", "ignored: empty key segment"}};
  // With no files and no mapping, the prefixed variables alone have to create the nested tables.
  ASSERT_FALSE(LoadIntoMultiple(r, "dpx-ztr", {}, {}, env));
  ASSERT_TRUE(r.metrics.prometheus.has_value());
  EXPECT_EQ(r.metrics.prometheus->port, 9100);
  EXPECT_TRUE(r.metrics.prometheus->enabled);
}

TEST_F(LoaderTest, AbsentKeysKeepDefaultsAndUnknownKeysAreIgnored) {
  std::string file = Write("c.yml", "unknown: 1\namqp:\n  unknown_too: x\n");
  sample::Record r;
  ASSERT_FALSE(LoadIntoMultiple(r, "svc", {file}, {}, {}));
  EXPECT_EQ(r.interval, 3s);
  EXPECT_FALSE(r.metrics.prometheus.has_value());
  EXPECT_FALSE(r.amqp.receive_timeout.has_value());

  // An explicit null leaves the default too.
  std::string nulls = Write("n.yml", "interval:\nmetrics:\n  prometheus: ~\n");
  // Field() returns before Read() on a null value, so the optional is not even created.
  ASSERT_FALSE(LoadIntoMultiple(r, "svc", {nulls}, {}, {}));
  EXPECT_EQ(r.interval, 3s);
  EXPECT_FALSE(r.metrics.prometheus.has_value());
}

TEST_F(LoaderTest, ConvertsScalarsFromFileAndEnvironment) {
  std::string file =
      Write("c.yml",
            "interval: 1h30m\nsources: [a, b]\njru:\n  - {ip: 239.1.1.1, port: 5000}\n"
            "mapping: {U1: Cab1, U2: Cab2}\namqp: {receive_timeout: 0s}\n");
  sample::Record r;
  // The single text replaces the file's list [a, b] and is decoded as a list of one element.
  // 4294967295 is the largest value the 32-bit member holds.
  Environment env = {{"SVC__SOURCES", "only-one"},
                     {"SVC__DISABLED", "t"},
                     {"SVC__AMQP__MAX_TIMEOUTS_UNTIL_RECONNECT", "4294967295"},
                     {"SVC__MAPPING__U3", "Cab3"}};
  ASSERT_FALSE(LoadIntoMultiple(r, "svc", {file}, {}, env));
  EXPECT_EQ(r.interval, 90min);
  EXPECT_EQ(r.sources, std::vector<std::string>{"only-one"});
  EXPECT_TRUE(r.disabled);
  EXPECT_EQ(r.amqp.max_timeouts, 4294967295u);
  ASSERT_EQ(r.jru.size(), 1u);
  EXPECT_EQ(r.jru[0].ip, "239.1.1.1");
  EXPECT_EQ(r.jru[0].port, 5000);
  ASSERT_TRUE(r.amqp.receive_timeout.has_value());
  // A zero that was given differs from an absent value, which would leave the optional empty.
  EXPECT_EQ(*r.amqp.receive_timeout, 0s);
  // Tables merge: the key the environment adds joins those of the file.
  std::map<std::string, std::string> want = {{"U1", "Cab1"}, {"U2", "Cab2"}, {"u3", "Cab3"}};
  EXPECT_EQ(r.mapping, want);
}

TEST_F(LoaderTest, BooleansLikeStrconv) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    sample::Record r;
    ASSERT_FALSE(LoadIntoMultiple(r, "svc", {}, kMapping, {{"SVC_DISABLED", t}})) << t;
    EXPECT_TRUE(r.disabled) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", ""}) {
    sample::Record r;
    // Starts as true, so that false can only come from decoding. The empty text counts as a value
    // here, unlike a YAML null.
    r.disabled = true;
    ASSERT_FALSE(LoadIntoMultiple(r, "svc", {}, kMapping, {{"SVC_DISABLED", f}})) << f;
    EXPECT_FALSE(r.disabled) << f;
  }
  sample::Record r;
  auto err = LoadIntoMultiple(r, "svc", {}, kMapping, {{"SVC_DISABLED", "yes"}});
  EXPECT_EQ(err.Message(), "disabled: invalid boolean \"yes\"");
}

TEST_F(LoaderTest, ConversionErrorsNameTheKeyAndAreAllReported) {
  // Each entry breaks a different rule: a bad duration, a negative number for an unsigned member,
  // a list for a single value, a number above the 16-bit range and a table for a list.
  std::string file = Write("c.yml",
                           "amqp:\n  send_timeout: x\n  max_timeouts_until_reconnect: -1\n"
                           "metrics:\n  prometheus:\n    port: [1]\n"
                           "jru:\n  - {ip: a, port: 70000}\n"
                           "sources: {a: b}\n");
  sample::Record r;
  auto err = LoadIntoMultiple(r, "svc", {file}, {}, {});
  ASSERT_TRUE(err);
  // The lines follow the order of the Bind calls, not that of the file: metrics comes before amqp,
  // and sources before jru.
  EXPECT_EQ(err.Message(),
            "metrics.prometheus.port: expected a single value, found a list\n"
            "amqp.send_timeout: invalid duration \"x\"\n"
            "amqp.max_timeouts_until_reconnect: invalid integer \"-1\"\n"
            "sources: expected a list, found a table\n"
            "jru[0].port: integer \"70000\" out of range");
  // The optional that failed stays absent rather than half-filled.
  EXPECT_FALSE(r.metrics.prometheus.has_value());
}

TEST_F(LoaderTest, FileErrors) {
  sample::Record r;
  // The only file is missing: loading fails and names it.
  std::string missing = (dir_ / "missing.yml").string();
  auto err = LoadIntoMultiple(r, "svc", {missing}, {}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "cannot load configuration file: " + missing + ": No such file or directory");

  // A malformed file names the file, line and column.
  std::string bad = Write("bad.yml", "amqp:\n  url: x\n bad: [\n");
  err = LoadIntoMultiple(r, "svc", {bad}, {}, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("cannot load configuration file: " + bad + ":3:", 0), 0u)
      << err.Message();

  // Repeated keys are refused.
  std::string twice = Write("twice.yml", "disabled: true\ndisabled: false\n");
  err = LoadIntoMultiple(r, "svc", {twice}, {}, {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(twice + ":2:1: repeated mapping key \"disabled\""),
            std::string::npos)
      << err.Message();

  // The top level must be a table; an empty file is an empty one.
  std::string list = Write("list.yml", "- a\n- b\n");
  err = LoadIntoMultiple(r, "svc", {list}, {}, {});
  EXPECT_EQ(err.Message(),
            "cannot load configuration file: " + list + ":1:1: the document is not a table");
  std::string empty = Write("empty.yml", "");
  EXPECT_FALSE(LoadIntoMultiple(r, "svc", {empty}, {}, {}));

  // With several files, a bad one is skipped as long as another loads.
  std::string good = Write("good.yml", "interval: 5s\n");
  // A fresh record holds the default of 3s, so 5s must come from good.yml.
  r = sample::Record{};
  EXPECT_FALSE(LoadIntoMultiple(r, "svc", {missing, good}, {}, {}));
  EXPECT_EQ(r.interval, 5s);
  err = LoadIntoMultiple(r, "svc", {missing, bad}, {}, {});
  ASSERT_TRUE(err);
  // Joined errors are separated by line breaks, so one break shows that there is more than one
  // failure.
  EXPECT_NE(err.Message().find('\n'), std::string::npos) << "both failures listed";
}

TEST_F(LoaderTest, LaterFilesMergeOverEarlierOnes) {
  // Only the first file gives the secret, so its survival shows that tables merge key by key.
  std::string a = Write("a.yml", "amqp: {url: amqp://a, secret: s}\nsources: [x, y]\n");
  std::string b = Write("b.yml", "amqp: {url: amqp://b}\nsources: [z]\n");
  sample::Record r;
  ASSERT_FALSE(LoadIntoMultiple(r, "svc", {a, b}, {}, {}));
  EXPECT_EQ(r.amqp.url, "amqp://b");
  EXPECT_EQ(r.amqp.secret, "s");
  EXPECT_EQ(r.sources, std::vector<std::string>{"z"});  // lists are replaced, not merged
}

TEST_F(LoaderTest, ServiceLoadFailsWithoutFileAtDefaultPath) {
  // No "config" option and no file at /etc/quil/<service>.yml: loading fails.
  sample::Record r;
  // The arguments hold just the program name, so the path is derived from the service name. The
  // name is an unlikely one because the test needs that file to be absent.
  auto err = LoadIntoForService(r, "no_such_service_xyz", {}, {"prog"});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("/etc/quil/no_such_service_xyz.yml: No such file or directory"),
            std::string::npos)
      << err.Message();

  std::string file = Write("svc.yml", "interval: 7s\n");
  // The same service now loads, since the option replaces the default path.
  ASSERT_FALSE(LoadIntoForService(r, "no_such_service_xyz", {}, {"prog", "--config", file}));
  EXPECT_EQ(r.interval, 7s);
}

TEST_F(LoaderTest, UnknownKeysListsWhatNoBindingReads) {
  // "interval:" is null yet counts as read, because Field() records the path before it looks at
  // the value. The entry under mapping counts too, since a map accepts whatever keys it finds.
  auto tree = yaml::Parse(
      "amqp: {url: x, sendtimeout: 1s}\n"
      "jru:\n  - {ip: a, adress: b}\n"
      "mapping: {any: thing}\n"
      "metrics: {prometheus: {port: 1, extra: 2}}\n"
      "typo_section: {a: 1}\n"
      "interval:\n");
  ASSERT_TRUE(tree.ok());
  sample::Record r;
  // An unknown table is listed once by its own name, without the keys inside it.
  std::vector<std::string> want = {"amqp.sendtimeout", "jru[0].adress", "metrics.prometheus.extra",
                                   "typo_section"};
  EXPECT_EQ(UnknownKeys(*tree, r), want);
  // UnknownKeys decodes into a copy, so the url in the tree does not reach r.
  EXPECT_EQ(r.amqp.url, "") << "the record itself is not changed";
}

TEST_F(LoaderTest, ReadsTheProcessEnvironment) {
  std::string file = Write("c.yml", "amqp: {url: amqp://file}\n");
  ASSERT_EQ(::setenv("LOADERTEST__AMQP__SECRET", "from-process", 1), 0);
  sample::Record r;
  // Without an environment argument the loader takes CurrentEnvironment(). The variable is removed
  // before the assertions, because a failed ASSERT would leave the test and keep it set for later
  // ones.
  auto err = LoadIntoMultiple(r, "loadertest", {file}, {});
  ::unsetenv("LOADERTEST__AMQP__SECRET");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.amqp.secret, "from-process");
}

}  // namespace
}  // namespace dpx::config
