/*
 * Loads YAML enumeration files into EnumerationV1 models, one kind at a time. For each kind
 * RetrieveByType picks the configured files, and ReadOne opens, reads, parses, closes and
 * validates each of them. Parse has the YAML library build a node tree, which Decoder then walks
 * into the model, keeping the first problem it meets. Failures travel up as error values that gain
 * context on the way. A bad file costs its own kind the whole list, while the other kind is still
 * loaded.
 */
#include "pkg/dpx_amqp/enumeration_files/enumeration_files.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string_view>

#include "pkg/logging/logger.h"

namespace dpx::dpx_amqp::enumeration_files {

// RetrieveByType starts its messages with these texts and passes the errors themselves along as
// causes.
const errors::Error ErrEnumerationReadFailed = errors::New("failed to read enumeration files");
const errors::Error ErrNoEnumerationFilesFound =
    errors::New("no valid enumeration files were found");

namespace {

// A plain scalar read as a YAML 1.2 integer: decimal, "0x" hexadecimal or
// "0o" octal digits, with an optional sign, within 64 bits.
std::optional<std::int64_t> YAMLInteger(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // The sign is already gone, so "-0x10" gives -16. The size check asks for a digit after the
  // prefix: a bare "0x" stays decimal, stops at the "x" and is refused below.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o')) {
    base = t[1] == 'x' ? 16 : 8;
    t.remove_prefix(2);
  }
  // from_chars would take a second sign for a signed target; the magnitude
  // is read unsigned, so "--1" and "0x-1" fail here.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), magnitude, base);
  // Refuses a lone sign, a magnitude beyond 64 bits and leftover characters: "12a" stops at the
  // "a", before the end of the text.
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  if (magnitude > kMax + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // Negates in unsigned arithmetic, as the magnitude 2^63 has no positive signed counterpart to
  // negate; here it maps onto itself and converts to INT64_MIN.
  return static_cast<std::int64_t>(~magnitude + 1);
}

// Decoding of the document tree into the model, refusing what the format
// does not define.
class Decoder {
 public:
  explicit Decoder(std::string name) : name_(std::move(name)) {}
  const errors::Error& error() const { return err_; }

  void Enumeration(const yaml::Node& n, EnumerationV1& out) {
    // A null root passes without an error and leaves out at its defaults; Validate then refuses it
    // for its empty version.
    if (!Mapping(n, "EnumerationV1", {"version", "header", "metadata", "fields"})) return;
    for (const auto& [k, v] : n.entries) {
      if (k.text == "version") {
        Text(v, out.version);
      } else if (k.text == "header") {
        HeaderOf(v, out.header);
      } else if (k.text == "metadata") {
        Metadata(v, out.metadata);
      } else if (k.text == "fields") {
        Fields(v, out.fields);
      }
    }
  }

 private:
  // Only the first problem is kept. Decoding goes on after it, which does no harm because Parse
  // drops the model once an error is set. The result is false in every case, so that Mapping can
  // return it directly.
  bool Fail(const yaml::Node& n, const std::string& problem) {
    if (!err_) err_ = errors::Errorf("{}:{}:{}: {}", name_, n.line, n.column, problem);
    return false;
  }

  // False means there is nothing to decode: either a null, which is no error, or a failure that is
  // already recorded. The keys are checked before the caller decodes a value, so an unknown key is
  // reported ahead of a bad value in the same mapping.
  bool Mapping(const yaml::Node& n, std::string_view type,
               std::initializer_list<std::string_view> keys) {
    if (n.IsNull()) return false;
    if (!n.IsMapping()) return Fail(n, fmt::format("cannot unmarshal {:?} into {}", n.text, type));
    for (const auto& [k, v] : n.entries) {
      bool known = false;
      for (auto key : keys) known = known || k.text == key;
      if (!known) return Fail(k, fmt::format("field {} not found in type {}", k.text, type));
    }
    return true;
  }

  // Takes a scalar by its text, quoted or not, so a number is accepted here. Null becomes an empty
  // text, which Validate treats as missing in the fields it requires.
  void Text(const yaml::Node& n, std::string& out) {
    if (n.IsNull()) {
      out.clear();
    } else if (!n.IsScalar()) {
      Fail(n, "cannot unmarshal a collection into a text");
    } else {
      out = n.text;
    }
  }

