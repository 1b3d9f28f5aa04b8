// `dpx_ztr --check-config` run as an operator would, on configurations and
// enumeration files written for each case.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The status stays -1 when the command could not be started or did not exit by itself, so it
// matches none of the expected values.
struct Outcome {
  int status = -1;
  std::string output;
};

// Runs the command through the shell and blocks until it ends. There is no time limit, so it suits
// only commands that end by themselves.
Outcome RunCommand(const std::string& cmd) {
  Outcome o;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return o;
  char buf[4096];
  // Reads up to end of file before pclose, so a command with much output cannot block on a full
  // pipe while it is being waited for.
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) o.output.append(buf, n);
  int st = pclose(p);
  // pclose returns a wait status, not an exit code: an exit with 1 must be unpacked before it
  // compares equal to 1.
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

// env -i empties the environment, so no variable of the test run can override a key or supply an
// identity. popen captures standard output only, hence 2>&1. The single quotes keep a path with
// spaces in one piece.
Outcome Check(const std::string& config) {
  return RunCommand("env -i PATH=/usr/bin:/bin " DPX_ZTR_BINARY " --check-config --config '" +
                    config + "' 2>&1");
}

// Replaces a file that already exists. The temporary stream is closed at the end of the statement,
// so the text is on disk before the binary is started.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The check accepts this text as it stands, as the first case below shows. It is the measurements
// half of the pair that every baseline needs.
const char* kMeasurements = R"(version: 1.0.0
header:
  identifier: measurements_general.yml
  rollingstock: ZTR
  version: "1"
fields:
  - name: PLC_OBITP_BL_MAJOR
    type: ubyte
)";

// The counters half of the pair. It ends in a newline at the end of a list, so a line appended
// without indentation becomes a new top-level key; the unknown-key case relies on that.
const char* kCounters = R"(version: 1.0.0
header:
  identifier: counters.yml
  rollingstock: ZTR
  version: "1"
fields:
  - name: odometer
    type: uint
)";

// A complete configuration, with more keys for two of its sections.
std::string Config(const fs::path& enums, const std::string& measurements_extra = "",
                   const std::string& logging_extra = "") {
  // The extra texts land inside the logging and measurements sections, so they need two spaces of
  // indentation and a final newline. The result ends in a newline too, which lets a test append
  // further top-level keys. The only baseline, 5.1, is also the one the counters ask for, so the
  // plain result gives no warning about a missing baseline.
  return "logging:\n  stdout_level: error\n" + logging_extra +
         "chainmonitoring:\n  service: dpx_ztr\n  spool_directory: /tmp\n"
         "metrics:\n  chainmonitoring: true\n"
         "features:\n  amqp_client_disabled: true\n"
         "enumerations:\n  \"5.1\":\n    base_directory: " +
         enums.string() +
         "\n    files:\n"
         "      - name: measurements_general.yml\n        dpx_type: measurements\n"
         "        frequency: 10s\n"
         "      - name: counters.yml\n        dpx_type: counters\n"
         "vt:\n  host: 127.0.0.1\n  port: 8080\n"
         "measurements:\n  ethpd_source: DPX_ZTR\n"
         "  ethpd_multicast_bridge_address: pubsub/quil/onboard/<rsu-number>/ethpd\n" +
         measurements_extra +
         "counters:\n  specification_version: \"5.1\"\n  sdiag_endpoint: /sdiag/vargroups\n"
         "  vargroup_name: dpx_ztr_counters\n"
         "events:\n  listen_host: 127.0.0.1\n  listen_port: 8081\n"
         "open_events:\n  sdiag_endpoint: /sdiag/openevents\n";
}

