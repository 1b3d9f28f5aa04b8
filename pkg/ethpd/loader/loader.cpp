/*
 * Turns the YAML files of one directory into annotated definitions, one set per version. Load
 * reads the files in turn, lets several threads run ParseFrames or ParseDescriptions on the
 * distinct contents, pairs each version's frames with its descriptions, and deduplicates and
 * annotates the versions in a second parallel pass. The Read functions share one cursor, the
 * reader's current event, and must leave it on the last event of their node, or the readers around
 * them lose their place. Results pass between the phases in a vector of FileJob whose elements
 * must not move, since views and pointers refer into it.
 */
#include "pkg/ethpd/loader/loader.h"

#include <yaml.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace dpx::ethpd::loader {

const errors::Error ErrNoFrameDefinitions = errors::New("no frame definitions found");
const errors::Error ErrNoVariableDescriptions = errors::New("no variable descriptions found");

namespace {

using model::DeduplicateInPlace;
using model::Frame;
using model::FrameSlice;
using model::Item;
using model::ItemSlice;
using model::Metadata;
using model::MetadataValue;
using model::Variable;

constexpr std::string_view kFramesSuffix = "_frames.yml";
constexpr std::string_view kDescriptionsSuffix = "_descriptions.yml";

// Reads a YAML document as a stream of libyaml events; the files are large
// and only a handful of keys matter, so no tree is ever built.
//
// Convention of the readers below: a reader is called with the first event
// of its node current and returns with the node's last event current.
class EventReader {
 public:
  // libyaml keeps a pointer to the input instead of copying it, so the bytes must outlive the
  // reader.
  explicit EventReader(std::string_view input) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(input.data()),
                                 input.size());
  }
  ~EventReader() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  // A copy would hold the same libyaml allocations and free them a second time.
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Frees the current event before parsing the next, so a view obtained from Scalar() is dead
  // after this call. If parsing fails, has_event_ stays false and the destructor has no event to
  // free.
  errors::Error Next() {
    if (has_event_) {
      yaml_event_delete(&event_);
      has_event_ = false;
    }
    if (!yaml_parser_parse(&parser_, &event_)) {
      // libyaml counts lines from zero, messages from one.
      return errors::Errorf("yaml: line {}: {}", parser_.problem_mark.line + 1,
                            parser_.problem != nullptr ? parser_.problem : "parse error");
    }
    has_event_ = true;
    if (event_.type == YAML_ALIAS_EVENT) {
      // Aliases could multiply a small file into a huge one; the definition
      // files never need them.
      return errors::Errorf("yaml: line {}: aliases are not supported", Line());
    }
    return {};
  }

  yaml_event_type_t Type() const { return event_.type; }
  std::size_t Line() const { return event_.start_mark.line + 1; }

  // This and the next two accessors read the scalar member of the event's union, so they may be
  // called only while Type() is YAML_SCALAR_EVENT.
  std::string_view Scalar() const {
    return {reinterpret_cast<const char*>(event_.data.scalar.value), event_.data.scalar.length};
  }
  bool Plain() const { return event_.data.scalar.style == YAML_PLAIN_SCALAR_STYLE; }
  bool Tagged() const { return event_.data.scalar.tag != nullptr; }

  // True for the null scalar (empty, "~" or "null" written plain).
  bool IsNull() const {
    // The type is tested first because Plain() and Tagged() mean nothing for other events. A
    // quoted "" or "null" is not plain and remains a string.
    if (Type() != YAML_SCALAR_EVENT || !Plain() || Tagged()) return false;
    std::string_view s = Scalar();
    return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
  }

  // The YAML kind of the current node, for messages: "!!map", "!!str" …
  std::string Kind() const {
    switch (Type()) {
      case YAML_MAPPING_START_EVENT:
        return "!!map";
      case YAML_SEQUENCE_START_EVENT:
        return "!!seq";
      case YAML_SCALAR_EVENT: {
        if (!Plain()) return "!!str";
        std::string_view s = Scalar();
        std::int64_t i = 0;
        // Integers are tried before floats because ParseFloat accepts "12" as well.
        if (ParseInt(s, i)) return "!!int";
        double d = 0;
        if (ParseFloat(s, d)) return "!!float";
        if (s == "true" || s == "false" || s == "True" || s == "False" || s == "TRUE" ||
            s == "FALSE") {
          return "!!bool";
        }
        return "!!str";
      }
      default:
        return "node";
    }
  }

  errors::Error Mismatch(std::string_view into) const {
    std::string shown;
    if (Type() == YAML_SCALAR_EVENT) shown = fmt::format(" `{}`", Scalar());
    return errors::Errorf("yaml: unmarshal errors:\n  line {}: cannot unmarshal {}{} into {}",
                          Line(), Kind(), shown, into);
  }

  // Leaves the current node (of any depth) behind.
  errors::Error Skip() {
    // A scalar is a single event and so is already at its end. For a collection the depth counts
    // open starts: [a, {b: c}] goes 1, 2, 1, 0 and stops on the outer sequence's end event.
    if (Type() != YAML_MAPPING_START_EVENT && Type() != YAML_SEQUENCE_START_EVENT) return {};
    int depth = 1;
    while (depth > 0) {
      if (auto err = Next()) return err;
      switch (Type()) {
        case YAML_MAPPING_START_EVENT:
        case YAML_SEQUENCE_START_EVENT:
          ++depth;
          break;
        case YAML_MAPPING_END_EVENT:
        case YAML_SEQUENCE_END_EVENT:
          --depth;
          break;
        default:
          break;
      }
    }
    return {};
  }

  // Calls fn(key) for every entry of a mapping, with the value's first event
  // current. A null node is an empty mapping.
  template <typename Fn>
  errors::Error ForEachKey(std::string_view into, Fn&& fn) {
    if (IsNull()) return {};
    if (Type() != YAML_MAPPING_START_EVENT) return Mismatch(into);
    while (true) {
      // Steps from the mapping's start, or from the last event of the previous value, to the next
      // key or the end. If fn returned early within a nested value, the rest of that value would
      // be taken for keys here.
      if (auto err = Next()) return err;
      if (Type() == YAML_MAPPING_END_EVENT) return {};
      if (Type() != YAML_SCALAR_EVENT) {
        // A complex key names nothing that the files define.
        if (auto err = Skip()) return err;
        // The key has been passed over; its value is dropped too, so that the next round starts on
        // a key again.
        if (auto err = Next()) return err;
        if (auto err = Skip()) return err;
        continue;
      }
      // The key must be copied, as the next call frees its event. The buffer is shared by nested
      // mappings: once fn reads a mapping inside the value, its key argument no longer holds the
      // original text, so fn has to compare or copy it first.
      key_.assign(Scalar());
      if (auto err = Next()) return err;
      if (auto err = fn(std::string_view(key_))) return err;
    }
  }

  // Calls fn() for every element of a sequence, with the element's first
  // event current. A null node is an empty sequence.
  template <typename Fn>
  errors::Error ForEachElement(std::string_view into, Fn&& fn) {
    if (IsNull()) return {};
    if (Type() != YAML_SEQUENCE_START_EVENT) return Mismatch(into);
    while (true) {
      if (auto err = Next()) return err;
      if (Type() == YAML_SEQUENCE_END_EVENT) return {};
      // As with mappings, fn must consume exactly one element and end on its last event.
      if (auto err = fn()) return err;
    }
  }

  // Takes scalars of every style, so an unquoted 12 becomes "12". Null gives an empty string, and
  // a mapping or sequence is a mismatch.
  errors::Error ReadString(std::string& out) {
    if (IsNull()) {
      out.clear();
      return {};
    }
    if (Type() != YAML_SCALAR_EVENT) return Mismatch("string");
    out.assign(Scalar());
    return {};
  }

  // Parses into 64 bits and then checks the range of Int, whose limits must themselves fit into
  // int64. For uint32, 4294967295 passes while 4294967296 and -1 are mismatches. Quoted numbers
  // are refused, and null reads as zero.
  template <typename Int>
  errors::Error ReadInt(Int& out, std::string_view into) {
    if (IsNull()) {
      out = 0;
      return {};
    }
    std::int64_t v = 0;
    if (Type() != YAML_SCALAR_EVENT || !Plain() || !ParseInt(Scalar(), v) ||
        v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
        v > static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
      return Mismatch(into);
    }
    out = static_cast<Int>(v);
    return {};
  }

  // Reads the document's root node through fn; an empty document is fine.
  template <typename Fn>
  errors::Error ReadDocument(Fn&& fn) {
    if (auto err = Next()) return err;  // stream start
    if (auto err = Next()) return err;
    // Input without any document goes straight from stream start to stream end, and fn is not
    // called. Otherwise the current event is the document start, and one more step reaches the
    // root.
    if (Type() == YAML_STREAM_END_EVENT) return {};
    if (auto err = Next()) return err;  // root node
    if (auto err = fn()) return err;
    // Only the first document counts, but the rest must still be valid YAML.
    while (Type() != YAML_STREAM_END_EVENT) {
      if (auto err = Next()) return err;
    }
    return {};
  }

  // Accepts an optional sign and decimal, 0x or 0o digits, and only if the whole text is used up:
  // "0x1F" is 31, "010" is decimal 10, "12ms" fails. On failure out is left untouched.
  static bool ParseInt(std::string_view s, std::int64_t& out) {
    if (s.empty()) return false;
    bool negative = false;
    if (s.front() == '-' || s.front() == '+') {
      negative = s.front() == '-';
      s.remove_prefix(1);
    }
    int base = 10;
    // The size test demands a digit position after the prefix; a bare "0x" falls through to
    // decimal and fails at the "x".
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
      base = 8;
      s.remove_prefix(2);
    }
    if (s.empty()) return false;
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
    if (ec != std::errc() || p != s.data() + s.size()) return false;
    if (negative) {
      // The negative range reaches one further than the positive one, so a magnitude of 2^63 is
      // allowed here.
      if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return false;
      }
      // Negating while still unsigned avoids signed overflow: for 2^63 the subtraction wraps to
      // 2^63 again, which converts to the smallest int64.
      out = static_cast<std::int64_t>(0 - mag);
    } else {
      if (mag > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      out = static_cast<std::int64_t>(mag);
    }
    return true;
  }

  static bool ParseFloat(std::string_view s, double& out) {
    if (s == ".inf" || s == "+.inf" || s == ".Inf" || s == "+.Inf") {
      out = std::numeric_limits<double>::infinity();
      return true;
    }
    if (s == "-.inf" || s == "-.Inf") {
      out = -std::numeric_limits<double>::infinity();
      return true;
    }
    if (s == ".nan" || s == ".NaN") {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    if (s.empty()) return false;
    if (s.front() == '+') s.remove_prefix(1);
    // from_chars would also take the words "inf" and "nan", which in YAML are ordinary strings
    // without their leading dot. Requiring a digit keeps them out.
    if (s.empty() || s.find_first_of("0123456789") == std::string_view::npos) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
  }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
  std::string key_;
};

