/*
 * Holds the table of variable types and the operations that turn parsed lists into lookup tables,
 * merge equal variables into shared objects, copy descriptions onto them and take them off again.
 * The lists become tables keyed by name, or by name and index, and DeduplicateList then points the
 * frames at one object per variable name. Shared variables are const, so Annotate works on a
 * Variable that its caller may still change, while DropDescriptions builds replacements and swaps
 * the pointers. The helpers for frame names at the end work on text and a constant keep list.
 */
#include "pkg/ethpd/model/model.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <unordered_map>

#include <fmt/format.h>

namespace dpx::ethpd::model {
namespace {

// One type with its upper-case name and its width in bits.
struct TypeRow {
  VariableType type;
  std::string_view name;
  int bits;
};

// ToString and Length index this table by the numeric code of the type, so the row at position n
// must describe code n: row 7 is ENUM4 with 4 bits. A new type needs a row at the position of its
// code and a larger array size.
constexpr std::array<TypeRow, 19> kTypes{{
    {VariableType::kUnknown, "UNKNOWN", 0},
    {VariableType::kAntivalent2, "ANTIVALENT2", 2},
    {VariableType::kBitset16, "BITSET16", 16},
    {VariableType::kBitset32, "BITSET32", 32},
    {VariableType::kBitset8, "BITSET8", 8},
    {VariableType::kBoolean1, "BOOLEAN1", 1},
    {VariableType::kCharacter8, "CHARACTER8", 8},
    {VariableType::kEnum4, "ENUM4", 4},
    {VariableType::kInteger16, "INTEGER16", 16},
    {VariableType::kInteger32, "INTEGER32", 32},
    {VariableType::kInteger8, "INTEGER8", 8},
    {VariableType::kReal32, "REAL32", 32},
    {VariableType::kTimeDate48, "TIMEDATE48", 48},
    {VariableType::kUnsigned16, "UNSIGNED16", 16},
    {VariableType::kUnsigned32, "UNSIGNED32", 32},
    {VariableType::kUnsigned8, "UNSIGNED8", 8},
    {VariableType::kAntivalent8, "ANTIVALENT8", 8},
    {VariableType::kBoolean8, "BOOLEAN8", 8},
    {VariableType::kEnum8, "ENUM8", 8},
}};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::toupper is undefined for negative values other than EOF, and char may be signed, so
    // bytes above 127 have to go through unsigned char.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Only the name is converted to upper case, so the prefix must already be in upper case:
// "eth_a1_x" matches "ETH_A1_", but a prefix with a lower-case letter matches nothing.
bool StartsWithUpper(std::string_view name, std::string_view prefix) {
  if (name.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(name[i])) != prefix[i]) return false;
  }
  return true;
}

// The test for emptiness comes first, as front() and back() need at least one character. An empty
// text is quoted because YAML reads a missing value as null. A name such as DCU_LIFE stays bare,
// while "a: b" is quoted for its colon.
std::string YamlScalar(std::string_view s) {
  // Plain scalars suffice for the names the files use; anything that YAML
  // could read as something else is double-quoted.
  bool plain = !s.empty() &&
               s.find_first_of(":#'\"{}[],&*!|>%@`\\\n\t") == std::string_view::npos &&
               s.front() != ' ' && s.back() != ' ' && s.front() != '-' && s.front() != '?';
  if (plain) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    // Inside double quotes a quote or backslash would end or change the text, and the
    // two-character forms of newline and tab keep the value on one line.
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string MetadataText(const MetadataValue& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // The branch is chosen at compile time, because YamlScalar would not compile for a number.
        // Numbers are written without quotes so that they read back as numbers.
        if constexpr (std::is_same_v<T, std::string>) {
          return YamlScalar(x);
        } else {
          return fmt::format("{}", x);
        }
      },
      v);
}

