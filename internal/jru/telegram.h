// The layout of JRU messages as far as forwarding needs it: composing
// messages and telegrams (for the simulated train and for tests).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace dpx::jru {

using Telegram = std::vector<std::uint8_t>;

// A message of `length` bytes filled with `fill`, with the identifier in its
// first byte and the length in bits 8 to 18. A length below 3 (shorter than
// the header) gives a malformed 3-byte message that carries that length.
Telegram NewMessage(std::uint8_t id, std::size_t length, std::uint8_t fill);

// A 55-byte STM message (identifier 14) with the event, packet and driver ID
// in place; every other bit set.
Telegram NewSTMMessage(std::uint8_t event, std::uint8_t packet, std::uint32_t driver_id);

// The messages one after another.
Telegram Concatenate(std::span<const Telegram> messages);

}  // namespace dpx::jru
