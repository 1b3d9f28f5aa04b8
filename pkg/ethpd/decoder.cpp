/*
 * Turns frame payloads into named values in two stages. Constructing a Decoder flattens each frame
 * into a plan, a list of typed reads at bit offsets whose results go to numbered name slots.
 * Decode then looks up the plan and runs its steps through ReadValue, which picks the matching Raw
 * reader. A failing step does not stop the others: its error is collected and the rest of the
 * values are still returned. Values holds a share of the plan, because its slots have no meaning
 * without the plan's names.
 */
#include "pkg/ethpd/decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "pkg/ethpd/definitions/definitions.h"

namespace dpx::ethpd {

const errors::Error ErrOutOfBounds = errors::New("internal: out of bounds");
const errors::Error ErrOffsetExceedsPayload = errors::New("provided offset exceeds payload size");
const errors::Error ErrFrameNotDefined = errors::New("frame not defined");
const errors::Error ErrNoDefinitionsForVersion =
    errors::New("definitions do not exist for version");

// The sentinel is wrapped but its text is not repeated, so callers match it with Is() while the
// message names the version.
errors::Error NoDefinitionsForVersionError(std::string_view version) {
  return errors::Compose(fmt::format("definitions do not exist for version {}", version),
                         {ErrNoDefinitionsForVersion});
}

// ---------------------------------------------------------------------------
// Raw

namespace {

// Subtracts instead of computing byte + width, which could wrap for a huge byte. With size 4 and
// width 2, byte 2 passes (1 < 2) and byte 3 fails (1 < 1). The width must be at least 1.
inline bool Fits(std::size_t size, std::size_t byte, std::size_t width) {
  return byte < size && width - 1 < size - byte;
}

}  // namespace

errors::Result<bool> Raw::DecodeBool(std::size_t byte, unsigned bit) const {
  if (byte >= bytes_.size() || bit > 7) return ErrOutOfBounds;
  const std::uint8_t mask = 0x80u >> bit;
  return (bytes_[byte] & mask) == mask;
}

errors::Result<std::uint8_t> Raw::DecodeAntivalent2(std::size_t byte, unsigned bit) const {
  if (byte >= bytes_.size() || bit > 7) return ErrOutOfBounds;
  // The pair would cross into the next byte, and 6 - bit would wrap around as unsigned, making the
  // shift below undefined.
  if (bit == 7) return std::uint8_t{0};
  // For example, byte 0x30 at bit 2 is shifted right by 4 and gives 3.
  return static_cast<std::uint8_t>((bytes_[byte] >> (6 - bit)) & 0x03);
}

errors::Result<std::uint8_t> Raw::DecodeEnum4(std::size_t byte, unsigned bit) const {
  if (byte >= bytes_.size()) return ErrOutOfBounds;
  // Only bit 0 selects the high half; every other position, 2 as well as 4, reads the low half.
  if (bit == 0) return static_cast<std::uint8_t>(bytes_[byte] >> 4);
  return static_cast<std::uint8_t>(bytes_[byte] & 0x0F);
}

errors::Result<std::uint8_t> Raw::DecodeUint8(std::size_t byte) const {
  if (byte >= bytes_.size()) return ErrOutOfBounds;
  return bytes_[byte];
}

errors::Result<std::int8_t> Raw::DecodeInt8(std::size_t byte) const {
  if (byte >= bytes_.size()) return ErrOutOfBounds;
  return static_cast<std::int8_t>(bytes_[byte]);
}

errors::Result<std::uint16_t> Raw::DecodeUint16(std::size_t byte) const {
  if (!Fits(bytes_.size(), byte, 2)) return ErrOutOfBounds;
  return static_cast<std::uint16_t>((bytes_[byte] << 8) | bytes_[byte + 1]);
}

errors::Result<std::int16_t> Raw::DecodeInt16(std::size_t byte) const {
  auto v = DecodeUint16(byte);
  if (!v.ok()) return v.error();
  // The same 16 bits read as two's complement: 0xFFFE becomes -2.
  return static_cast<std::int16_t>(*v);
}

errors::Result<std::uint32_t> Raw::DecodeUint32(std::size_t byte) const {
  if (!Fits(bytes_.size(), byte, 4)) return ErrOutOfBounds;
  const std::uint8_t* p = bytes_.data() + byte;
  // Each byte is widened to unsigned before shifting; as a promoted int, a byte of 0x80 or more
  // shifted by 24 would run into the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

errors::Result<std::int32_t> Raw::DecodeInt32(std::size_t byte) const {
  auto v = DecodeUint32(byte);
  if (!v.ok()) return v.error();
  return static_cast<std::int32_t>(*v);
}

errors::Result<float> Raw::DecodeReal32(std::size_t byte) const {
  auto v = DecodeUint32(byte);
  if (!v.ok()) return v.error();
  return std::bit_cast<float>(*v);
}

errors::Result<std::uint64_t> Raw::DecodeTimeDate48(std::size_t byte) const {
  if (!Fits(bytes_.size(), byte, 6)) return ErrOutOfBounds;
  std::uint64_t v = 0;
  // Each round moves the earlier bytes up by eight bits, so the first byte ends up highest and the
  // top 16 bits stay zero.
  for (std::size_t i = 0; i < 6; ++i) v = (v << 8) | bytes_[byte + i];
  return v;
}

// ---------------------------------------------------------------------------
// Plans: each frame's variables flattened, once, into the reads that Decode
// performs, with the stripped value names resolved to slots.

namespace internal {

struct Step {
  model::VariableType type;  // a bitset's bits are BOOLEAN1 steps
  // Counted in bits from the start of the payload; ReadValue splits it into byte and bit.
  std::uint32_t offset;
  // Indexes both FramePlan::names and Values::slots_. Steps whose stripped names are equal share a
  // slot.
  std::uint32_t slot;
  errors::Error unsupported;  // set for the types that cannot be decoded
};

struct FramePlan {
  std::vector<Step> steps;
  std::vector<std::string> names;  // by slot
  model::NameTable<std::uint32_t> index;

  // Returns the existing slot for a known name, otherwise the next free number. The number is
  // names.size() before the push, which keeps index and names in step.
  std::uint32_t Slot(std::string name) {
    auto [it, inserted] = index.try_emplace(name, static_cast<std::uint32_t>(names.size()));
    if (inserted) names.push_back(std::move(name));
    return it->second;
  }
};

}  // namespace internal

namespace {

using internal::FramePlan;
using internal::Step;
using model::VariableType;

bool Decodable(VariableType t) {
  switch (t) {
    case VariableType::kUnknown:
    case VariableType::kAntivalent8:
    case VariableType::kBoolean8:
    case VariableType::kEnum8:
      return false;
    default:
      // Relies on the order of the enumerators: any type numbered above kEnum8 counts as not
      // decodable.
      return static_cast<int>(t) <= static_cast<int>(VariableType::kEnum8);
  }
}

std::shared_ptr<const FramePlan> MakePlan(const model::Frame& frame, const model::Prefixes& keep) {
  auto plan = std::make_shared<FramePlan>();
  for (const auto& v : frame.variables) {
    if (model::IsBitset(v->type)) {
      for (const auto& item : v->items) {
        // Added in 64 bits because an item index may be negative or push the sum past 32 bits.
        // Offset 16 with index 3 gives bit 19, which is byte 2, mask 0x10. A position out of range
        // becomes UINT32_MAX, which ReadValue rejects for any payload under 512 MiB.
        std::int64_t bit = std::int64_t{v->offset} + item.index;
        auto offset = bit < 0 || bit > std::int64_t{UINT32_MAX} ? UINT32_MAX
                                                                : static_cast<std::uint32_t>(bit);
        plan->steps.push_back(
            Step{VariableType::kBoolean1, offset, plan->Slot(keep.Strip(item.name)), {}});
      }
      // The bitset itself gets no step or slot; only its items yield values.
      continue;
    }
    Step step{v->type, v->offset, plan->Slot(keep.Strip(v->name)), {}};
    if (!Decodable(v->type)) {
      // Formatted once here, so every decode returns the same error instead of building it again.
      step.unsupported = errors::Errorf("cannot decode variable type {}", model::ToString(v->type));
    }
    plan->steps.push_back(std::move(step));
  }
  return plan;
}

// Reads one value; on failure returns the error and leaves `out` alone.
errors::Error ReadValue(const Step& s, const Raw& raw, std::optional<Value>& out) {
  // Comes before the type check, so a short payload reports the offset even for an unsupported
  // type. A 4-byte payload accepts offsets 0 to 31.
  if (std::uint64_t{s.offset} >= std::uint64_t{raw.size()} * 8) return ErrOffsetExceedsPayload;
  if (s.unsupported) return s.unsupported;
  const std::size_t byte = s.offset / 8;
  const unsigned bit = s.offset % 8;
  auto take = [&out](auto result) -> errors::Error {
    if (!result.ok()) return result.error();
    // The reader's exact return type selects the variant alternative, so changing a reader's type
    // changes the kind callers see.
    out.emplace(*result);
    return {};
  };
  switch (s.type) {
    case VariableType::kBoolean1:
      return take(raw.DecodeBool(byte, bit));
    case VariableType::kAntivalent2:
      return take(raw.DecodeAntivalent2(byte, bit));
    case VariableType::kEnum4:
      return take(raw.DecodeEnum4(byte, bit));
    case VariableType::kUnsigned8:
      // From here on the bit remainder is ignored: offset 12 reads the whole of byte 1.
      return take(raw.DecodeUint8(byte));
    case VariableType::kInteger8:
      return take(raw.DecodeInt8(byte));
    case VariableType::kCharacter8: {
      auto v = raw.DecodeUint8(byte);
      if (!v.ok()) return v.error();
      // Widened so that a character code has a different kind from UNSIGNED8.
      out.emplace(static_cast<std::int32_t>(*v));
      return {};
    }
    case VariableType::kUnsigned16:
      return take(raw.DecodeUint16(byte));
    case VariableType::kInteger16:
      return take(raw.DecodeInt16(byte));
    case VariableType::kUnsigned32:
      return take(raw.DecodeUint32(byte));
    case VariableType::kInteger32:
      return take(raw.DecodeInt32(byte));
    case VariableType::kReal32:
      return take(raw.DecodeReal32(byte));
    case VariableType::kTimeDate48:
      return take(raw.DecodeTimeDate48(byte));
    default:
      return errors::Errorf("cannot decode variable type {}", model::ToString(s.type));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Values

const Value* Values::Find(std::string_view name) const {
  if (!plan_) return nullptr;
  auto it = plan_->index.find(name);
  if (it == plan_->index.end()) return nullptr;
  const auto& slot = slots_[it->second];
  // A name can be known to the plan and still have no value, when its read failed.
  return slot ? &*slot : nullptr;
}

void Values::ForEach(const std::function<void(std::string_view, const Value&)>& fn) const {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i]) fn(plan_->names[i], *slots_[i]);
  }
}

std::vector<std::pair<std::string, Value>> Values::Entries() const {
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(count_);
  ForEach([&](std::string_view name, const Value& v) { out.emplace_back(std::string(name), v); });
  return out;
}

// ---------------------------------------------------------------------------
// Decoder

struct Decoder::Impl {
  model::Frames definitions;
  model::Prefixes keep;
  model::NameTable<std::shared_ptr<const FramePlan>> plans;
};

Decoder::Decoder(model::Frames definitions, model::Prefixes keep_frame_prefixes) {
  auto impl = std::make_shared<Impl>();
  impl->definitions = std::move(definitions);
  impl->keep = std::move(keep_frame_prefixes);
  impl->plans.reserve(impl->definitions.size());
  for (const auto& [name, frame] : impl->definitions) {
    impl->plans.emplace(name, MakePlan(frame, impl->keep));
  }
  // From here on the data is reached only through a pointer to const, and copies of the decoder
  // share it.
  impl_ = std::move(impl);
}

const model::Frames& Decoder::Definitions() const { return impl_->definitions; }
const model::Prefixes& Decoder::KeepFramePrefixes() const { return impl_->keep; }

DecodeResult Decoder::Decode(std::string_view frame, std::span<const std::uint8_t> payload) const {
  DecodeResult result;
  auto it = impl_->plans.find(frame);
  if (it == impl_->plans.end()) {
    result.error = ErrFrameNotDefined;
    return result;
  }
  const FramePlan& plan = *it->second;
  Values& values = result.values;
  // Shares ownership, so the names stay valid even if the decoder is destroyed before the values.
  values.plan_ = it->second;
  values.slots_.resize(plan.names.size());
  const Raw raw(payload);
  std::vector<errors::Error> failures;  // in the order they occurred
  for (const Step& step : plan.steps) {
    auto& slot = values.slots_[step.slot];
    // A failed read leaves the slot as it was, so when steps share a name the last successful one
    // wins.
    if (auto err = ReadValue(step, raw, slot)) failures.push_back(std::move(err));
  }
  std::size_t count = 0;
  // Counts filled slots rather than successful reads, because two steps may fill the same slot.
  for (const auto& slot : values.slots_) count += slot.has_value() ? 1 : 0;
  values.count_ = count;
  if (!failures.empty()) {
    std::reverse(failures.begin(), failures.end());
    result.error = errors::Join(failures);
  }
  return result;
}

Decoder NewDecoderWithDefinitions(model::Frames definitions, model::Prefixes keep_frame_prefixes) {
  return Decoder(std::move(definitions), std::move(keep_frame_prefixes));
}

errors::Result<Decoder> NewDecoderWithLoader(std::string_view version,
                                             const DefinitionsLoader& loader,
                                             model::Prefixes keep_frame_prefixes) {
  auto loaded = loader();
  if (!loaded.ok()) return loaded.error();
  std::string wanted = version.empty() ? std::string("4.87") : std::string(version);
  auto it = loaded->find(wanted);
  if (it == loaded->end()) return NoDefinitionsForVersionError(wanted);
  // Moving is fine because the loaded set is local to this call and is dropped on return.
  return Decoder(std::move(it->second), std::move(keep_frame_prefixes));
}

errors::Result<Decoder> NewDecoder(std::string_view version) {
  return NewDecoderWithLoader(
      version, [] { return definitions::Load(); }, model::KeepFrameLocationPrefixes());
}

}  // namespace dpx::ethpd
