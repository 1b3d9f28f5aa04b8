/*
 * Builds a tree of Node values from the event stream of libyaml. Parse runs a Builder, whose Run
 * pulls events in order through Next and lets Build call itself for nested nodes. Anchored nodes
 * are kept as finished copies, from which aliases and merge keys are filled, within limits on the
 * total expansion. Inside the Builder a step that fails stores its message in err_ and returns
 * false, and Run hands that error out. ParseFile first reads the file under a byte limit and then
 * takes the same path.
 */
#include "pkg/yaml/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <utility>

namespace dpx::yaml {

// Only a plain scalar can be null: a quoted "null" or "" is a string. A tag other than the null
// tags, such as !!str, also makes it a string.
bool Node::IsNull() const {
  if (kind != Kind::kScalar || quoted) return false;
  if (!tag.empty() && tag != "!!null" && tag != "tag:yaml.org,2002:null") return false;
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// Compares only the text of the keys, so 1 and "1" are the same key, and with repeated keys the
// first entry is returned. The pointer leads into entries and is lost when that vector grows.
const Node* Node::Find(std::string_view key) const {
  if (kind != Kind::kMapping) return nullptr;
  for (const auto& e : entries) {
    if (e.key.text == key) return &e.value;
  }
  return nullptr;
}

Node* Node::Find(std::string_view key) {
  // Casting const away is allowed here because this overload is only called on a Node that is not
  // const.
  return const_cast<Node*>(static_cast<const Node&>(*this).Find(key));
}

Node Node::Scalar(std::string text, bool quoted) {
  Node n;
  n.kind = Kind::kScalar;
  n.text = std::move(text);
  n.quoted = quoted;
  return n;
}

Node Node::Mapping() {
  Node n;
  n.kind = Kind::kMapping;
  return n;
}

Node Node::Sequence() {
  Node n;
  n.kind = Kind::kSequence;
  return n;
}

namespace {

// Deep enough for any real document, shallow enough that the recursive
// builder cannot run out of stack on a hostile one.
constexpr int kMaxDepth = 256;

// What a copy of the node costs: its nodes, and the bytes they hold (their
// texts and tags, and the node objects themselves).
struct Size {
  std::size_t nodes = 0;
  std::size_t bytes = 0;
};

// Walks the whole subtree and counts keys as well as values: a mapping with one scalar entry is 3
// nodes. It adds to s, so the caller starts with an empty Size.
void AddSize(const Node& n, Size& s) {
  s.nodes += 1;
  s.bytes += sizeof(Node) + n.text.size() + n.tag.size();
  for (const auto& i : n.items) AddSize(i, s);
  for (const auto& e : n.entries) {
    AddSize(e.key, s);
    AddSize(e.value, s);
  }
}

// Finds the entries of a mapping under construction by key: a linear scan
// while the mapping is small, a hash index once it grows.
class KeyIndex {
 public:
  static constexpr size_t kNpos = static_cast<size_t>(-1);
  // Keeps a reference and no copy, so the vector must outlive the index. Entries may be appended,
  // or replaced by one with the same key; removing or reordering them would make the stored
  // positions wrong.
  explicit KeyIndex(const std::vector<MappingEntry>& entries) : entries_(entries) {}

  // Position of the first entry with this key, or npos.
  size_t Find(const std::string& key) {
    // Up to 16 entries are scanned directly. The first lookup with 17 or more puts the earlier
    // ones into the hash index as well, since indexed_ still stands at 0.
    if (entries_.size() <= kLinearScan) {
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].key.text == key) return i;
      }
      return kNpos;
    }
    // Continues where the last lookup stopped, so an entry is hashed once however often Find is
    // called.
    for (; indexed_ < entries_.size(); ++indexed_) {
      index_.emplace(entries_[indexed_].key.text, indexed_);  // keeps the first of repeated keys
    }
    auto it = index_.find(key);
    return it == index_.end() ? kNpos : it->second;
  }

 private:
  static constexpr size_t kLinearScan = 16;
  const std::vector<MappingEntry>& entries_;
  std::unordered_map<std::string, size_t> index_;
  size_t indexed_ = 0;
};

