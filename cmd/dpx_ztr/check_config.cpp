/*
 * Gathers every problem of a configuration, and of the files it points to, as one line of text
 * each. CheckConfiguration hands one vector of findings from step to step: a failed load ends the
 * run at once, while the later steps append to the vector and go on. RunConfigurationCheck prints
 * the lines and derives the exit status from them. The "warning: " prefix alone tells a warning
 * from an error there, so a new step must put it on lines that should not fail the check.
 */
#include "cmd/dpx_ztr/check_config.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "cmd/dpx_ztr/build_info.h"
#include "internal/config/service_config.h"
#include "pkg/dpx_amqp/enumeration_files/enumeration_files.h"
#include "pkg/ethpd/definitions/definitions.h"
#include "pkg/metrics/metrics.h"

namespace dpx {
namespace {

namespace ef = dpx_amqp::enumeration_files;

// Joined errors become one finding per line.
void Add(std::vector<std::string>& findings, const std::string& context, const errors::Error& err) {
  // A message "a\nb" with the context "k" gives "k: a" and "k: b". An empty message gives no
  // finding.
  std::istringstream lines(err.Message());
  for (std::string line; std::getline(lines, line);) {
    findings.push_back(context.empty() ? line : context + ": " + line);
  }
}

void CheckEnumerations(const config::ServiceConfig& cfg, std::vector<std::string>& findings) {
  for (const auto& [version, enumerations] : cfg.enumerations) {
    bool has[2] = {false, false};  // measurements, counters
    for (std::size_t i = 0; i < enumerations.files.size(); ++i) {
      const auto& file = enumerations.files[i];
      const std::string key = fmt::format("enumerations.\"{}\".files[{}]", version, i);
      // A type counts as present once it is listed, before its file is opened. An unreadable
      // counters file therefore gets its own finding, but not the "no valid enumeration files" one
      // as well.
      if (file.dpx_type == ef::kMeasurements) has[0] = true;
      if (file.dpx_type == ef::kCounters) has[1] = true;
      const std::string path = enumerations.base_directory + "/" + file.name;
      if (!std::ifstream(path, std::ios::binary)) {
        findings.push_back(fmt::format("{}: cannot open {}", key, path));
        continue;
      }
      // The service's own reader, so that its size limit applies here too.
      auto opened = ef::FileSystemReader()(path);
      // An open error is carried over into content, so one test below handles both failures.
      auto content =
          opened.ok() ? (*opened)->ReadAll() : errors::Result<std::string>(opened.error());
      if (opened.ok()) (*opened)->Close();
      if (!content.ok()) {
        findings.push_back(fmt::format("{}: {}", key, content.error()));
        continue;
      }
      auto parsed = ef::Parse(*content, path);
      if (!parsed.ok()) {
        Add(findings, key, parsed.error());
        continue;
      }
      // Parse was given the path, Validate is not, so the context supplies it here.
      if (auto err = ef::Validate(*parsed)) Add(findings, key + " (" + path + ")", err);
    }
    // A baseline that lists no files gets two findings, one per type.
    for (int kind = 0; kind < 2; ++kind) {
      if (!has[kind]) {
        findings.push_back(
            fmt::format("enumerations.\"{}\": no valid enumeration files were "
                        "found: type {}",
                        version, kind == 0 ? ef::kMeasurements : ef::kCounters));
      }
    }
  }
  const std::string& counters = cfg.counters.specification_version;
  auto it = cfg.enumerations.find(counters);
  if (!counters.empty() && it == cfg.enumerations.end()) {
    findings.push_back(fmt::format(
        "warning: counters.specification_version {}: no enumerations for this baseline, no "
        "counters are sent",
        counters));
  }
}

void CheckDefinitions(const config::ServiceConfig& cfg, std::vector<std::string>& findings) {
  const std::string& dir = cfg.measurements.definitions_directory;
  // The same test of dir selects the name used in the findings, so both must stay in step.
  auto definitions =
      dir.empty() ? ethpd::definitions::Load() : ethpd::definitions::LoadDirectory(dir);
  const std::string key =
      dir.empty() ? "built-in frame definitions" : "measurements.definitions_directory";
  if (!definitions.ok()) {
    Add(findings, key, definitions.error());
    return;
  }
  for (const auto& [version, enumerations] : cfg.enumerations) {
    // A configured baseline 5.2 against definitions that know only 5.1 is reported here.
    if (definitions->find(version) == definitions->end()) {
      findings.push_back(
          fmt::format("enumerations.\"{}\": {} hold no baseline {}", version, key, version));
    }
  }
}

}  // namespace

std::string VersionText() {
  // The text ends in a newline of its own because main writes it with fputs, which adds none.
  return fmt::format("{} {}\nbuild date: {}\ncompiler: {}\n", build::kAppName, build::kVersion,
                     build::kBuildDate, metrics::ToolchainVersion());
}

std::vector<std::string> CheckConfiguration(const std::vector<std::string>& args) {
  std::vector<std::string> findings;
  config::ServiceConfig cfg = config::NewServiceConfig();
  if (auto err = config::LoadIntoForService(cfg, build::kAppName,
                                            config::CustomEnvToConfigMapping(), args)) {
    Add(findings, "", err);
    return findings;  // nothing further can be read reliably
  }
  // A validation error does not end the check, so one run also shows what is wrong with the files.
  if (auto err = cfg.Validate()) Add(findings, "", err);
  // These lines are taken as they are and must bring the "warning: " prefix themselves.
  for (auto& warning : cfg.Warnings()) findings.push_back(std::move(warning));
  CheckEnumerations(cfg, findings);
  CheckDefinitions(cfg, findings);
  return findings;
}

int RunConfigurationCheck(const std::vector<std::string>& args) {
  // Parsed here only to name the file in the closing line; the load works from args itself.
  const std::string path = config::ParseCommandLine(build::kAppName, args).config_path;
  auto findings = CheckConfiguration(args);
  int errors = 0;
  for (const auto& f : findings) {
    std::printf("%s\n", f.c_str());
    // rfind from position 0 matches only at the start of the line. Two warnings and one error
    // print three lines and then "1 finding".
    if (f.rfind("warning: ", 0) != 0) ++errors;
  }
  if (errors == 0) {
    std::printf("%s: configuration is valid\n", path.c_str());
  } else {
    std::printf("%s: %d finding%s\n", path.c_str(), errors, errors == 1 ? "" : "s");
  }
  std::fflush(stdout);
  return errors == 0 ? 0 : 1;
}

}  // namespace dpx
