/*
 * Composes JRU messages bit by bit: a message is allocated with its fill byte, then Put lays the
 * header and field values over it. Bit 0 is the top bit of byte 0, and Put does no bounds check,
 * so the vector must already cover the range.
 */
#include "internal/jru/telegram.h"

#include "internal/jru/wipers.h"

namespace dpx::jru {
namespace {

// Writes the low `r.Length` bits of `v` into the range, big-endian.
void Put(std::span<std::uint8_t> data, powerbit::Range r, std::uint64_t v) {
  for (std::uint64_t i = 0; i < r.Length; ++i) {
    const std::uint64_t bit = r.Start + i;
    const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((v >> (r.Length - 1 - i)) & 1u) {
      data[bit / 8] |= mask;
    } else {
      data[bit / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

}  // namespace

Telegram NewMessage(std::uint8_t id, std::size_t length, std::uint8_t fill) {
  Telegram m(length < 3 ? 3 : length, fill);
  Put(m, kMessageIDLocation, id);
  // Only the low 11 bits are kept; 20 gives 0x02 in byte 1 and 100 in the top bits of byte 2.
  Put(m, kMessageLengthLocation, length);
  return m;
}

Telegram NewSTMMessage(std::uint8_t event, std::uint8_t packet, std::uint32_t driver_id) {
  Telegram m = NewMessage(kSTMMessageID, kSTMMessageLength, 0xFF);
  Put(m, kSTMMessageConfiguration.Event, event);
  Put(m, kSTMMessageConfiguration.PacketID, packet);
  Put(m, kSTMMessageConfiguration.DriverID, driver_id);
  return m;
}

Telegram Concatenate(std::span<const Telegram> messages) {
  Telegram out;
  for (const auto& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

}  // namespace dpx::jru
