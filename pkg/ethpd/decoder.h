// Decoding of process-data frame payloads into named, typed values, using the
// frame definitions of one baseline.
//
//   auto decoder = ethpd::NewDecoder("4.87");
//   if (!decoder.ok()) ...
//   auto [values, err] = decoder->Decode("ETH_A1_BCU_A1_INFO_M", payload);
//   if (const ethpd::Value* v = values.Find("BCU_A1_LIFEWORD")) ...
//
// A decoder is immutable once made: any number of tasks may decode at once.
// Decode reads the payload in place and never keeps it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/errors/result.h"
#include "pkg/ethpd/model/model.h"

namespace dpx::ethpd {

// "internal: out of bounds": a multi-byte value runs past the payload's end.
extern const errors::Error ErrOutOfBounds;
// "provided offset exceeds payload size": a value starts past the payload.
extern const errors::Error ErrOffsetExceedsPayload;
// "frame not defined".
extern const errors::Error ErrFrameNotDefined;
// Recognises every "definitions do not exist for version %s" error.
extern const errors::Error ErrNoDefinitionsForVersion;

// "definitions do not exist for version <version>", recognised by
// errors::Is(err, ErrNoDefinitionsForVersion).
errors::Error NoDefinitionsForVersionError(std::string_view version);

// One decoded value. The kinds by variable type:
//   BOOLEAN1 and every named bit of a bitset   bool
//   ANTIVALENT2 (0..3), ENUM4 (0..15), UNSIGNED8  std::uint8_t
//   INTEGER8                                   std::int8_t
//   CHARACTER8 (character code 0..255), INTEGER32  std::int32_t
//   UNSIGNED16 / INTEGER16                     std::uint16_t / std::int16_t
//   UNSIGNED32                                 std::uint32_t
//   REAL32                                     float
//   TIMEDATE48 (0 .. 2^48-1)                   std::uint64_t
using Value = std::variant<bool, std::uint8_t, std::int8_t, std::uint16_t, std::int16_t,
                           std::uint32_t, std::int32_t, std::uint64_t, float>;

// A frame payload with the readers of each value layout. Bit positions count
// from the most significant bit of a byte (0 = mask 0x80). Every reader
// returns ErrOutOfBounds when the value does not lie within the payload.
class Raw {
 public:
  explicit Raw(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t size() const { return bytes_.size(); }

  errors::Result<bool> DecodeBool(std::size_t byte, unsigned bit) const;
  // The two bits at bit and bit+1; 0 at bit 7.
  errors::Result<std::uint8_t> DecodeAntivalent2(std::size_t byte, unsigned bit) const;
  // The high half of the byte at bit 0, the low half otherwise.
  errors::Result<std::uint8_t> DecodeEnum4(std::size_t byte, unsigned bit) const;
  errors::Result<std::uint8_t> DecodeUint8(std::size_t byte) const;
  errors::Result<std::int8_t> DecodeInt8(std::size_t byte) const;
  // Multi-byte values are big-endian.
  errors::Result<std::uint16_t> DecodeUint16(std::size_t byte) const;
  errors::Result<std::int16_t> DecodeInt16(std::size_t byte) const;
  errors::Result<std::uint32_t> DecodeUint32(std::size_t byte) const;
  errors::Result<std::int32_t> DecodeInt32(std::size_t byte) const;
  errors::Result<float> DecodeReal32(std::size_t byte) const;
  errors::Result<std::uint64_t> DecodeTimeDate48(std::size_t byte) const;

 private:
  std::span<const std::uint8_t> bytes_;
};

namespace internal {
struct FramePlan;
}  // namespace internal

// The values decoded from one payload: value name → value. Names are the
// variable names, or for the bits of a bitset the item names, stripped of
// their location prefix.
class Values {
 public:
  Values() = default;

  // The value under the name, or nullptr.
  const Value* Find(std::string_view name) const;
  bool Contains(std::string_view name) const { return Find(name) != nullptr; }
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

  // Calls fn(name, value) for every value, in the frame's order.
  void ForEach(const std::function<void(std::string_view, const Value&)>& fn) const;
  // The values as (name, value) pairs, in the frame's order.
  std::vector<std::pair<std::string, Value>> Entries() const;

 private:
  friend class Decoder;
  std::shared_ptr<const internal::FramePlan> plan_;
  std::vector<std::optional<Value>> slots_;  // by the plan's name slots
  std::size_t count_ = 0;
};

struct DecodeResult {
  Values values;
  // The failures of the variables that could not be decoded, joined, the
  // newest first; empty when every variable was decoded.
  errors::Error error;
};

class Decoder {
 public:
  Decoder(model::Frames definitions, model::Prefixes keep_frame_prefixes);

  const model::Frames& Definitions() const;
  const model::Prefixes& KeepFramePrefixes() const;

  // Decodes every variable of the named frame that lies within the payload.
  // An unknown frame gives no values and ErrFrameNotDefined. The payload
  // length is not compared with the frame's size.
  DecodeResult Decode(std::string_view frame, std::span<const std::uint8_t> payload) const;
  DecodeResult Decode(std::string_view frame, std::string_view payload) const {
    return Decode(
        frame, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                             payload.size()));
  }

 private:
  struct Impl;
  std::shared_ptr<const Impl> impl_;
};

// Produces the definition set of every baseline, or an error.
using DefinitionsLoader = std::function<errors::Result<model::Definitions>()>;

// A decoder over the built-in definitions and the built-in keep prefixes.
// An empty version means "4.87".
errors::Result<Decoder> NewDecoder(std::string_view version);
// Runs the loader (its failure is returned unchanged) and picks the version
// ("4.87" when empty); an unknown version gives NoDefinitionsForVersionError.
errors::Result<Decoder> NewDecoderWithLoader(std::string_view version,
                                             const DefinitionsLoader& loader,
                                             model::Prefixes keep_frame_prefixes);
Decoder NewDecoderWithDefinitions(model::Frames definitions, model::Prefixes keep_frame_prefixes);

}  // namespace dpx::ethpd
