/*
 * Checks the wipers one at a time and then as the full chain. The single-wiper tests compare whole
 * telegrams, so a stray cleared bit shows up as well as a missed one. The chain tests join several
 * messages, read fields back at each message's byte offset, and finish with telegrams that must be
 * refused with ErrInvalidRange.
 */
#include "internal/jru/wipers.h"

#include <gtest/gtest.h>

#include <vector>

#include "internal/jru/telegram.h"

namespace dpx::jru {
namespace {

using powerbit::ErrInvalidRange;
using powerbit::ExtractFromSlice;

constexpr std::uint32_t kDriver = 0xDEADBEEF;

// Reads a field of the message that starts at byte `offset`. The result is dereferenced unchecked,
// so the range must lie within the telegram.
std::uint64_t Bits(const Telegram& t, std::size_t offset, powerbit::Range r) {
  return *ExtractFromSlice<std::uint64_t>(std::span(t).subspan(offset), r.Start, r.Length);
}

// Drops bytes from the end but leaves the length field alone, so the message then claims more
// bytes than it has.
Telegram Cut(Telegram t, std::size_t n) {
  t.resize(n);
  return t;
}

TEST(SensitiveRange, CountsBytesAndBits) {
  EXPECT_EQ(SensitiveRange({.byte_offset = 3, .bit_offset = 5, .size_in_bits = 7}),
            (powerbit::Range{29, 7}));
}

TEST(STMDriverIDWiper, WipesOnlyTheDriverIDOfTheSTMMessage) {
  struct Case {
    const char* name;
    Telegram message;
    bool wiped;
  };
  Telegram long_one = NewSTMMessage(2, 177, kDriver);
  // The length field still says 55; it is the 56 bytes of data that make the wiper pass this
  // message by.
  long_one.push_back(0xFF);
  Telegram other_id = NewSTMMessage(2, 177, kDriver);
  other_id[0] = 15;
  for (const Case& c : std::vector<Case>{
           {"identifier 14, event 2, packet 177", NewSTMMessage(2, 177, kDriver), true},
           {"packet 176", NewSTMMessage(2, 176, kDriver), false},
           {"event 3", NewSTMMessage(3, 177, kDriver), false},
           {"identifier 15", other_id, false},
           {"56 bytes", long_one, false},
       }) {
    Telegram data = c.message;
    // A message that does not match is no error either, so success is expected in every case.
    EXPECT_FALSE(NewSTMDriverIDWiper(kMessageIDLocation, kSTMMessageConfiguration)->Wipe(data))
        << c.name;
    Telegram want = c.message;
    if (c.wiped) {
      // Bits 339 to 370: the last 5 bits of byte 42, bytes 43 to 45, the
      // first 3 bits of byte 46.
      want[42] &= 0xE0;
      // Together 5 + 24 + 3 = 32 bits, the whole driver ID.
      want[43] = want[44] = want[45] = 0;
      want[46] &= 0x1F;
    }
    EXPECT_EQ(data, want) << c.name;
  }
}

TEST(CombinedWiper, AppliesEachWiperInOrderAndStopsAtTheFirstFailure) {
  Telegram data(4, 0xFF);
  // The second range starts at bit 40, past the 32 bits of data, and fails. Byte 0 is then already
  // cleared, while byte 1 keeps 0xFF because the third wiper is not reached.
  auto w =
      NewCombinedWiper({powerbit::NewJRUDataWiper({{0, 8}}), powerbit::NewJRUDataWiper({{40, 8}}),
                        powerbit::NewJRUDataWiper({{8, 8}})});
  EXPECT_TRUE(errors::Is(w->Wipe(data), ErrInvalidRange));
  EXPECT_EQ(data, (Telegram{0x00, 0xFF, 0xFF, 0xFF}));
}

// The chain on telegrams as they come from the recorder.
TEST(SensitiveDataWiper, WipesConfiguredRangesInEveryMessageAndTheSTMDriverID) {
  // Entry "a" covers bits 24 to 31; entry "b" starts at 4 * 8 + 4 = 36 and covers bits 36 to 41.
  const std::map<std::string, config::SensitiveDataConfig> configured{
      {"a", {.byte_offset = 3, .bit_offset = 0, .size_in_bits = 8}},
      {"b", {.byte_offset = 4, .bit_offset = 4, .size_in_bits = 6}}};
  auto chain = NewSensitiveDataWiper(configured);

  const std::vector<Telegram> messages{NewSTMMessage(2, 177, kDriver), NewMessage(3, 20, 0xFF),
                                       NewSTMMessage(2, 176, kDriver)};
  Telegram data = Concatenate(messages);
  ASSERT_FALSE(chain->Wipe(data));

  std::size_t offset = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(Bits(data, offset, {24, 8}), 0u) << "message " << i;
    EXPECT_EQ(Bits(data, offset, {36, 6}), 0u) << "message " << i;
    offset += messages[i].size();
  }
  EXPECT_EQ(Bits(data, 0, kSTMMessageConfiguration.DriverID), 0u);
  // The third message starts at 55 + 20 = 75. Its packet is 176, so its driver ID must survive.
  EXPECT_EQ(Bits(data, 75, kSTMMessageConfiguration.DriverID), kDriver);
  // The lengths are still there: the shore reads the telegram the same way.
  EXPECT_EQ(Bits(data, 0, kMessageLengthLocation), 55u);
  EXPECT_EQ(Bits(data, 55, kMessageLengthLocation), 20u);
}

TEST(SensitiveDataWiper, FailingTelegrams) {
  struct Case {
    const char* name;
    std::map<std::string, config::SensitiveDataConfig> configured;
    Telegram data;
  };
  // Bits 200 to 207: inside a 55-byte message (440 bits), but past the end of a 20-byte one (160
  // bits).
  const config::SensitiveDataConfig in_byte_25{
      .byte_offset = 25, .bit_offset = 0, .size_in_bits = 8};
  Telegram zero_length = NewMessage(3, 20, 0xFF);
  zero_length[1] = 0;
  // The top 3 bits of byte 2 are the low end of the length; the other 5 belong to no header field
  // and are kept.
  zero_length[2] &= 0x1F;
  for (const Case& c : std::vector<Case>{
           {"range beyond the end of the second message",
            {{"x", in_byte_25}},
            Concatenate(std::vector{NewSTMMessage(2, 177, kDriver), NewMessage(3, 20, 0xFF)})},
           {"length beyond the telegram", {}, Cut(NewMessage(3, 30, 0xFF), 25)},
           {"length 0 without ranges", {}, zero_length},
           {"length 0 with a range of size 0",
            {{"x", {.byte_offset = 1, .bit_offset = 0, .size_in_bits = 0}}},
            zero_length},
           {"length 0 with a range", {{"x", in_byte_25}}, zero_length},
           {"two bytes left for a three-byte header",
            {},
            Concatenate(std::vector{NewMessage(3, 20, 0xFF), Telegram{3, 0}})},
       }) {
    Telegram data = c.data;
    EXPECT_TRUE(errors::Is(NewSensitiveDataWiper(c.configured)->Wipe(data), ErrInvalidRange))
        << c.name;
  }
}

}  // namespace
}  // namespace dpx::jru
