/*
 * Clears bit ranges in place, first within a byte, then across a slice, then message by message.
 * WipeBits turns positions into a mask through BuildMask, and WipeBitsInSlice lets WalkSlice cut a
 * longer range into such pieces. JRUDataWiper applies this to its list of ranges, while
 * JRUConcatenatedDataWiper reads each message's length and hands that stretch to an inner wiper.
 * Errors from the lower steps pass up unchanged, and bytes cleared before a failure stay cleared.
 */
#include "pkg/powerbit/powerbit.h"

#include <fmt/format.h>

namespace dpx::powerbit {

const errors::Error ErrInvalidRange = errors::New("powerbit: invalid range");
const errors::Error ErrDataLengthOverflow = errors::New("powerbit: data length overflow");

errors::Result<std::uint8_t> BuildMask(std::uint8_t s, std::uint8_t l) {
  // The sum is computed as int, so it cannot wrap at 256; passing this check also keeps the shift
  // count below from going negative.
  if (s + l > 8) return ErrInvalidRange;
  if (s == 0 && l == 8) return std::uint8_t{0xFF};
  // The first term drops the positions before the range, the second those after it. For s = 3, l =
  // 2: 0x1F & 0x7F8 = 0x18.
  const unsigned mask = (0xFFu >> s) & (0xFFu << (8 - l - s));
  return static_cast<std::uint8_t>(mask & 0xFFu);
}

errors::Result<std::uint8_t> WipeBits(std::uint8_t d, std::uint8_t s, std::uint8_t l) {
  if (d == 0) return d;
  auto mask = BuildMask(s, l);
  if (!mask) return mask.error();
  return static_cast<std::uint8_t>(d & ~*mask);
}

errors::Error WipeBitsInSlice(std::span<std::uint8_t> data, std::uint64_t start,
                              std::uint64_t length) {
  return WalkSlice(data.size(), start, length,
                   [data](std::uint64_t i, std::uint8_t s, std::uint8_t l) -> errors::Error {
                     auto wiped = WipeBits(data[i], s, l);
                     if (!wiped) return wiped.error();
                     data[i] = *wiped;
                     return {};
                   });
}

errors::Error JRUDataWiper::Wipe(std::span<std::uint8_t> data) const {
  for (const Range& r : ranges_) {
    if (auto err = WipeBitsInSlice(data, r.Start, r.Length)) return err;
  }
  return {};
}

errors::Error JRUConcatenatedDataWiper::Wipe(std::span<std::uint8_t> data) const {
  std::size_t offset = 0;
  while (offset != data.size()) {
    auto rest = data.subspan(offset);
    // Read the length before the inner wiper runs, since that may clear the length field itself.
    auto length =
        ExtractFromSlice<std::uint64_t>(rest, length_location_.Start, length_location_.Length);
    if (!length) return length.error();
    // A message of length 0 would leave the walk where it is, for ever.
    if (*length == 0) {
      return errors::Compose(
          fmt::format("{}: message of length 0 at offset {}", ErrInvalidRange.Message(), offset),
          {ErrInvalidRange});
    }
    // Keeps rest.first within its bounds and offset from stepping past data.size(), which the !=
    // in the loop condition relies on.
    if (*length > rest.size()) {
      return errors::Compose(fmt::format("{}: end {} exceeds data length {}",
                                         ErrInvalidRange.Message(), offset + *length, data.size()),
                             {ErrInvalidRange});
    }
    if (auto err = wiper_->Wipe(rest.first(*length))) return err;
    offset += *length;
  }
  return {};
}

std::shared_ptr<JRUDataWiper> NewJRUDataWiper(std::vector<Range> ranges) {
  return std::make_shared<JRUDataWiper>(std::move(ranges));
}

std::shared_ptr<JRUConcatenatedDataWiper> NewJRUConcatenatedDataWiper(
    Range length_location, std::shared_ptr<const Wiper> wiper) {
  return std::make_shared<JRUConcatenatedDataWiper>(length_location, std::move(wiper));
}

}  // namespace dpx::powerbit