// Chooses each value's type from its spelling: 12 is stored as an integer, 1.5 as a double, and a
// quoted "12" or a plain true as a string. Entries from an earlier metadata key of the same owner
// are discarded first.
errors::Error ReadMetadata(EventReader& r, Metadata& out) {
  out.clear();
  return r.ForEachKey("metadata", [&](std::string_view key) -> errors::Error {
    std::string k(key);
    if (r.Type() != YAML_SCALAR_EVENT) {
      // Nested values have no meaning in the definitions; they are left out.
      return r.Skip();
    }
    std::string_view s = r.Scalar();
    if (r.Plain() && !r.Tagged()) {
      // A null value adds no entry, so the key is absent instead of empty.
      if (r.IsNull()) return {};
      std::int64_t i = 0;
      double d = 0;
      // Must come before ParseFloat, which would store whole numbers as doubles.
      if (EventReader::ParseInt(s, i)) {
        out.insert_or_assign(std::move(k), MetadataValue(i));
        return {};
      }
      if (EventReader::ParseFloat(s, d)) {
        out.insert_or_assign(std::move(k), MetadataValue(d));
        return {};
      }
    }
    out.insert_or_assign(std::move(k), MetadataValue(std::string(s)));
    return {};
  });
}

// Fills the item in place and leaves fields without a key as they were, which is why callers pass
// a newly made one. The index may be negative.
errors::Error ReadItem(EventReader& r, Item& item) {
  return r.ForEachKey("model.Item", [&](std::string_view key) -> errors::Error {
    if (key == "name") return r.ReadString(item.name);
    if (key == "description") return r.ReadString(item.description);
    if (key == "index") return r.ReadInt(item.index, "int");
    if (key == "metadata") return ReadMetadata(r, item.metadata);
    return r.Skip();
  });
}