// A FrameSlice iterates over frames and a Frames table over key and frame pairs; these overloads
// let one template handle both.
Frame* FramePtr(Frame& f) { return &f; }
Frame* FramePtr(std::pair<const std::string, Frame>& entry) { return &entry.second; }

// Sorting first makes the outcome independent of the hash order of a Frames table, both for which
// copy is kept and for which variable an error names. Pointers are sorted, so the container itself
// keeps its order.
template <typename FrameList>
errors::Error DeduplicateList(FrameList& frames) {
  // Frames in ascending name order; within a frame, variables in ascending
  // offset. The first variable of a name is the one every frame shares.
  std::vector<Frame*> order;
  order.reserve(frames.size());
  for (auto& f : frames) order.push_back(FramePtr(f));
  std::stable_sort(order.begin(), order.end(),
                   [](const Frame* a, const Frame* b) { return a->name < b->name; });
  // Lives for one call, so sharing does not reach across separately processed tables.
  NameTable<VariablePtr> seen;
  for (Frame* frame : order) {
    // Positions are sorted instead of the variables, which leaves the frame's own order alone:
    // offsets 20, 0, 8 are visited as positions 1, 2, 0.
    std::vector<std::size_t> idx(frame->variables.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
      return frame->variables[a]->offset < frame->variables[b]->offset;
    });
    for (std::size_t i : idx) {
      VariablePtr& v = frame->variables[i];
      auto [it, inserted] = seen.try_emplace(v->name, v);
      if (inserted) continue;
      // The same pointer needs no comparison of contents. Otherwise all fields count, descriptions
      // and metadata included, so copies annotated differently are not equal.
      if (it->second != v && !(*it->second == *v)) {
        return errors::Errorf("variable {} is not equal", v->name);
      }
      // Drops this frame's own copy in favour of the first one. Frames handled before a later
      // failure keep such replacements.
      v = it->second;
    }
  }
  return {};
}

}  // namespace

VariableType ParseVariableType(std::string_view name) {
  if (name.empty()) return VariableType::kUnknown;
  // This spelling has no row of its own, so it is handled before the scan; ToString gives it back
  // as BOOLEAN1.
  if (EqualFold(name, "BOOLEAN")) return VariableType::kBoolean1;
  for (const auto& row : kTypes) {
    if (EqualFold(name, row.name)) return row.type;
  }
  return VariableType::kUnknown;
}

std::string_view ToString(VariableType type) {
  auto code = static_cast<std::size_t>(type);
  // A cast can give the enum a code without a row, so the bound is checked before indexing.
  if (code >= kTypes.size()) return kTypes[0].name;
  return kTypes[code].name;
}

bool IsBitset(VariableType type) {
  return type == VariableType::kBitset8 || type == VariableType::kBitset16 ||
         type == VariableType::kBitset32;
}

bool IsInteger(VariableType type) {
  switch (type) {
    case VariableType::kInteger8:
    case VariableType::kInteger16:
    case VariableType::kInteger32:
    case VariableType::kUnsigned8:
    case VariableType::kUnsigned16:
    case VariableType::kUnsigned32:
      return true;
    default:
      return false;
  }
}

bool IsNumeric(VariableType type) {
  return IsInteger(type) || type == VariableType::kReal32 || type == VariableType::kTimeDate48;
}

int Length(VariableType type) {
  auto code = static_cast<std::size_t>(type);
  if (code >= kTypes.size()) return 0;
  return kTypes[code].bits;
}

// ENUM4 at offset 20 is aligned, since 20 is a multiple of 4 (bit 4 of byte 2), while UNSIGNED8
// there is not. A type added without its own case falls under the byte rule.
bool Variable::IsAligned() const {
  switch (type) {
    case VariableType::kBoolean1:
      return true;
    case VariableType::kAntivalent2:
      return offset % 2 == 0;
    case VariableType::kEnum4:
      return offset % 4 == 0;
    case VariableType::kUnknown:
      return true;
    default:
      return offset % 8 == 0;
  }
}