  void Integer(const yaml::Node& n, std::int64_t& out) {
    if (n.IsNull()) {
      out = 0;
      return;
    }
    std::optional<std::int64_t> v;
    // Quoted (or !!str-tagged) text is text, however much it looks like a number.
    const bool text_tag = n.tag == "!!str" || n.tag == "tag:yaml.org,2002:str";
    // v also stays unset for a collection, so both kinds of misfit end in the one failure below.
    if (n.IsScalar() && !n.quoted && !text_tag) v = YAMLInteger(n.text);
    if (!v) {
      Fail(n, fmt::format("cannot unmarshal {:?} into an integer", n.text));
      return;
    }
    out = *v;
  }

  // The node is kept as a tree and its keys are not compared with a list of known ones, so
  // metadata may hold keys of its own choosing.
  void Metadata(const yaml::Node& n, std::optional<yaml::Node>& out) {
    if (n.IsNull()) return;
    if (!n.IsMapping()) {
      Fail(n, "cannot unmarshal metadata that is not a mapping");
      return;
    }
    out = n;
  }

  void HeaderOf(const yaml::Node& n, Header& out) {
    if (!Mapping(n, "Header", {"identifier", "rollingstock", "version"})) return;
    for (const auto& [k, v] : n.entries) {
      if (k.text == "identifier") Text(v, out.identifier);
      if (k.text == "rollingstock") Text(v, out.rollingstock);
      if (k.text == "version") Text(v, out.version);
    }
  }

  // Calls itself for the key "fields" of an item, so nesting in the file becomes nesting in the
  // model. A null leaves the list empty.
  void Fields(const yaml::Node& n, std::vector<Field>& out) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      Fail(n, "cannot unmarshal fields that are not a list");
      return;
    }
    for (const auto& item : n.items) {
      Field f;
      if (Mapping(item, "Field", {"name", "type", "description", "fields", "enum", "metadata"})) {
        for (const auto& [k, v] : item.entries) {
          if (k.text == "name") Text(v, f.name);
          if (k.text == "type") Text(v, f.type);
          if (k.text == "description") Text(v, f.description);
          if (k.text == "fields") Fields(v, f.fields);
          if (k.text == "enum") EnumValues(v, f.enum_);
          if (k.text == "metadata") Metadata(v, f.metadata);
        }
      }
      // A null item is added as well, as a Field with default values, so positions in the list
      // match those in the file.
      out.push_back(std::move(f));
    }
  }

  // Works like Fields, without nesting; an entry that has no "value" keeps 0.
  void EnumValues(const yaml::Node& n, std::vector<EnumValue>& out) {
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      Fail(n, "cannot unmarshal enum values that are not a list");
      return;
    }
    for (const auto& item : n.items) {
      EnumValue e;
      if (Mapping(item, "EnumValue", {"name", "value"})) {
        for (const auto& [k, v] : item.entries) {
          if (k.text == "name") Text(v, e.name);
          if (k.text == "value") Integer(v, e.value);
        }
      }
      out.push_back(std::move(e));
    }
  }

  std::string name_;
  errors::Error err_;
};

// Owns the open stream of one file. ReadAll is meant to run once, before Close.
class LocalFile final : public ReadCloser {
 public:
  LocalFile(std::ifstream in, std::string path, std::uintmax_t max_bytes)
      : in_(std::move(in)), path_(std::move(path)), max_bytes_(max_bytes) {}
  errors::Result<std::string> ReadAll() override {
    // The limit is applied again while reading, because FileSystemReader lets a file through when
    // its size cannot be determined.
    auto text = yaml::ReadStreamLimited(in_, path_, max_bytes_);
    if (!text.ok()) return text.error();
    if (in_.bad()) return errors::Errorf("read: {}", std::strerror(errno));
    in_.clear();  // the end of the file is no failure of the later close
    return text;
  }
  errors::Error Close() override {
    // close() sets the fail bit on failure but does not reset an older one, which is why ReadAll
    // clears the state first.
    in_.close();
    if (in_.fail()) return errors::New("close: failed");
    return {};
  }

 private:
  std::ifstream in_;
  const std::string path_;
  const std::uintmax_t max_bytes_;
};

// Once the file is open, every way out passes through close. A failing close is only logged, as
// the content has been read by then or the read error matters more.
errors::Result<EnumerationV1> ReadOne(const EnumerationFilesReader& reader,
                                      const std::string& path) {
  auto file = reader(path);
  if (!file.ok()) return file.error();
  auto close = [&] {
    if (auto err = (*file)->Close()) {
      logging::Error("failed to close enumeration file", {{"error", err}});
    }
  };
  auto content = (*file)->ReadAll();
  if (!content.ok()) {
    close();
    return content.error();
  }
  auto parsed = Parse(*content, path);
  close();
  if (!parsed.ok()) return parsed.error();
  // Parse accepts a file with keys left out; requiring them is left to this step.
  if (auto err = Validate(*parsed)) return err;
  return parsed;
}

}  // namespace