// The scratch string only carries the type's text to ParseVariableType; sharing one across a file
// spares an allocation per variable.
errors::Error ReadVariable(EventReader& r, Variable& v, std::string& scratch) {
  return r.ForEachKey("model.Variable", [&](std::string_view key) -> errors::Error {
    if (key == "name") return r.ReadString(v.name);
    if (key == "offset") return r.ReadInt(v.offset, "uint32");
    if (key == "type") {
      if (auto err = r.ReadString(scratch)) return err;
      v.type = model::ParseVariableType(scratch);
      return {};
    }
    if (key == "description") return r.ReadString(v.description);
    if (key == "metadata") return ReadMetadata(r, v.metadata);
    if (key == "items") {
      // If the key is repeated, the later list replaces the earlier one instead of extending it.
      v.items.clear();
      return r.ForEachElement("[]model.Item", [&]() -> errors::Error {
        v.items.emplace_back();
        return ReadItem(r, v.items.back());
      });
    }
    return r.Skip();
  });
}

// A plain integer counts nanoseconds, so 256 is 256 ns while 256ms goes through ParseDuration. A
// quoted "256" is not plain, reaches ParseDuration without a unit and is a mismatch.
errors::Error ReadPeriod(EventReader& r, std::chrono::nanoseconds& out) {
  if (r.IsNull()) {
    out = std::chrono::nanoseconds(0);
    return {};
  }
  if (r.Type() != YAML_SCALAR_EVENT) return r.Mismatch("duration");
  std::int64_t ns = 0;
  if (r.Plain() && EventReader::ParseInt(r.Scalar(), ns)) {
    out = std::chrono::nanoseconds(ns);
    return {};
  }
  auto d = ParseDuration(r.Scalar());
  if (!d.ok()) return r.Mismatch("duration");
  out = *d;
  return {};
}