// The copy holds the same shared pointers, so no variable is duplicated.
VariableSlice VariableSlice::Sorted() const {
  VariableSlice out(*this);
  std::stable_sort(out.begin(), out.end(), [](const VariablePtr& a, const VariablePtr& b) {
    return a->offset < b->offset;
  });
  return out;
}

// Writes the variables in list order, so call Sorted first when offsets should ascend. Empty
// descriptions, items and metadata are left out, and items are written with name and index alone.
std::string VariableSlice::ToYAML() const {
  std::string out;
  for (const auto& v : *this) {
    out += fmt::format("- name: {}\n  offset: {}\n  type: {}\n", YamlScalar(v->name), v->offset,
                       ToString(v->type));
    if (!v->description.empty())
      out += fmt::format("  description: {}\n", YamlScalar(v->description));
    if (!v->items.empty()) {
      out += "  items:\n";
      for (const auto& item : v->items) {
        out += fmt::format("    - name: {}\n      index: {}\n", YamlScalar(item.name), item.index);
      }
    }
    if (!v->metadata.empty()) {
      out += "  metadata:\n";
      for (const auto& [k, val] : v->metadata) {
        out += fmt::format("    {}: {}\n", YamlScalar(k), MetadataText(val));
      }
    }
  }
  return out;
}

FrameSlice FrameSlice::Sorted() const {
  FrameSlice out(*this);
  std::stable_sort(out.begin(), out.end(),
                   [](const Frame& a, const Frame& b) { return a.name < b.name; });
  return out;
}

// Frames are copied, but their variables stay shared with the table.
FrameSlice Frames::Values() const {
  FrameSlice out;
  out.reserve(size());
  for (const auto& [name, frame] : *this) out.push_back(frame);
  return out;
}

Frames FramesFromSlice(FrameSlice frames) {
  Frames out;
  out.reserve(frames.size());
  for (auto& f : frames) {
    // The key is a copy because the frame is moved in whole and must keep its own name.
    std::string key = f.name;
    out.insert_or_assign(std::move(key), std::move(f));
  }
  return out;
}

Variables VariablesFromSlice(std::vector<Variable> variables) {
  Variables out;
  out.reserve(variables.size());
  for (auto& v : variables) {
    std::string key = v.name;
    out.insert_or_assign(std::move(key), std::move(v));
  }
  return out;
}

// The result is ordered by name and then index, which the range scan in Annotate relies on.
Items ItemsFromSlice(ItemSlice items) {
  Items out;
  for (auto& item : items) {
    ItemsKey key{item.name, item.index};
    out.insert_or_assign(std::move(key), std::move(item));
  }
  return out;
}

errors::Error DeduplicateInPlace(Frames& frames) { return DeduplicateList(frames); }

// Copying the table copies pointers to the variables, and deduplication replaces pointers in the
// copy, so the argument stays as it was even on failure.
errors::Result<Frames> Deduplicate(const Frames& frames) {
  Frames out = frames;
  if (auto err = DeduplicateList(out)) return err;
  return out;
}

errors::Result<FrameSlice> Deduplicate(const FrameSlice& frames) {
  FrameSlice out = frames;
  if (auto err = DeduplicateList(out)) return err;
  return out;
}

void DropDescriptions(Frames& frames) {
  // Maps each old object to its replacement, which keeps sharing intact. The address serves as a
  // key and is not followed, since an old object may be freed once its last frame has switched.
  // Objects still to be visited are alive throughout, so a stale key cannot equal one of their
  // addresses.
  std::unordered_map<const Variable*, VariablePtr> bare;
  for (auto& [name, frame] : frames) {
    for (auto& v : frame.variables) {
      auto [it, added] = bare.try_emplace(v.get());
      if (added) {
        // Description and metadata are not copied and so keep their empty defaults.
        Variable copy;
        copy.name = v->name;
        copy.offset = v->offset;
        copy.type = v->type;
        copy.items.reserve(v->items.size());
        for (const auto& item : v->items) {
          Item kept;
          kept.name = item.name;
          kept.index = item.index;
          copy.items.push_back(std::move(kept));
        }
        it->second = std::make_shared<const Variable>(std::move(copy));
      }
      v = it->second;
    }
  }
}

