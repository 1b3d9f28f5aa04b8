// A small YAML document tree built over libyaml's event API.
//
//   auto doc = yaml::ParseFile("/etc/quil/dpx_ztr.yml", {.strict = true});
//   if (!doc.ok()) return doc.error();  // "<file>:<line>:<col>: <problem>"
//   if (const yaml::Node* amqp = doc->Find("amqp")) { ... }
//
// The tree keeps what a reader needs to check a document and to point at the
// place of a fault:
// - mappings keep their keys in document order (repeated keys are kept too,
//   unless strict mode rejects them);
// - scalars keep their raw text and whether they were quoted, so that "0" and
//   0, or "" and an empty value, can be told apart;
// - every node carries its 1-based line and column.
//
// libyaml itself does not check repeated keys; the builder does, in strict
// mode, and reports "<file>:<line>:<col>: repeated mapping key "k" (first at
// line L)". Unknown keys are the reader's own check.
//
// Merge keys ("<<: *base", "<<: [*a, *b]") copy the entries of the given
// tables that the mapping does not set itself, at the place of the "<<".
//
// Aliases are expanded into copies of the anchored node (with bounds on the
// nodes and bytes copied, so that a small document cannot expand into a huge
// one). Tags are kept as text and not interpreted. Only the first document of
// a stream is read; strict mode rejects a stream with more than one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/errors/result.h"

namespace dpx::yaml {

enum class Kind { kScalar, kSequence, kMapping };

struct MappingEntry;

class Node {
 public:
  Kind kind = Kind::kScalar;
  // Scalars: the text as written, after YAML's unquoting and folding.
  std::string text;
  // Scalars: true for single- or double-quoted and block (| or >) scalars, that
  // is, for any scalar whose text is meant literally.
  bool quoted = false;
  // The explicit tag ("!!str", "!custom"), empty when none was written.
  std::string tag;
  // Position of the node's first character, 1-based.
  int line = 0;
  int column = 0;

  std::vector<Node> items;            // Kind::Sequence
  std::vector<MappingEntry> entries;  // Kind::Mapping, in document order

  bool IsScalar() const { return kind == Kind::kScalar; }
  bool IsSequence() const { return kind == Kind::kSequence; }
  bool IsMapping() const { return kind == Kind::kMapping; }
  // A plain scalar that YAML reads as null: empty, "~", "null", "Null", "NULL".
  bool IsNull() const;

  // The value of the first entry whose key text is `key`; nullptr when this is
  // not a mapping or has no such key.
  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);

  // Node constructors for builders of trees that do not come from a file.
  static Node Scalar(std::string text, bool quoted = false);
  static Node Mapping();
  static Node Sequence();
};

struct MappingEntry {
  Node key;  // always a scalar
  Node value;
};

struct ParseOptions {
  // Shown in error messages in place of the file name.
  std::string name = "<input>";
  // Reject repeated keys in a mapping and more than one document.
  bool strict = false;
  // Upper bounds of what alias expansion may copy in total: nodes, and bytes
  // (texts, tags and the nodes themselves). A configuration or enumeration
  // file that reuses a table a few times stays far below both.
  std::size_t max_alias_nodes = 1'000'000;
  std::size_t max_alias_bytes = 8u << 20;
  // ParseFile only: a larger file is refused before it is read ("<file>: file
  // is larger than the limit of N bytes"); 0 means no limit.
  std::uintmax_t max_file_bytes = 0;
};

// Parses the first document of `text`. An empty stream gives a null scalar.
// Errors read "<name>:<line>:<col>: <problem>".
errors::Result<Node> Parse(std::string_view text, const ParseOptions& options = {});

// Reads and parses a file; the file name stands in errors unless
// options.name was changed from its default.
errors::Result<Node> ParseFile(const std::string& path, ParseOptions options = {});

// Reads a whole file of at most `max_bytes` (0: no limit). A larger one is
// refused by its size before it is read, and a file that grows past the limit
// while it is read (or that has no size, such as a pipe) when the limit is
// reached: "<path>: file is larger than the limit of <limit>".
errors::Result<std::string> ReadFileLimited(const std::string& path, std::uintmax_t max_bytes);

// Reads `in` to its end, refused as soon as it passes `max_bytes` (0: no
// limit) with the error of FileTooLarge; the caller checks the stream's
// state for read failures.
errors::Result<std::string> ReadStreamLimited(std::istream& in, const std::string& path,
                                              std::uintmax_t max_bytes);

// "<path>: file is larger than the limit of <limit>".
errors::Error FileTooLarge(const std::string& path, std::uintmax_t max_bytes);

// "4 MiB", "512 KiB" or "100 bytes": a limit as the errors name it.
std::string SizeText(std::uintmax_t bytes);

}  // namespace dpx::yaml