errors::Error ReadFrame(EventReader& r, Frame& f, std::string& scratch) {
  return r.ForEachKey("model.Frame", [&](std::string_view key) -> errors::Error {
    if (key == "name") return r.ReadString(f.name);
    if (key == "address") return r.ReadString(f.address);
    if (key == "source") return r.ReadString(f.source);
    if (key == "period") return ReadPeriod(r, f.period);
    if (key == "size") return r.ReadInt(f.size, "uint32");
    if (key == "variables") {
      f.variables.clear();
      return r.ForEachElement("[]model.Variable", [&]() -> errors::Error {
        auto v = std::make_shared<Variable>();
        // The variable is filled while still held as mutable, and joins the frame only once it has
        // been read without error.
        if (auto err = ReadVariable(r, *v, scratch)) return err;
        f.variables.push_back(std::move(v));
        return {};
      });
    }
    return r.Skip();
  });
}

// Deep copy: the copy's variables are objects of their own.
FrameSlice CloneFrames(const FrameSlice& frames) {
  FrameSlice out = frames;
  // Maps each original to its one copy, so a variable used by two frames is still a single shared
  // object afterwards. Copying the slice alone would copy just the pointers, and annotating one
  // version would then alter the other.
  std::unordered_map<const Variable*, model::VariablePtr> copies;
  for (auto& f : out) {
    for (auto& v : f.variables) {
      auto [it, inserted] = copies.try_emplace(v.get());
      if (inserted) it->second = std::make_shared<Variable>(*v);
      v = it->second;
    }
  }
  return out;
}

