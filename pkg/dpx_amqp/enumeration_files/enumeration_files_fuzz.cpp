// Fuzzes the reading of one enumeration file: the strict parse, the format
// checks, and the loading of a baseline's files of one kind through a reader.
//
// Properties beyond "no crash, no leak": a file that parses validates the
// same way twice; loading the file as the only file of its kind succeeds
// exactly when it parses and validates, and then gives the same header and
// fields; a list laid out by a valid file has one element per field.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/dpx_amqp/enumeration_files/enumeration_files.h"
#include "pkg/dpx_amqp/enumeration_files/enumeration_list.h"
#include "pkg/logging/logger.h"
#include "tests/fuzz/property.h"

namespace ef = dpx::dpx_amqp::enumeration_files;

namespace {

using dpx::fuzz::Check;

std::string Text(const dpx::errors::Error& e) { return e ? e.Message() : std::string(); }

class MemoryFile final : public ef::ReadCloser {
 public:
  explicit MemoryFile(std::string_view content) : content_(content) {}
  dpx::errors::Result<std::string> ReadAll() override { return std::string(content_); }
  dpx::errors::Error Close() override { return {}; }

 private:
  std::string_view content_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dpx::logging::SetOutputs({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);

  auto parsed = ef::Parse(content, "fuzz.yml");
  std::string validation = parsed.ok() ? Text(ef::Validate(*parsed)) : std::string();
  if (parsed.ok()) {
    Check(validation == Text(ef::Validate(*parsed)), "a parsed file validates the same way twice");
  }
  const bool valid = parsed.ok() && validation.empty();

  ef::Enumerations config{"base", {{"fuzz.yml", ef::kMeasurements, {}}}};
  ef::EnumerationFilesReader reader =
      [content](const std::string& path) -> dpx::errors::Result<std::unique_ptr<ef::ReadCloser>> {
    Check(path == "base/fuzz.yml", "the reader is asked for the configured path");
    return std::unique_ptr<ef::ReadCloser>(new MemoryFile(content));
  };
  ef::LoadedFiles loaded = ef::LoadEnumerationFiles(config, reader);
  Check(loaded.measurements.size() == (valid ? 1u : 0u),
        "loading succeeds exactly for a file that parses and validates");
  Check(loaded.counters.empty(), "no counters file is configured");
  if (!valid) return 0;

  const ef::EnumerationV1& e = loaded.measurements.front();
  Check(e.header.identifier == parsed->header.identifier &&
            e.header.rollingstock == parsed->header.rollingstock &&
            e.header.version == parsed->header.version && e.fields.size() == parsed->fields.size(),
        "loading reads the file as parsing does");

  auto list = ef::MakeEnumerationList(
      [](const std::string&) -> dpx::errors::Result<proton::value> { return proton::value(); }, e);
  Check(list.list.size() == e.fields.size(), "one list element per field");
  return 0;
}