// One libyaml event, released when it goes out of scope.
struct Event {
  yaml_event_t ev{};
  // Set by Next after a successful parse; until then there is no event content to release.
  bool valid = false;
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (valid) yaml_event_delete(&ev);
  }
  yaml_event_type_t type() const { return ev.type; }
  // libyaml counts lines and columns from 0, messages and nodes count from 1.
  int line() const { return static_cast<int>(ev.start_mark.line) + 1; }
  int column() const { return static_cast<int>(ev.start_mark.column) + 1; }
};

// For tags and anchor names, which libyaml gives as null when absent; the empty string then stands
// for "none".
std::string Text(const yaml_char_t* p) {
  return p ? std::string(reinterpret_cast<const char*>(p)) : std::string();
}

class Builder {
 public:
  // libyaml reads straight from the caller's text without copying it, so that text must stay alive
  // as long as the Builder.
  Builder(std::string_view text, const ParseOptions& options) : text_(text), opt_(options) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
  }
  ~Builder() { yaml_parser_delete(&parser_); }
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  errors::Result<Node> Run() {
    Event start;
    if (!Next(start)) return err_;  // STREAM-START
    Event first;
    if (!Next(first)) return err_;
    // Empty input, or input of comments only, has no document. It becomes a null scalar at 1:1, so
    // the caller gets a node and not an error.
    if (first.type() == YAML_STREAM_END_EVENT) {
      Node null = Node::Scalar("");
      null.line = 1;
      null.column = 1;
      return null;
    }
    // The event in first was the start of the document, so the next one opens the root node.
    Event root_event;
    if (!Next(root_event)) return err_;
    Node root;
    if (!Build(root_event, root, 0)) return err_;
    Event doc_end;
    if (!Next(doc_end)) return err_;
    // Reads one event past the document to find a second one, which also brings up syntax errors
    // there. Without strict, whatever follows the first document is not looked at.
    if (opt_.strict) {
      Event after;
      if (!Next(after)) return err_;
      if (after.type() == YAML_DOCUMENT_START_EVENT) {
        return At(after.line(), after.column(), "more than one document");
      }
    }
    return root;
  }

 private:
  errors::Error At(int line, int column, const std::string& problem) const {
    return errors::Errorf("{}:{}:{}: {}", opt_.name, line, column, problem);
  }

  // Line and column of a byte offset, for reader errors, which carry no mark.
  std::pair<int, int> Position(std::size_t offset) const {
    int line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return {line, column};
  }

  bool Next(Event& e) {
    if (!yaml_parser_parse(&parser_, &e.ev)) {
      // libyaml may fail without a problem text, hence the fallback.
      std::string problem = parser_.problem ? parser_.problem : "malformed YAML";
      int line, column;
      if (parser_.error == YAML_READER_ERROR) {
        std::tie(line, column) = Position(parser_.problem_offset);
      } else {
        line = static_cast<int>(parser_.problem_mark.line) + 1;
        column = static_cast<int>(parser_.problem_mark.column) + 1;
      }
      // The context says what was being parsed and where that began, often far above the place
      // where the error was noticed.
      if (parser_.context) {
        problem += fmt::format(" ({} at line {}, column {})", parser_.context,
                               parser_.context_mark.line + 1, parser_.context_mark.column + 1);
      }
      err_ = At(line, column, problem);
      return false;
    }
    e.valid = true;
    return true;
  }

  // A quoted "<<" is an ordinary key and is stored like the others.
  static bool IsMergeKey(const Node& key) {
    return key.text == "<<" && !key.quoted &&
           (key.tag.empty() || key.tag == "tag:yaml.org,2002:merge");
  }

  // "<<: *base" or "<<: [*a, *b]": entries of the given tables whose keys the
  // mapping does not have yet; explicit keys, and earlier tables, win.
  bool MergeInto(Node& out, const Node& source, KeyIndex& index, std::vector<size_t>& merged) {
    std::vector<const Node*> tables;
    if (source.IsMapping()) {
      tables.push_back(&source);
    } else if (source.IsSequence()) {
      for (const auto& item : source.items) tables.push_back(&item);
    }
    // Reached for a scalar and for an empty list. An empty mapping is accepted and adds nothing.
    if (tables.empty()) {
      err_ = At(source.line, source.column, "merge key \"<<\" needs a table or a list of tables");
      return false;
    }
    for (const Node* table : tables) {
      if (!table->IsMapping()) {
        err_ = At(source.line, source.column, "merge key \"<<\" needs a table or a list of tables");
        return false;
      }
      for (const auto& e : table->entries) {
        // The index looks at out.entries, which grows in this loop, so a key taken from one table
        // blocks the same key in the next. Merging [{a: 1, b: 2}, {b: 3, c: 4}] into a mapping
        // that has a adds b: 2 and c: 4.
        if (index.Find(e.key.text) != KeyIndex::kNpos) continue;
        // Noted before the push, when the size is still the position the new entry will get.
        merged.push_back(out.entries.size());
        out.entries.push_back(e);
      }
    }
    return true;
  }

  // Stores a copy, replacing an earlier node under the same anchor. Build calls it once the node
  // is complete, so an alias inside a node can't refer to that node itself.
  void Remember(const yaml_char_t* anchor, const Node& n) {
    if (anchor) anchors_[Text(anchor)] = n;
  }

  bool Build(Event& e, Node& out, int depth) {
    // The root has depth 0, so a node at depth 256 still passes and one at 257 is refused.
    if (depth > kMaxDepth) {
      err_ = At(e.line(), e.column(), "nesting too deep");
      return false;
    }
    out.line = e.line();
    out.column = e.column();
    switch (e.type()) {
      case YAML_SCALAR_EVENT: {
        const auto& s = e.ev.data.scalar;
        out.kind = Kind::kScalar;
        // Taken by length and not up to a terminator, so a zero character inside the scalar is
        // kept.
        out.text.assign(reinterpret_cast<const char*>(s.value), s.length);
        // Block scalars (| and >) count as quoted too, so their text is not taken for null.
        out.quoted = s.style != YAML_PLAIN_SCALAR_STYLE && s.style != YAML_ANY_SCALAR_STYLE;
        out.tag = Text(s.tag);
        Remember(s.anchor, out);
        return true;
      }
      case YAML_ALIAS_EVENT: {
        std::string name = Text(e.ev.data.alias.anchor);
        auto it = anchors_.find(name);
        if (it == anchors_.end()) {
          err_ = At(e.line(), e.column(), fmt::format("unknown anchor \"{}\"", name));
          return false;
        }
        // Counted in nodes and in bytes: a few large scalars repeated often
        // stay within any node count.
        Size copied;
        // Measured before the copy is made, so a document over the limit is refused without the
        // memory being spent. The totals run over the whole document, and stored nodes are already
        // expanded: if a has 10 nodes, b: [*a, *a] adds 20 and has 21 itself, and [*b, *b] then
        // adds another 42.
        AddSize(it->second, copied);
        alias_nodes_ += copied.nodes;
        alias_bytes_ += copied.bytes;
        if (alias_nodes_ > opt_.max_alias_nodes) {
          err_ = At(e.line(), e.column(), "document expands to too many nodes through aliases");
          return false;
        }
        if (alias_bytes_ > opt_.max_alias_bytes) {
          err_ = At(e.line(), e.column(), "document expands to too many bytes through aliases");
          return false;
        }
        // The copy brings the position of the anchored node. The top node gets the place of the
        // alias back, for error messages; its children keep the positions of their original text.
        int line = out.line, column = out.column;
        out = it->second;
        out.line = line;
        out.column = column;
        return true;
      }
      case YAML_SEQUENCE_START_EVENT: {
        out.kind = Kind::kSequence;
        out.tag = Text(e.ev.data.sequence_start.tag);
        for (;;) {
          Event item;
          if (!Next(item)) return false;
          if (item.type() == YAML_SEQUENCE_END_EVENT) break;
          out.items.emplace_back();
          // Builds in place. The recursion adds to the new item and never to out.items, so the
          // reference from back() stays valid.
          if (!Build(item, out.items.back(), depth + 1)) return false;
        }
        Remember(e.ev.data.sequence_start.anchor, out);
        return true;
      }
      case YAML_MAPPING_START_EVENT: {
        out.kind = Kind::kMapping;
        out.tag = Text(e.ev.data.mapping_start.tag);
        KeyIndex index(out.entries);
        std::vector<size_t> merged;  // positions of the entries that "<<" brought in
        for (;;) {
          Event key_event;
          if (!Next(key_event)) return false;
          if (key_event.type() == YAML_MAPPING_END_EVENT) break;
          MappingEntry entry;
          if (!Build(key_event, entry.key, depth + 1)) return false;
          if (!entry.key.IsScalar()) {
            err_ = At(entry.key.line, entry.key.column, "mapping key is not a scalar");
            return false;
          }
          Event value_event;
          if (!Next(value_event)) return false;
          if (!Build(value_event, entry.value, depth + 1)) return false;

          // The merge key itself is not stored. Explicit keys before it are kept by MergeInto, and
          // explicit keys after it override through the branch below.
          if (IsMergeKey(entry.key)) {
            if (!MergeInto(out, entry.value, index, merged)) return false;
            continue;
          }
          if (size_t at = index.Find(entry.key.text); at != KeyIndex::kNpos) {
            // An explicit key overrides one that "<<" brought in, in its place.
            if (auto m = std::find(merged.begin(), merged.end(), at); m != merged.end()) {
              out.entries[at] = std::move(entry);
              // The key now counts as explicit, so a further entry with the same key is treated as
              // a repeat.
              merged.erase(m);
              continue;
            }
            // Without strict the repeated entry is appended after the first. Both stay in entries,
            // and Node::Find returns the first.
            if (opt_.strict) {
              err_ = At(entry.key.line, entry.key.column,
                        fmt::format("repeated mapping key \"{}\" (first at line {})",
                                    entry.key.text, out.entries[at].key.line));
              return false;
            }
          }
          out.entries.push_back(std::move(entry));
        }
        Remember(e.ev.data.mapping_start.anchor, out);
        return true;
      }
      default:
        err_ = At(e.line(), e.column(), "unexpected YAML event");
        return false;
    }
  }

  std::string_view text_;
  ParseOptions opt_;
  yaml_parser_t parser_{};
  // Full copies by anchor name, independent of the tree being built, where nodes may still move as
  // vectors grow.
  std::map<std::string, Node> anchors_;
  std::size_t alias_nodes_ = 0;
  std::size_t alias_bytes_ = 0;
  // Set before each return of false in Next, MergeInto and Build, so callers can pass the failure
  // up without adding anything.
  errors::Error err_;
};

}  // namespace