// One file's way through Load: contents first, then either a parse result or an error. A job with
// same_as set keeps its own result and error empty, and readers must go to the job at that index.
struct FileJob {
  enum Kind { kOther, kFrames, kDescriptions };
  Kind kind = kOther;
  std::string version;
  FileData file;
  int same_as = -1;  // an earlier job of the same kind with the same contents
  errors::Error error;
  FrameSlice frames;
  std::shared_ptr<const Descriptions> descriptions;
};

// Runs fn(0) … fn(n-1) on up to one thread per processor, the calling
// thread included; libyaml and the annotation of each baseline are
// independent of one another and make up nearly all of a load.
template <typename Fn>
void RunParallel(std::size_t n, Fn&& fn) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k = next++; k < n; k = next++) fn(k);
  };
  // hardware_concurrency may return 0, hence the minimum of one. With 8 items and 4 processors,
  // three helpers join the calling thread; with no items none are started.
  std::size_t wanted = std::min<std::size_t>(n, std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> helpers;
  try {
    for (std::size_t i = 1; i < wanted; ++i) helpers.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads: the calling thread does the rest on its own.
  }
  work();
  // Joining also makes the helpers' writes visible to the caller, which then reads the results
  // without locks.
  for (auto& t : helpers) t.join();
}

// Writes only to its own job, which lets several run at once.
void Parse(FileJob& job) {
  if (job.kind == FileJob::kFrames) {
    auto parsed = ParseFrames(job.file.data);
    if (parsed.ok()) {
      job.frames = std::move(*parsed);
    } else {
      job.error = parsed.error();
    }
  } else if (job.kind == FileJob::kDescriptions) {
    auto parsed = ParseDescriptions(job.file.data);
    if (parsed.ok()) {
      job.descriptions = std::make_shared<const Descriptions>(std::move(*parsed));
    } else {
      job.error = parsed.error();
    }
  }
}

// Parses every job whose contents no earlier job of its kind has.
void ParseAll(std::vector<FileJob>& jobs) {
  std::vector<FileJob*> todo;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (jobs[i].kind == FileJob::kOther) continue;
    // Searching from the front finds the first holder of the contents, which has no earlier match
    // itself. So same_as leads directly to a parsed job, never to another duplicate.
    for (std::size_t j = 0; j < i; ++j) {
      if (jobs[j].kind == jobs[i].kind && jobs[j].file.data == jobs[i].file.data) {
        jobs[i].same_as = static_cast<int>(j);
        break;
      }
    }
    // These pointers refer into the vector, which must not grow until the parallel run is over.
    if (jobs[i].same_as < 0) todo.push_back(&jobs[i]);
  }
  // Largest first, so that the threads finish close together.
  std::stable_sort(todo.begin(), todo.end(), [](const FileJob* a, const FileJob* b) {
    return a->file.data.size() > b->file.data.size();
  });
  RunParallel(todo.size(), [&](std::size_t k) { Parse(*todo[k]); });
}

}  // namespace

