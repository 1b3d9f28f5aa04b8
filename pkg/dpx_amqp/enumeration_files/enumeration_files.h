// Enumeration files: the YAML files that lay out the typed value lists of
// the shore's measurement and counter messages, and their loading per kind.
//
// Reading is strict: a key that the format does not define, or a key given
// twice, fails the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/result.h"
#include "pkg/yaml/yaml.h"

namespace dpx::dpx_amqp::enumeration_files {

// "failed to read enumeration files".
extern const errors::Error ErrEnumerationReadFailed;
// "no valid enumeration files were found".
extern const errors::Error ErrNoEnumerationFilesFound;

// The largest enumeration file read. Real ones are a few kilobytes (one that
// named every variable of a baseline would stay below 1 MiB); the limit keeps
// a runaway file from being read whole into memory.
inline constexpr std::uintmax_t kMaxEnumerationFileBytes = 4u << 20;  // 4 MiB

inline constexpr const char* kMeasurements = "measurements";
inline constexpr const char* kCounters = "counters";

// One configured file of a baseline (configuration `enumerations.<v>.files`).
struct File {
  std::string name;                       // relative to the base directory; also the identifier
  std::string dpx_type;                   // "measurements" or "counters"; others are never read
  std::chrono::nanoseconds frequency{0};  // sending interval of a measurements file
};

// The configuration of one baseline (`enumerations.<version>`).
struct Enumerations {
  std::string base_directory;
  std::vector<File> files;
};

// The section `enumerations`: baseline version text ("5.1") → its files.
using EnumerationsConfig = std::map<std::string, Enumerations>;

struct EnumValue {
  std::string name;
  std::int64_t value = 0;
};

struct Field {
  std::string name;
  std::string type;
  std::string description;
  std::vector<Field> fields;     // sub-fields of "booleans" and "antivalents"
  std::vector<EnumValue> enum_;  // key `enum`
  std::optional<yaml::Node> metadata;
};

struct Header {
  std::string identifier;
  std::string rollingstock;
  std::string version;
};

struct EnumerationV1 {
  std::string version;
  Header header;
  std::optional<yaml::Node> metadata;
  std::vector<Field> fields;
};

using EnumerationList = std::vector<EnumerationV1>;

// Parses one file's content strictly; failures read "unmarshalling error: …".
// `name` stands in the positions of the messages.
errors::Result<EnumerationV1> Parse(std::string_view content, const std::string& name = "<input>");

// The format checks, stopping at the first failure.
errors::Error Validate(const EnumerationV1& e);

// An opened file.
class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  virtual errors::Result<std::string> ReadAll() = 0;
  virtual errors::Error Close() = 0;
};

// Opens a path for reading.
using EnumerationFilesReader =
    std::function<errors::Result<std::unique_ptr<ReadCloser>>(const std::string& path)>;

// Opens files on the local file system, read-only. A file larger than
// `max_bytes` is refused ("<path>: file is larger than the limit of 4 MiB"),
// by its size before it is read or once the limit is passed while reading.
EnumerationFilesReader FileSystemReader(std::uintmax_t max_bytes = kMaxEnumerationFileBytes);

// Reads, parses and validates every configured file of the kind, in
// configuration order. Any failed file fails the kind ("failed to read
// enumeration files: [a.yml b.yml]"); no file of the kind is an error too
// ("no valid enumeration files were found: type <kind>").
errors::Result<EnumerationList> RetrieveByType(const EnumerationFilesReader& reader,
                                               const std::string& base_directory,
                                               const std::vector<File>& files,
                                               const std::string& kind);

struct TypeFiles {
  EnumerationList list;  // empty on error
  errors::Error error;   // "failed to parse enumeration files for <kind>: <cause>"
};
TypeFiles LoadEnumerationTypeFiles(const Enumerations& config, const std::string& kind,
                                   const EnumerationFilesReader& reader = FileSystemReader());

struct LoadedFiles {
  EnumerationList measurements;
  EnumerationList counters;
  // Both kinds' failures joined, measurements first; the list of a kind that
  // loaded is still given.
  errors::Error error;
};
LoadedFiles LoadEnumerationFiles(const Enumerations& config,
                                 const EnumerationFilesReader& reader = FileSystemReader());

}  // namespace dpx::dpx_amqp::enumeration_files
