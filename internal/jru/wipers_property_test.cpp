// The wiper chain against a plain bit-by-bit model of what it must do, over
// random telegrams and random configured ranges: every configured bit and
// every STM driver-ID bit is clear afterwards, every other bit is as it was,
// and a telegram the model finds malformed is refused.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "internal/jru/telegram.h"
#include "internal/jru/wipers.h"

namespace dpx::jru {
namespace {

bool Bit(const Telegram& t, std::size_t byte, std::uint64_t bit) {
  return (t[byte + bit / 8] >> (7 - bit % 8)) & 1u;
}
void Clear(Telegram& t, std::size_t byte, std::uint64_t bit) {
  t[byte + bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
}
std::uint64_t Read(const Telegram& t, std::size_t byte, powerbit::Range r) {
  std::uint64_t v = 0;
  for (std::uint64_t i = 0; i < r.Length; ++i) v = (v << 1) | Bit(t, byte, r.Start + i);
  return v;
}

// The wiped telegram, or nothing when it must be refused.
std::optional<Telegram> Model(Telegram t, const std::vector<powerbit::Range>& ranges) {
  const Telegram received = t;
  std::size_t offset = 0;
  while (offset < t.size()) {
    if (t.size() - offset < 3) return std::nullopt;
    const std::uint64_t length = Read(t, offset, kMessageLengthLocation);
    if (length == 0 || length > t.size() - offset) return std::nullopt;
    // Recognised on the message as received.
    if (length == kSTMMessageLength && Read(received, offset, kMessageIDLocation) == 14 &&
        Read(received, offset, kSTMMessageConfiguration.Event) == 2 &&
        Read(received, offset, kSTMMessageConfiguration.PacketID) == 177) {
      const auto id = kSTMMessageConfiguration.DriverID;
      for (std::uint64_t b = id.Start; b < id.Start + id.Length; ++b) Clear(t, offset, b);
    }
    for (const auto& r : ranges) {
      if (r.Length == 0) continue;
      if (r.Start + r.Length > 8 * length) return std::nullopt;
      for (std::uint64_t b = r.Start; b < r.Start + r.Length; ++b) Clear(t, offset, b);
    }
    offset += length;
  }
  return t;
}

struct Generator {
  std::mt19937_64 rng;
  std::uint64_t Below(std::uint64_t n) { return rng() % n; }
  bool OneIn(std::uint64_t n) { return Below(n) == 0; }

  Telegram Message() {
    switch (Below(4)) {
      case 0:
        return NewSTMMessage(2, 177, static_cast<std::uint32_t>(rng()));
      case 1:  // one field away from the STM message
        return NewSTMMessage(static_cast<std::uint8_t>(Below(4)),
                             static_cast<std::uint8_t>(176 + Below(3)),
                             static_cast<std::uint32_t>(rng()));
      default: {
        Telegram m = NewMessage(static_cast<std::uint8_t>(Below(256)), 3 + Below(120), 0);
        for (std::size_t i = 3; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(rng());
        return m;
      }
    }
  }

  Telegram TelegramOf(std::size_t messages) {
    std::vector<Telegram> parts;
    for (std::size_t i = 0; i < messages; ++i) parts.push_back(Message());
    Telegram t = Concatenate(parts);
    // Now and then a malformed telegram: a length field changed or a cut.
    if (!t.empty() && OneIn(8)) {
      const std::size_t at = Below(parts.size());
      std::size_t offset = 0;
      for (std::size_t i = 0; i < at; ++i) offset += parts[i].size();
      t[offset + 1] = static_cast<std::uint8_t>(Below(3) == 0 ? 0 : rng());
      t[offset + 2] &= static_cast<std::uint8_t>(OneIn(2) ? 0x1F : 0xFF);
    }
    if (!t.empty() && OneIn(10)) t.resize(Below(t.size()));
    return t;
  }

  std::map<std::string, config::SensitiveDataConfig> Ranges() {
    std::map<std::string, config::SensitiveDataConfig> out;
    const std::size_t n = Below(5);
    for (std::size_t i = 0; i < n; ++i) {
      out["r" + std::to_string(i)] = {.byte_offset = static_cast<std::uint32_t>(Below(40)),
                                      .bit_offset = static_cast<std::uint32_t>(Below(8)),
                                      .size_in_bits = static_cast<std::uint32_t>(Below(48))};
    }
    return out;
  }
};

TEST(SensitiveDataWiperProperty, MatchesTheBitModelOnRandomTelegrams) {
  Generator g{std::mt19937_64(20261214)};
  int refused = 0, wiped = 0;
  for (int round = 0; round < 20000; ++round) {
    const auto configured = g.Ranges();
    std::vector<powerbit::Range> ranges;
    for (const auto& [name, c] : configured) ranges.push_back(SensitiveRange(c));
    const Telegram received = g.TelegramOf(g.Below(7));
    const std::optional<Telegram> want = Model(received, ranges);

    Telegram data = received;
    errors::Error err = NewSensitiveDataWiper(configured)->Wipe(data);
    if (!want) {
      ++refused;
      ASSERT_TRUE(errors::Is(err, powerbit::ErrInvalidRange))
          << "round " << round << ": a malformed telegram was let through";
      continue;
    }
    ++wiped;
    ASSERT_FALSE(err) << "round " << round << ": " << err.Message();
    ASSERT_EQ(data, *want) << "round " << round;
  }
  // Both outcomes were exercised often enough to mean something.
  EXPECT_GT(refused, 1000);
  EXPECT_GT(wiped, 5000);
}

// A configured range over the STM message's identifier, event or packet
// must not hide it from the driver-ID wiper.
TEST(SensitiveDataWiperProperty, RangesOverTheSTMHeaderStillLetTheDriverIDBeWiped) {
  for (auto [name, range] : std::vector<std::pair<const char*, config::SensitiveDataConfig>>{
           {"identifier", {.byte_offset = 0, .bit_offset = 0, .size_in_bits = 8}},
           {"event", {.byte_offset = 39, .bit_offset = 4, .size_in_bits = 2}},
           {"packet", {.byte_offset = 39, .bit_offset = 6, .size_in_bits = 8}}}) {
    Telegram data = NewSTMMessage(2, 177, 0xFFFFFFFF);
    ASSERT_FALSE(NewSensitiveDataWiper({{name, range}})->Wipe(data)) << name;
    EXPECT_EQ(Read(data, 0, kSTMMessageConfiguration.DriverID), 0u) << name;
  }
}

}  // namespace
}  // namespace dpx::jru