errors::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // Decimal numbers with units, as in "1h30m", "1.024s", "-64ms".
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1.0}, {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9},
  };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number allowed without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return errors::Errorf("time: invalid duration \"{}\"", text);
  // Adds up number and unit pairs in nanoseconds: "1h30m" is 1 * 3600e9 + 30 * 60e9 = 5.4e12. The
  // sign was taken off before and applies to the whole sum, so one in the middle of the text is an
  // error.
  double total = 0;
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && ((s[n] >= '0' && s[n] <= '9') || s[n] == '.')) ++n;
    if (n == 0) return errors::Errorf("time: invalid duration \"{}\"", text);
    double value = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + n, value);
    // The scan above lets several dots through; "1.2.3" is caught here because from_chars stops at
    // the second.
    if (ec != std::errc() || p != s.data() + n) {
      return errors::Errorf("time: invalid duration \"{}\"", text);
    }
    s.remove_prefix(n);
    std::size_t u = 0;
    while (u < s.size() && !((s[u] >= '0' && s[u] <= '9') || s[u] == '.')) ++u;
    // The unit runs up to the next digit or dot and is compared whole, so "ms" is not mistaken for
    // "m".
    std::string_view unit = s.substr(0, u);
    if (unit.empty()) return errors::Errorf("time: missing unit in duration \"{}\"", text);
    double scale = 0;
    for (const auto& [name, factor] : kUnits) {
      if (unit == name) scale = factor;
    }
    if (scale == 0)
      return errors::Errorf("time: unknown unit \"{}\" in duration \"{}\"", unit, text);
    total += value * scale;
    s.remove_prefix(u);
  }
  if (total > static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return errors::Errorf("time: invalid duration \"{}\"", text);
  }
  auto ns = static_cast<std::int64_t>(std::llround(total));
  return std::chrono::nanoseconds(negative ? -ns : ns);
}

// A file without a "frames" key gives an empty slice, not an error. After a failure the frames
// read so far are thrown away.
errors::Result<FrameSlice> ParseFrames(std::string_view yaml) {
  EventReader r(yaml);
  FrameSlice frames;
  std::string scratch;
  auto err = r.ReadDocument([&]() -> errors::Error {
    return r.ForEachKey("loader.FramesFile", [&](std::string_view key) -> errors::Error {
      if (key != "frames") return r.Skip();
      frames.clear();
      return r.ForEachElement("[]model.Frame", [&]() -> errors::Error {
        frames.emplace_back();
        return ReadFrame(r, frames.back(), scratch);
      });
    });
  });
  if (err) return err;
  return frames;
}

// Items and variables are gathered as lists in file order and converted to their final containers
// only after the whole document has been read.
errors::Result<Descriptions> ParseDescriptions(std::string_view yaml) {
  EventReader r(yaml);
  ItemSlice items;
  std::vector<Variable> variables;
  std::string scratch;
  auto err = r.ReadDocument([&]() -> errors::Error {
    return r.ForEachKey("loader.DescriptionsFile", [&](std::string_view key) -> errors::Error {
      if (key == "items") {
        items.clear();
        return r.ForEachElement("[]model.Item", [&]() -> errors::Error {
          items.emplace_back();
          return ReadItem(r, items.back());
        });
      }
      if (key == "variables") {
        variables.clear();
        return r.ForEachElement("[]model.Variable", [&]() -> errors::Error {
          variables.emplace_back();
          return ReadVariable(r, variables.back(), scratch);
        });
      }
      return r.Skip();
    });
  });
  if (err) return err;
  Descriptions out;
  out.variables = model::VariablesFromSlice(std::move(variables));
  out.items = model::ItemsFromSlice(std::move(items));
  return out;
}

