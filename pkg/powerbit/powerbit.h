// powerbit: reading and clearing bit ranges of byte sequences, and the
// wipers that clear configured ranges of juridical-recorder (JRU) messages.
//
// Bit n of a byte sequence lies in byte n / 8; within a byte position 0 is
// the most significant bit (mask 0x80). A number read from a range spanning
// several bytes is big-endian: the first bit of the range is its most
// significant bit.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/errors/result.h"

namespace dpx::powerbit {

extern const errors::Error ErrInvalidRange;        // "powerbit: invalid range"
extern const errors::Error ErrDataLengthOverflow;  // "powerbit: data length overflow"

// A bit range: the first bit and the number of bits.
struct Range {
  std::uint64_t Start = 0;
  std::uint64_t Length = 0;

  friend bool operator==(const Range&, const Range&) = default;
};

// The mask of positions s to s + l - 1 of one byte.
errors::Result<std::uint8_t> BuildMask(std::uint8_t s, std::uint8_t l);

// The number held in positions s to s + l - 1 of byte d. T is one of the
// widths in use: std::int64_t, std::uint64_t or std::uint16_t.
template <typename T>
errors::Result<T> Extract(std::uint8_t d, std::uint8_t s, std::uint8_t l) {
  static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                std::is_same_v<T, std::uint16_t>);
  auto mask = BuildMask(s, l);
  if (!mask) return mask.error();
  return static_cast<T>((d & *mask) >> (8 - s - l));
}

// Byte d with positions s to s + l - 1 cleared. A zero byte is returned as
// it is, without checking the range.
errors::Result<std::uint8_t> WipeBits(std::uint8_t d, std::uint8_t s, std::uint8_t l);

// The largest byte sequence whose bit count still fits 64 bits.
inline constexpr std::uint64_t kMaxDataLength = (std::uint64_t{1} << 61) - 1;

// Calls op(byte index, start bit in byte, length in byte) for every byte that
// the range touches, first to last; the first error of op ends the walk and
// is returned. A range of length 0 touches nothing (wherever it starts); a
// range reaching beyond the data fails with ErrInvalidRange before op runs.
template <typename Op>
errors::Error WalkSlice(std::size_t data_length, std::uint64_t start, std::uint64_t length,
                        Op&& op) {
  if (length == 0) return {};
  if (data_length > kMaxDataLength) return ErrDataLengthOverflow;
  const std::uint64_t bits = std::uint64_t{data_length} * 8;
  // start + length may wrap around: compare without adding.
  if (length > bits || start > bits - length) return ErrInvalidRange;
  const std::uint64_t first = start / 8;
  const std::uint64_t last = (start + length - 1) / 8;
  const auto head = static_cast<std::uint8_t>(start % 8);
  if (first == last) return op(first, head, static_cast<std::uint8_t>(length));
  if (auto err = op(first, head, static_cast<std::uint8_t>(8 - head))) return err;
  for (std::uint64_t i = first + 1; i < last; ++i) {
    if (auto err = op(i, std::uint8_t{0}, std::uint8_t{8})) return err;
  }
  const auto tail = static_cast<std::uint8_t>((start + length) % 8);
  return op(last, std::uint8_t{0}, static_cast<std::uint8_t>(tail == 0 ? 8 : tail));
}

template <typename Op>
errors::Error WalkSlice(std::span<const std::uint8_t> data, std::uint64_t start,
                        std::uint64_t length, Op&& op) {
  return WalkSlice(data.size(), start, length, std::forward<Op>(op));
}

// The number held in the range; bits beyond the width of T are lost.
template <typename T>
errors::Result<T> ExtractFromSlice(std::span<const std::uint8_t> data, std::uint64_t start,
                                   std::uint64_t length) {
  static_assert(std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                std::is_same_v<T, std::uint16_t>);
  std::uint64_t result = 0;
  auto err = WalkSlice(data, start, length,
                       [&](std::uint64_t i, std::uint8_t s, std::uint8_t l) -> errors::Error {
                         auto piece = Extract<std::uint64_t>(data[i], s, l);
                         if (!piece) return piece.error();
                         result = (result << l) + *piece;
                         return {};
                       });
  if (err) return err;
  return static_cast<T>(result);
}

// Clears the range in place.
errors::Error WipeBitsInSlice(std::span<std::uint8_t> data, std::uint64_t start,
                              std::uint64_t length);

// Clears bits of a byte sequence in place.
class Wiper {
 public:
  virtual ~Wiper() = default;
  virtual errors::Error Wipe(std::span<std::uint8_t> data) const = 0;
};

// Clears every range, in list order; the first failure ends the wipe (the
// ranges before it stay cleared).
class JRUDataWiper final : public Wiper {
 public:
  explicit JRUDataWiper(std::vector<Range> ranges) : ranges_(std::move(ranges)) {}
  errors::Error Wipe(std::span<std::uint8_t> data) const override;

 private:
  std::vector<Range> ranges_;
};

// The data is a concatenation of messages that each hold their own length in
// bytes at `length_location` (relative to the message's start); the inner
// wiper clears each message on its own. The wipe succeeds only when the
// messages cover the data exactly, so that no byte escapes the inner wiper.
class JRUConcatenatedDataWiper final : public Wiper {
 public:
  JRUConcatenatedDataWiper(Range length_location, std::shared_ptr<const Wiper> wiper)
      : length_location_(length_location), wiper_(std::move(wiper)) {}
  errors::Error Wipe(std::span<std::uint8_t> data) const override;

 private:
  Range length_location_;
  std::shared_ptr<const Wiper> wiper_;
};

std::shared_ptr<JRUDataWiper> NewJRUDataWiper(std::vector<Range> ranges);
std::shared_ptr<JRUConcatenatedDataWiper> NewJRUConcatenatedDataWiper(
    Range length_location, std::shared_ptr<const Wiper> wiper);

}  // namespace dpx::powerbit