errors::Result<EnumerationV1> Parse(std::string_view content, const std::string& name) {
  yaml::ParseOptions options;
  options.name = name;
  // Decoder refuses unknown keys but does not look for a key given twice, which leaves that part
  // of the strict reading to the parser.
  options.strict = true;
  auto doc = yaml::Parse(content, options);
  if (!doc.ok()) return errors::Errorf("unmarshalling error: {}", doc.error());
  EnumerationV1 out;
  Decoder d(name);
  d.Enumeration(*doc, out);
  if (d.error()) return errors::Errorf("unmarshalling error: {}", d.error());
  return out;
}

// The version is compared as exact text, so "1.0" is refused. It is the version of the format; the
// one in the header only has to be non-empty.
errors::Error Validate(const EnumerationV1& e) {
  if (e.version != "1.0.0") {
    return errors::New("validation failure, only version 1.0.0 is supported");
  }
  if (e.header.identifier.empty()) return errors::New("validation failure, identifier missing");
  if (e.header.rollingstock.empty()) {
    return errors::New("validation failure, rollingstock missing");
  }
  if (e.header.version.empty()) return errors::New("validation failure, version metadata missing");
  return {};
}

EnumerationFilesReader FileSystemReader(std::uintmax_t max_bytes) {
  // The limit is captured by value, so the reader can outlive this call.
  return [max_bytes](const std::string& path) -> errors::Result<std::unique_ptr<ReadCloser>> {
    std::error_code ec;
    // With ec the size query does not throw. If it fails, for instance on a missing file, the
    // check is skipped and the open below reports the reason.
    if (auto size = std::filesystem::file_size(path, ec); !ec && size > max_bytes) {
      return yaml::FileTooLarge(path, max_bytes);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return errors::Errorf("open {}: {}", path, std::strerror(errno));
    return std::unique_ptr<ReadCloser>(new LocalFile(std::move(in), path, max_bytes));
  };
}

errors::Result<EnumerationList> RetrieveByType(const EnumerationFilesReader& reader,
                                               const std::string& base_directory,
                                               const std::vector<File>& files,
                                               const std::string& kind) {
  EnumerationList loaded;
  std::vector<std::string> failed;
  bool any = false;
  for (const auto& file : files) {
    if (file.dpx_type != kind) continue;
    // Set before reading, so a kind whose files all fail is reported as failed and not as having
    // no files.
    any = true;
    auto e = ReadOne(reader, base_directory + "/" + file.name);
    if (!e.ok()) {
      logging::Error(fmt::format("failed to read file '{}'", file.name), {{"error", e.error()}});
      failed.push_back(file.name);
      // Goes on with the next file, so one run names all the failed files of the kind.
      continue;
    }
    loaded.push_back(std::move(e).value());
  }
  // One failure is enough to drop the files that did load; callers get a complete list or an
  // error.
  if (!failed.empty()) {
    return errors::Compose(
        fmt::format("{}: [{}]", ErrEnumerationReadFailed.Message(), fmt::join(failed, " ")),
        {ErrEnumerationReadFailed});
  }
  if (!any) {
    return errors::Compose(fmt::format("{}: type {}", ErrNoEnumerationFilesFound.Message(), kind),
                           {ErrNoEnumerationFilesFound});
  }
  return loaded;
}

TypeFiles LoadEnumerationTypeFiles(const Enumerations& config, const std::string& kind,
                                   const EnumerationFilesReader& reader) {
  auto list = RetrieveByType(reader, config.base_directory, config.files, kind);
  // The cause's text goes into the message and the error itself is passed along, as in
  // RetrieveByType.
  if (!list.ok()) {
    return {{},
            errors::Compose(fmt::format("failed to parse enumeration files for {}: {}", kind,
                                        list.error().Message()),
                            {list.error()})};
  }
  return {std::move(list).value(), {}};
}

// The kinds are loaded independently: counters are tried even if measurements failed, and a failed
// kind has an empty list in the result.
LoadedFiles LoadEnumerationFiles(const Enumerations& config, const EnumerationFilesReader& reader) {
  auto m = LoadEnumerationTypeFiles(config, kMeasurements, reader);
  auto c = LoadEnumerationTypeFiles(config, kCounters, reader);
  return {std::move(m.list), std::move(c.list), errors::Join({m.error, c.error})};
}

}  // namespace dpx::dpx_amqp::enumeration_files