errors::Result<Node> Parse(std::string_view text, const ParseOptions& options) {
  Builder b(text, options);
  return b.Run();
}

std::string SizeText(std::uintmax_t bytes) {
  // Uses a larger unit only when it divides evenly, so the text is exact: 2097152 gives "2 MiB",
  // 3072 "3 KiB" and 1536 "1536 bytes".
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

errors::Error FileTooLarge(const std::string& path, std::uintmax_t max_bytes) {
  return errors::Errorf("{}: file is larger than the limit of {}", path, SizeText(max_bytes));
}

errors::Result<std::string> ReadStreamLimited(std::istream& in, const std::string& path,
                                              std::uintmax_t max_bytes) {
  std::string text;
  char buf[64 * 1024];
  while (in) {
    in.read(buf, sizeof buf);
    // The last read usually comes up short and sets the fail state, but gcount still tells how
    // much arrived, so the bytes are added before the loop tests the stream again.
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    // A limit of 0 means no limit. The check runs after each block, so text exceeds the limit by
    // at most one buffer.
    if (max_bytes > 0 && text.size() > max_bytes) return FileTooLarge(path, max_bytes);
  }
  return text;
}

errors::Result<std::string> ReadFileLimited(const std::string& path, std::uintmax_t max_bytes) {
  std::error_code ec;
  // Asked first because on some platforms a directory can be opened as a stream and only fails
  // when read.
  if (std::filesystem::is_directory(path, ec)) return errors::Errorf("{}: is a directory", path);
  if (max_bytes > 0) {
    auto size = std::filesystem::file_size(path, ec);
    // Refuses a large file before reading it. If the size can't be found, the error is ignored and
    // the limit in ReadStreamLimited still applies, as it does to a file that grows meanwhile.
    if (!ec && size > max_bytes) return FileTooLarge(path, max_bytes);
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Errorf("{}: {}", path, std::strerror(errno));
  auto text = ReadStreamLimited(in, path, max_bytes);
  // At the normal end of a file the eof and fail bits are set; only bad() tells of a real read
  // error, which would otherwise pass as a shorter file.
  if (text.ok() && in.bad()) return errors::Errorf("{}: read failed", path);
  return text;
}

errors::Result<Node> ParseFile(const std::string& path, ParseOptions options) {
  auto text = ReadFileLimited(path, options.max_file_bytes);
  if (!text.ok()) return text.error();
  // Messages then begin with the path, unless the caller chose a name other than the default.
  if (options.name == ParseOptions{}.name) options.name = path;
  return Parse(*text, options);
}

}  // namespace dpx::yaml