errors::Result<model::Definitions> Load(const FileTree& tree, std::string_view dir) {
  auto entries = tree.ReadDir(dir);
  if (!entries.ok()) return entries.error();

  // Read every file first (stopping at the first that cannot be read), parse
  // the distinct contents side by side, then report the first failure in
  // name order: the same one that a file-by-file load would meet first.
  std::vector<FileJob> jobs;
  // Needed for more than speed: a growing vector would move the jobs, and a short string keeps its
  // bytes inside the object, so file.data would point into the old place. There is at most one job
  // per entry.
  jobs.reserve(entries->size());
  errors::Error read_failure;
  for (const std::string& name : *entries) {
    // Entries of other names are read as well, so one that cannot be read, such as a subdirectory,
    // fails the load.
    auto data = tree.ReadFile(dir == "." ? name : std::string(dir) + "/" + name);
    if (!data.ok()) {
      read_failure = data.error();
      // Held back until the files before it are parsed, since a parse error in one of those comes
      // first in name order.
      break;
    }
    FileJob& job = jobs.emplace_back();
    job.file = std::move(*data);
    // Moving the FileData may have moved the owned bytes, so the view is set anew. A tree that
    // lends its own bytes leaves owned empty, and its view is kept.
    if (!job.file.owned.empty() || job.file.data.empty()) job.file.data = job.file.owned;
    if (name.ends_with(kFramesSuffix)) {
      job.kind = FileJob::kFrames;
      // "4.87_frames.yml" yields version "4.87", the key that later joins frames and descriptions.
      job.version = name.substr(0, name.size() - kFramesSuffix.size());
    } else if (name.ends_with(kDescriptionsSuffix)) {
      job.kind = FileJob::kDescriptions;
      job.version = name.substr(0, name.size() - kDescriptionsSuffix.size());
    }
  }
  ParseAll(jobs);
  for (const FileJob& job : jobs) {
    // A duplicate of a broken file carries no error, but the job it refers to stands earlier and
    // is reported here.
    if (job.error) return job.error;
  }
  if (read_failure) return read_failure;

  std::map<std::string, model::Frames, std::less<>> frames;
  std::map<std::string, std::shared_ptr<const Descriptions>, std::less<>> descriptions;
  // Backwards, so that a file with the contents of an earlier one is cloned
  // from it before the earlier one's frames are moved away.
  for (auto job = jobs.rbegin(); job != jobs.rend(); ++job) {
    if (job->kind == FileJob::kFrames) {
      FrameSlice slice =
          job->same_as >= 0 ? CloneFrames(jobs[job->same_as].frames) : std::move(job->frames);
      frames[job->version] = model::FramesFromSlice(std::move(slice));
    } else if (job->kind == FileJob::kDescriptions) {
      // Descriptions are only read from here on, so versions with equal contents can share one
      // object where frames need a clone.
      descriptions[job->version] =
          job->same_as >= 0 ? jobs[job->same_as].descriptions : job->descriptions;
    }
  }
  // Each frames file adds an entry even if it defines no frames, so this means that no file had
  // the suffix. When both kinds are missing, this error wins.
  if (frames.empty()) return ErrNoFrameDefinitions;
  if (descriptions.empty()) return ErrNoVariableDescriptions;

  // The pointers refer to entries of the two maps above, which therefore must stay unchanged until
  // the parallel pass is done.
  struct Work {
    const std::string* version;
    model::Frames* frames;
    const Descriptions* descriptions;
    errors::Error error;
  };
  std::vector<Work> work;
  for (auto& [version, baseline] : frames) {
    auto d = descriptions.find(version);
    // A version without descriptions is still deduplicated and returned, just not annotated.
    // Descriptions whose version has no frames go unused.
    work.push_back({&version, &baseline, d == descriptions.end() ? nullptr : d->second.get(), {}});
  }
  // Versions can be changed side by side because no two share a variable object: each was parsed
  // separately or cloned.
  RunParallel(work.size(), [&](std::size_t k) {
    Work& w = work[k];
    w.error = DeduplicateInPlace(*w.frames);
    if (w.error || w.descriptions == nullptr) return;
    // After deduplication a variable object may sit in several frames; it is
    // annotated once. The objects were made by this loader as mutable ones
    // and are shared read-only only once the load returns.
    std::unordered_set<const Variable*> done;
    for (auto& [name, frame] : *w.frames) {
      for (const auto& v : frame.variables) {
        if (done.insert(v.get()).second) {
          model::Annotate(const_cast<Variable&>(*v), w.descriptions->variables,
                          w.descriptions->items);
        }
      }
    }
  });
  model::Definitions out;
  for (Work& w : work) {
    // The map's order decides which error is returned if several versions fail, so the result does
    // not depend on thread timing.
    if (w.error) return w.error;
    out.emplace(*w.version, std::move(*w.frames));
  }
  return out;
}

}  // namespace dpx::ethpd::loader
