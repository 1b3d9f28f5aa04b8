// Definitions of the process-data frames that the train's control network
// sends: which frames exist, where each arrives, how long it is and which
// variables sit at which bit positions. One baseline's frames form a `Frames`
// table; `Definitions` maps a baseline version text ("4.87", "5.1") to them.
//
// Definitions are built once by the loader and only read afterwards, so any
// number of tasks may share them without locks. Variables are held through
// shared pointers: after loading, the A1 and A2 copies of a frame refer to the
// same variable objects.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "pkg/errors/result.h"

namespace dpx::ethpd::model {

// The numeric codes are fixed; files carry only the names.
enum class VariableType : std::uint8_t {
  kUnknown = 0,
  kAntivalent2 = 1,
  kBitset16 = 2,
  kBitset32 = 3,
  kBitset8 = 4,
  kBoolean1 = 5,
  kCharacter8 = 6,
  kEnum4 = 7,
  kInteger16 = 8,
  kInteger32 = 9,
  kInteger8 = 10,
  kReal32 = 11,
  kTimeDate48 = 12,
  kUnsigned16 = 13,
  kUnsigned32 = 14,
  kUnsigned8 = 15,
  kAntivalent8 = 16,
  kBoolean8 = 17,
  kEnum8 = 18,
};

// Matches the type names without regard to case ("boolean" and "Boolean1"
// both give kBoolean1). A name that matches no type gives kUnknown.
VariableType ParseVariableType(std::string_view name);
// The canonical (first) name of the type, "UNKNOWN" for codes above 18.
std::string_view ToString(VariableType type);

// BITSET8, BITSET16 and BITSET32.
bool IsBitset(VariableType type);
// The signed and unsigned integer types of 8 to 32 bits.
bool IsInteger(VariableType type);
// The integer types, REAL32 and TIMEDATE48.
bool IsNumeric(VariableType type);
// Bits that the type occupies in a payload, 0 for UNKNOWN.
int Length(VariableType type);

// A free attribute value as written in YAML: text, integer or decimal number.
using MetadataValue = std::variant<std::string, std::int64_t, double>;
using Metadata = std::map<std::string, MetadataValue, std::less<>>;

// A named bit of a bitset (index = bit position counted from the variable's
// offset) or a described value of an enumeration (index = the value).
struct Item {
  std::string name;
  std::string description;
  Metadata metadata;
  int index = 0;

  friend bool operator==(const Item&, const Item&) = default;
};
using ItemSlice = std::vector<Item>;

// Identifies an item description.
struct ItemsKey {
  std::string name;
  int index = 0;

  friend bool operator==(const ItemsKey&, const ItemsKey&) = default;
  friend auto operator<=>(const ItemsKey&, const ItemsKey&) = default;
};

struct Variable {
  std::string name;
  std::string description;
  // First bit of the variable; bit 0 is the most significant bit of byte 0.
  std::uint32_t offset = 0;
  VariableType type = VariableType::kUnknown;
  ItemSlice items;
  Metadata metadata;

  // True when the variable starts where its type must start: 8-bit-and-wider
  // types on a byte boundary, ANTIVALENT2 on an even bit, ENUM4 at bit 0 or 4
  // of a byte; BOOLEAN1 anywhere.
  bool IsAligned() const;

  friend bool operator==(const Variable&, const Variable&) = default;
};

using VariablePtr = std::shared_ptr<const Variable>;

// A frame's variables, in ascending bit offset.
class VariableSlice : public std::vector<VariablePtr> {
 public:
  using std::vector<VariablePtr>::vector;
  // A new list, stably sorted by ascending offset.
  VariableSlice Sorted() const;
  // The list in the frames-file form (a YAML sequence of variable maps).
  std::string ToYAML() const;
};

struct Frame {
  std::string name;
  // Multicast group and UDP port, "239.34.0.16:12016".
  std::string address;
  std::string source;
  std::chrono::nanoseconds period{0};
  // Payload length in bits.
  std::uint32_t size = 0;
  VariableSlice variables;
};

class FrameSlice : public std::vector<Frame> {
 public:
  using std::vector<Frame>::vector;
  // A new list, stably sorted by name in ascending byte order.
  FrameSlice Sorted() const;
};

// Hash that lets unordered tables be searched with a string_view.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using NameTable = std::unordered_map<std::string, V, NameHash, std::equal_to<>>;

// Frame name → frame, for one baseline.
class Frames : public NameTable<Frame> {
 public:
  using NameTable<Frame>::NameTable;
  // The frames, in no fixed order.
  FrameSlice Values() const;
};

// Variable descriptions by variable name.
using Variables = NameTable<Variable>;
// Item descriptions by (name, index).
using Items = std::map<ItemsKey, Item>;

// Baseline version text → frames of that baseline.
using Definitions = std::map<std::string, Frames, std::less<>>;

// Tables from parsed lists; a later entry with the same key replaces an
// earlier one.
Frames FramesFromSlice(FrameSlice frames);
Variables VariablesFromSlice(std::vector<Variable> variables);
Items ItemsFromSlice(ItemSlice items);

// Makes every frame that carries a variable of a given name refer to one
// shared instance. Frames are taken in ascending name order, their variables
// in ascending offset; a variable whose definition differs from the first one
// of its name fails with "variable <name> is not equal". The variables keep
// the frame's own order.
errors::Result<Frames> Deduplicate(const Frames& frames);
// The same, changing the table in place (on failure it may be left part done).
errors::Error DeduplicateInPlace(Frames& frames);
errors::Result<FrameSlice> Deduplicate(const FrameSlice& frames);

// Fills a variable from the descriptions of its baseline: its own description
// and metadata; for bitsets those of each item (looked up by (name, index),
// then by (name, 0)); for ENUM4 the items become one per described value.
void Annotate(Variable& variable, const Variables& variables, const Items& items);

// Clears the descriptions and metadata of every variable and item, keeping
// what decoding and storing need (names, offsets, types, item names and
// indices). A variable shared by several frames stays shared. For a service
// that decodes frames and never shows the descriptions: they hold most of a
// baseline's memory.
void DropDescriptions(Frames& frames);

// Names that keep their car part ("A1_", "A2_") when stripped.
class Prefixes : public std::vector<std::string> {
 public:
  using std::vector<std::string>::vector;
  // True when the name begins with one of the texts (case-sensitive).
  bool HasPrefix(std::string_view name) const;
  // ETH_A1_X → X, ETH_A2_X → X, ETH_X → X; a name that begins with one of
  // the prefixes keeps its car part (ETH_A1_CCTV_DCO_X → A1_CCTV_DCO_X).
  std::string Strip(std::string_view name) const;
};

// The keep list that the service uses.
const Prefixes& KeepFrameLocationPrefixes();

// 1 for "ETH_A1_", 2 for "ETH_A2_" (compared in upper case), 0 otherwise or
// when the name begins with one of `keep`.
int ParseLocation(std::string_view name, const Prefixes& keep);

}  // namespace dpx::ethpd::model