// Gives each test its own directory with a good pair of enumeration files. The configuration
// itself is written by the test.
class CheckConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart that run at the same time, in one
    // process or in several.
    dir_ = fs::temp_directory_path() /
           ("dpx-check-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was cut short may have left a directory of this name.
    fs::remove_all(dir_);
    Write(dir_ / "enums/measurements_general.yml", kMeasurements);
    Write(dir_ / "enums/counters.yml", kCounters);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(CheckConfigTest, FindingsOfBrokenConfigurations) {
  struct Case {
    const char* name;
    std::string config;                            // written to dpx_ztr.yml
    std::function<void(const fs::path&)> prepare;  // may change the files
    int status;
    std::vector<std::string> want;  // each must appear in the output
  };
  // Passed both to the configuration and to prepare, so a case changes the very files that its
  // configuration names.
  const fs::path enums = dir_ / "enums";
  const Case cases[] = {
      {"valid, and needs no identity", Config(enums), nullptr, 0, {"configuration is valid"}},
      {"syntax error names file, line and column",
       Config(enums) + "vt: [\n",
       nullptr,
       1,
       {"dpx_ztr.yml", "line"}},
      {"validation findings, all of them",
       Config(enums, "  ethpd_interval: -3s\n",
              "  log_files:\n    - filename: /tmp/x.log\n      size_limit_in_mb: 0\n"),
       nullptr,
       1,
       {"measurements.ethpd_interval must not be negative",
        "logging.log_files[0].size_limit_in_mb must be at least 1", "2 findings"}},
      {"missing enumeration file",
       Config(enums),
       [](const fs::path& e) { fs::remove(e / "counters.yml"); },
       1,
       {"enumerations.\"5.1\".files[1]: cannot open"}},
      {"enumeration file with an unknown key",
       Config(enums),
       [](const fs::path& e) {
         // The key follows a complete file, so nothing but "colour" can be the reason for the
         // finding.
         Write(e / "counters.yml", std::string(kCounters) + "colour: blue\n");
       },
       1,
       {"enumerations.\"5.1\".files[1]", "counters.yml", "colour"}},
      {"definitions directory that does not exist",
       Config(enums, "  definitions_directory: /nonexistent/frames\n"),
       nullptr,
       1,
       {"measurements.definitions_directory", "/nonexistent/frames"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // An earlier case may have removed or changed a file, so each case starts from a fresh pair.
    fs::remove_all(dir_ / "enums");
    Write(enums / "measurements_general.yml", kMeasurements);
    Write(enums / "counters.yml", kCounters);
    // A case with nullptr holds an empty function, which tests false and is skipped.
    if (tc.prepare) tc.prepare(enums);
    Write(dir_ / "dpx_ztr.yml", tc.config);
    auto o = Check((dir_ / "dpx_ztr.yml").string());
    EXPECT_EQ(o.status, tc.status) << o.output;
    for (const auto& w : tc.want)
      EXPECT_NE(o.output.find(w), std::string::npos) << w << "\n" << o.output;
  }
}

// The number of lines of a text: the line that a key appended to it gets is
// one more.
int Lines(const std::string& text) {
  // Counts newlines, so it equals the number of lines only for a text that ends in one, as
  // Config's does.
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Keys that nothing reads, or that change nothing, are told with their file
// and line and do not fail the check; ports that no socket can use, and
// files over their size limit, do.
TEST_F(CheckConfigTest, WarningsPortsAndSizeLimits) {
  const fs::path enums = dir_ / "enums";
  const std::string file = (dir_ / "dpx_ztr.yml").string();
  const std::string base = Config(enums);
  // With n lines in the base, the first case appends vt_extra at n + 1, timout at n + 2,
  // features_x at n + 3, frame_definitions at n + 4 and its base_directory at n + 5.
  const int n = Lines(base);
  // Builds the "path:line: " that precedes a key in the output.
  auto at = [&](int line) { return file + ":" + std::to_string(line) + ": "; };
  std::string with_amqp = base;
  // 26 is the length of the text searched for, "amqp_client_disabled: true". The two must change
  // together, or the replacement leaves or eats characters.
  with_amqp.replace(with_amqp.find("amqp_client_disabled: true"), 26,
                    "amqp_client_disabled: false");
  std::string big_port = base;
  // 17 is the length of "listen_port: 8081". The new value stays on its line, so the expected line
  // number is the count of newlines before the key plus one.
  big_port.replace(big_port.find("listen_port: 8081"), 17, "listen_port: 808100");
  struct Case {
    const char* name;
    std::string config;
    std::function<void()> prepare;  // may change the files
    int status;
    std::vector<std::string> want;  // each must appear in the output
  };
  const Case cases[] = {
      {"unknown key and key without effect: warnings only",
       base + "vt_extra:\n  timout: 3s\nfeatures_x: 1\n" +
           "frame_definitions:\n  base_directory: /usr/share/frames\n",
       nullptr,
       0,
       {"warning: " + at(n + 1) + "vt_extra: unknown key, ignored",
        "warning: " + at(n + 3) + "features_x: unknown key, ignored",
        "warning: " + at(n + 5) + "frame_definitions.base_directory: has no effect",
        "configuration is valid"}},
      {"typing mistake inside a section",
       base + "open_events_typo: 1\n",
       nullptr,
       0,
       {"warning: " + at(n + 1) + "open_events_typo: unknown key, ignored"}},
      {"AMQP port beyond 65535",
       with_amqp + "amqp:\n  url: amqp://broker:99999999\n",
       nullptr,
       1,
       {at(n + 2) + "amqp.url: port 99999999 is outside 1..65535", "1 finding"}},
      {"listen port beyond 65535",
       big_port,
       nullptr,
       1,
       {at(Lines(big_port.substr(0, big_port.find("listen_port"))) + 1) +
        "events.listen_port: port 808100 is outside 1..65535"}},
      {"configuration file over its limit",
       base + "# " + std::string(1 << 20, 'x') + "\n",
       nullptr,
       1,
       {file + ": file is larger than the limit of 1 MiB"}},
      {"enumeration file over its limit",
       base,
       [&] {
         // The file grows by one YAML comment of 4194304 characters plus its marker and newline.
         // It exceeds 4 MiB without any change to its keys, so size is the only thing to object
         // to.
         std::ofstream(enums / "counters.yml", std::ios::app)
             << "# " << std::string(4 << 20, 'x') << "\n";
       },
       1,
       {"enumerations.\"5.1\".files[1]: " + (enums / "counters.yml").string() +
        ": file is larger than the limit of 4 MiB"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Also drops the counters file that the size case has grown.
    fs::remove_all(enums);
    Write(enums / "measurements_general.yml", kMeasurements);
    Write(enums / "counters.yml", kCounters);
    Write(file, tc.config);
    if (tc.prepare) tc.prepare();
    auto o = Check(file);
    // Cut to 4000 characters, so that a failure on one of the huge files stays readable.
    EXPECT_EQ(o.status, tc.status) << o.output.substr(0, 4000);
    for (const auto& w : tc.want)
      EXPECT_NE(o.output.find(w), std::string::npos) << w << "\n" << o.output.substr(0, 4000);
  }
}

// Operators may replace the built-in definitions with their fleet's own: the
// same loader reads the directory, and a broken file is named.
TEST_F(CheckConfigTest, OperatorDefinitionsDirectory) {
  const fs::path frames = dir_ / "frames";
  fs::create_directories(frames);
  // Works on a copy, because one of the files is damaged below. copy_file takes regular files
  // only, so the source directory must have no subdirectories.
  for (const auto& entry : fs::directory_iterator(DPX_DEFINITIONS_DIR)) {
    fs::copy_file(entry.path(), frames / entry.path().filename());
  }
  Write(dir_ / "dpx_ztr.yml",
        Config(dir_ / "enums", "  definitions_directory: " + frames.string() + "\n"));
  auto good = Check((dir_ / "dpx_ztr.yml").string());
  // The unchanged copy must pass first; only then does the failure below come from the appended
  // line.
  EXPECT_EQ(good.status, 0) << good.output;

  // The leading newline starts a line of its own whatever the file ends with, and the bracket is
  // left open, so the text no longer parses as YAML.
  std::ofstream(frames / "5.1_frames.yml", std::ios::app) << "\n  - this is: [not a frame\n";
  auto bad = Check((dir_ / "dpx_ztr.yml").string());
  EXPECT_EQ(bad.status, 1) << bad.output;
  EXPECT_NE(bad.output.find("5.1_frames.yml"), std::string::npos) << bad.output;

  // The service itself refuses to start on them, before any frame arrives.
  Outcome run = RunCommand(
      "env -i PATH=/usr/bin:/bin QUIL_RSU_TYPE=ZTR QUIL_RSU_NR=1 " DPX_ZTR_BINARY " --config '" +
      (dir_ / "dpx_ztr.yml").string() + "' 2>&1");
  // This run has an identity and no --check-config, so it takes the normal start path. RunCommand
  // returns only because the service gives up by itself.
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("Cannot load frame definitions"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("5.1_frames.yml"), std::string::npos) << run.output;
}

}  // namespace
