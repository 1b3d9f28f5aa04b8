// The layered configuration loader.
//
//   ServiceConfig cfg = NewServiceConfig();           // layer 1: built-in defaults
//   if (auto err = config::LoadIntoForService(cfg, "dpx_ztr", mapping, args)) ...
//
// Layers, later ones overriding earlier ones key by key (tables merge, other
// values are replaced):
//   1. the record as the caller made it (its defaults);
//   2. the YAML files, in order;
//   3. every environment variable with the service's prefix (DPX_ZTR__...;
//      "__" separates keys: DPX_ZTR__METRICS__PROMETHEUS__PORT sets
//      metrics.prometheus.port);
//   4. the variables named in the custom mapping;
// then the merged tree is decoded into the record through its Bind functions
// (see decoder.h). A key that no layer gives keeps its layer-1 value.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/config/decoder.h"
#include "pkg/config/tree.h"
#include "pkg/errors/error.h"

namespace dpx::config {

// Decodes a merged tree into `record`; all conversion failures, joined.
template <typename T>
errors::Error Decode(const yaml::Node& tree, T& record) {
  std::vector<errors::Error> failures;
  Decoder root(&tree, "", &failures);
  root.Read(tree, "", record);
  return errors::Join(failures);
}

template <typename T>
errors::Error LoadIntoMultiple(T& record, std::string_view service_name,
                               const std::vector<std::string>& paths, const CustomMapping& mapping,
                               const Environment& env) {
  auto tree = BuildTree(service_name, paths, mapping, env);
  if (!tree.ok()) return tree.error();
  return Decode(*tree, record);
}

template <typename T>
errors::Error LoadIntoMultiple(T& record, std::string_view service_name,
                               const std::vector<std::string>& paths,
                               const CustomMapping& mapping) {
  return LoadIntoMultiple(record, service_name, paths, mapping, CurrentEnvironment());
}

// The dotted keys of `tree` that no binding of T reads ("amqp.sendtimeout",
// "jru.sources[0].adress"): the loader ignores them, so they are most often
// typing mistakes. Tables that T reads as a whole (maps) count as read.
std::vector<std::string> UnreadKeys(const yaml::Node& tree, const std::set<std::string>& read);

template <typename T>
std::vector<std::string> UnknownKeys(const yaml::Node& tree, const T& record) {
  T scratch = record;
  std::vector<errors::Error> failures;
  std::set<std::string> read;
  Decoder root(&tree, "", &failures, &read);
  root.Read(tree, "", scratch);
  return UnreadKeys(tree, read);
}

// ---- Command line -------------------------------------------------------

// The result of reading the command line.
struct CommandLine {
  enum class Outcome { kRun, kHelp, kUsageError };
  Outcome outcome = Outcome::kRun;
  std::string config_path;    // kRun: the file to load
  std::string problem;        // kUsageError: what was wrong
  bool check_config = false;  // kRun: check the configuration and exit
  bool version = false;  // kRun: print the version and exit (the options after it are not read)
};

// "/etc/quil/<service>.yml".
std::string DefaultConfigPath(std::string_view service_name);

// Reads the option "config" from `args` (program name first): "-config p",
// "--config p", "-config=p", "--config=p"; the last one given wins.
// "-check-config" (also with two dashes) asks for a check only, "-version"
// for the version only. "-h",
// "-help", "--help" ask for help; "--" or the first argument that is not an
// option ends the options. Anything else that looks like an option is a usage
// error.
CommandLine ParseCommandLine(std::string_view service_name, const std::vector<std::string>& args);

// The option list as printed for help and usage errors.
std::string Usage(std::string_view program, std::string_view service_name);

// The configuration file path from the command line. Help prints the option
// list to standard error and ends the process with status 0; a malformed
// command line prints the problem and the option list and ends it with
// status 2.
std::string GetConfigFilePathFromFlag(std::string_view service_name,
                                      const std::vector<std::string>& args);

// Reads the command line for the file, then loads that one file with
// LoadIntoMultiple.
template <typename T>
errors::Error LoadIntoForService(T& record, std::string_view service_name,
                                 const CustomMapping& mapping,
                                 const std::vector<std::string>& args) {
  std::string path = GetConfigFilePathFromFlag(service_name, args);
  return LoadIntoMultiple(record, service_name, {path}, mapping);
}

}  // namespace dpx::config
