// The key tree of the layered loader: YAML files, overlaid by prefixed
// environment variables and by a table of named environment variables.
//
// The tree is a yaml::Node mapping. Layers merge key by key: two tables
// merge, any other value is replaced by the later layer's. Values from the
// environment are literal (quoted) scalars without a position, so that an
// empty or "null" value stays a text; the decoder converts them like YAML
// scalars.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/result.h"
#include "pkg/yaml/yaml.h"

namespace dpx::config {

// One row of the custom mapping: the environment variable `env` sets the
// dotted key `key` ("amqp.url").
struct EnvMapping {
  std::string env;
  std::string key;
};
using CustomMapping = std::vector<EnvMapping>;

// Environment variables as name/value pairs.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The process environment, sorted by name.
Environment CurrentEnvironment();

// "DPX_ZTR__" for "dpx-ztr" or "dpx_ztr": "-" becomes "_", then "__", upper case.
std::string EnvPrefix(std::string_view service_name);

// The dotted key of a prefixed variable: "DPX_ZTR__AMQP__SEND_TIMEOUT" gives
// "amqp.send_timeout". Empty when the name does not start with the prefix or
// names no key.
std::string EnvKey(std::string_view prefix, std::string_view name);

// Merges `layer` into `base`: tables merge, other values replace.
void Merge(yaml::Node& base, yaml::Node layer);

// Sets the dotted key in the table `root`, creating tables on the way and
// replacing non-tables that stand in the way.
void SetKey(yaml::Node& root, std::string_view dotted_key, yaml::Node value);

// Reads one configuration file: a YAML mapping (an empty file is an empty
// table). Repeated keys are an error. Errors name the file, line and column.
// A file larger than kMaxConfigFileBytes is refused before it is read.
errors::Result<yaml::Node> ReadFile(const std::string& path);

// The line of every key of a merged tree, by its dotted path as the decoder
// names it ("amqp.url", "jru.sources[0].port"): the line of the key in its
// file, or 0 for a key whose value came from the environment.
std::map<std::string, int> KeyLines(const yaml::Node& tree);

// The largest configuration file read. Real ones are a few kilobytes; the
// limit keeps a runaway file from being read whole into memory.
inline constexpr std::uintmax_t kMaxConfigFileBytes = 1u << 20;  // 1 MiB

// Layers 2 to 4 of the loader: the files (a file that fails is skipped as long
// as one loads; when none loads the joined errors are returned), then every
// variable with the service's prefix, then the custom mapping.
errors::Result<yaml::Node> BuildTree(std::string_view service_name,
                                     const std::vector<std::string>& paths,
                                     const CustomMapping& mapping, const Environment& env);

}  // namespace dpx::config
