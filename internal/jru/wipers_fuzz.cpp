// Fuzzes the chain that wipes JRU telegrams before they leave the train:
// random configured ranges over random telegrams, and telegrams made of
// well-formed messages (STM driver-ID messages among them) with random bytes.
//
// The chain is compared with a model written here bit by bit:
// - whenever the model finds a message that cannot be wiped completely (a
//   length that is 0, unreadable or runs past the telegram, or a configured
//   range that runs past its message), the chain must fail, since a failing
//   telegram is never sent;
// - whenever the chain succeeds, the telegram must be exactly the model's
//   result: every configured bit of every message and the driver ID of every
//   STM message cleared, no other bit changed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "internal/config/service_config.h"
#include "internal/jru/telegram.h"
#include "internal/jru/wipers.h"
#include "tests/fuzz/property.h"

namespace jru = dpx::jru;

namespace {

using dpx::fuzz::Check;

// Bit `i` of `data`, bit 0 being the most significant bit of byte 0.
bool Bit(const std::vector<std::uint8_t>& data, std::size_t at, std::uint64_t i) {
  return (data[at + i / 8] >> (7 - i % 8)) & 1u;
}
void Clear(std::vector<std::uint8_t>& data, std::size_t at, std::uint64_t i) {
  data[at + i / 8] &= static_cast<std::uint8_t>(~(1u << (7 - i % 8)));
}
std::uint64_t Field(const std::vector<std::uint8_t>& data, std::size_t at, std::uint64_t start,
                    std::uint64_t length) {
  std::uint64_t v = 0;
  for (std::uint64_t i = start; i < start + length; ++i) v = v << 1 | Bit(data, at, i);
  return v;
}

struct Model {
  bool wipeable = true;
  std::vector<std::uint8_t> wiped;
};

// The telegram as the chain must leave it, or that it cannot be wiped.
Model Expect(const std::vector<std::uint8_t>& telegram,
             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges) {
  Model m{true, telegram};
  std::size_t at = 0;
  while (at != telegram.size()) {
    const std::size_t rest = telegram.size() - at;
    if (rest < 3) return {false, {}};  // the length field (bits 8 to 18) is not there
    const std::uint64_t length = Field(telegram, at, 8, 11);
    if (length == 0 || length > rest) return {false, {}};
    const bool stm = length == jru::kSTMMessageLength && Field(telegram, at, 0, 8) == 14 &&
                     Field(telegram, at, 316, 2) == 2 && Field(telegram, at, 318, 8) == 177;
    if (stm) {
      for (std::uint64_t i = 339; i < 339 + 32; ++i) Clear(m.wiped, at, i);
    }
    for (const auto& [start, bits] : ranges) {
      if (start + bits > length * 8) return {false, {}};
      for (std::uint64_t i = start; i < start + bits; ++i) Clear(m.wiped, at, i);
    }
    at += length;
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::map<std::string, dpx::config::SensitiveDataConfig> sensitive;
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
    dpx::config::SensitiveDataConfig c;
    c.byte_offset = in.ConsumeIntegralInRange<std::uint32_t>(0, 80);
    c.bit_offset = in.ConsumeIntegralInRange<std::uint32_t>(0, 15);
    c.size_in_bits = in.ConsumeIntegralInRange<std::uint32_t>(1, 80);
    sensitive["r" + std::to_string(sensitive.size())] = c;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const auto& [name, c] : sensitive) {
    ranges.emplace_back(std::uint64_t{c.byte_offset} * 8 + c.bit_offset, c.size_in_bits);
  }

  std::vector<std::uint8_t> telegram;
  if (in.ConsumeBool()) {
    telegram = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 400));
  } else {
    std::vector<jru::Telegram> messages;
    for (int n = in.ConsumeIntegralInRange<int>(1, 5); n > 0; --n) {
      if (in.ConsumeIntegralInRange<int>(0, 2) == 0) {
        // STM messages, mostly the one that carries a driver ID.
        const bool exact = in.ConsumeBool();
        messages.push_back(jru::NewSTMMessage(exact ? 2 : in.ConsumeIntegral<std::uint8_t>(),
                                              exact ? 177 : in.ConsumeIntegral<std::uint8_t>(),
                                              in.ConsumeIntegral<std::uint32_t>()));
      } else {
        messages.push_back(jru::NewMessage(in.ConsumeIntegral<std::uint8_t>(),
                                           in.ConsumeIntegralInRange<std::size_t>(0, 120),
                                           in.ConsumeIntegral<std::uint8_t>()));
      }
      // Random bytes over the message, now and then its header too.
      jru::Telegram& m = messages.back();
      for (int k = in.ConsumeIntegralInRange<int>(0, 3); k > 0 && !m.empty(); --k) {
        m[in.ConsumeIntegralInRange<std::size_t>(0, m.size() - 1)] =
            in.ConsumeIntegral<std::uint8_t>();
      }
    }
    telegram = jru::Concatenate(messages);
  }

  const Model model = Expect(telegram, ranges);
  std::vector<std::uint8_t> wiped = telegram;
  auto err = jru::NewSensitiveDataWiper(sensitive)->Wipe(wiped);
  if (!model.wipeable) {
    Check(static_cast<bool>(err), "a telegram that cannot be wiped completely fails the chain");
  }
  if (!err) {
    Check(model.wipeable && wiped == model.wiped,
          "a wiped telegram has every configured and driver-ID bit cleared and no other changed");
  }
  return 0;
}