void Annotate(Variable& variable, const Variables& variables, const Items& items) {
  if (auto it = variables.find(variable.name); it != variables.end()) {
    // Only these two fields are taken, so an offset or type in a descriptions file has no effect.
    // A variable without an entry keeps what it has.
    variable.description = it->second.description;
    variable.metadata = it->second.metadata;
  }
  if (IsBitset(variable.type)) {
    ItemsKey key;
    for (auto& item : variable.items) {
      key.name = item.name;
      // Set anew for each item, because the fallback below may have left 0 in the key.
      key.index = item.index;
      auto found = items.find(key);
      // An item (DCU_STS_Open, 3) without an exact entry is looked up as (DCU_STS_Open, 0). Index
      // 0 skips this, as it would repeat the same search.
      if (found == items.end() && item.index != 0) {
        key.index = 0;
        found = items.find(key);
      }
      if (found != items.end()) {
        item.description = found->second.description;
        item.metadata = found->second.metadata;
      }
    }
  } else if (variable.type == VariableType::kEnum4) {
    ItemSlice described;
    // Descriptions of one enumeration sit next to each other in the ordered
    // table, so one range scan finds values 0 to 15 in ascending order.
    for (auto it = items.lower_bound(ItemsKey{variable.name, 0});
         it != items.end() && it->first.name == variable.name && it->first.index <= 15; ++it) {
      // The name stays empty: the table key holds the variable's name, and the index tells the
      // values apart.
      Item item;
      item.description = it->second.description;
      item.metadata = it->second.metadata;
      item.index = it->first.index;
      described.push_back(std::move(item));
    }
    // Replaces earlier items even when nothing was described, leaving the list empty then.
    variable.items = std::move(described);
  }
}

bool Prefixes::HasPrefix(std::string_view name) const {
  return std::any_of(begin(), end(), [&](const std::string& p) { return name.starts_with(p); });
}

std::string Prefixes::Strip(std::string_view name) const {
  int location = ParseLocation(name, *this);
  // The longer prefix is tried first, as such names also begin with "ETH_". 7 and 4 are the
  // lengths of the two prefixes. A kept name has location 0 and so loses just the 4 characters.
  if ((location == 1 && name.starts_with("ETH_A1_")) ||
      (location == 2 && name.starts_with("ETH_A2_"))) {
    return std::string(name.substr(7));
  }
  if (name.starts_with("ETH_")) return std::string(name.substr(4));
  return std::string(name);
}

const Prefixes& KeepFrameLocationPrefixes() {
  // Built once on the first call, which C++ makes safe between threads. Entries must be in upper
  // case, because ParseLocation compares them with the upper-cased name.
  static const Prefixes kKeep{"ETH_A1_PLC_CCTV_DCO_STS", "ETH_A2_PLC_CCTV_DCO_STS",
                              "ETH_A1_CCTV_DCO", "ETH_A2_CCTV_DCO"};
  return kKeep;
}

int ParseLocation(std::string_view name, const Prefixes& keep) {
  // The keep list goes first: its entries in use also begin with "ETH_A1_" or "ETH_A2_" and would
  // otherwise give 1 or 2.
  for (const auto& p : keep) {
    if (StartsWithUpper(name, p)) return 0;
  }
  if (StartsWithUpper(name, "ETH_A1_")) return 1;
  if (StartsWithUpper(name, "ETH_A2_")) return 2;
  return 0;
}

}  // namespace dpx::ethpd::model
