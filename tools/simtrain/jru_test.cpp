/*
 * Checks the simulated telegram against the service's own field locations and wiper, and checks
 * the parsing of JRU sources. The telegram test wipes a copy and compares it with the original,
 * both by reading bits directly and through STMDriverIDs.
 */
#include "tools/simtrain/jru.h"

#include <gtest/gtest.h>

#include "internal/jru/wipers.h"

namespace dpx::simtrain {
namespace {

TEST(MakeJRUTelegram, HoldsMessagesTheServiceWipesIncludingTheDriverID) {
  const std::uint32_t driver = DriverNumber("DRV-0042-ZTR");
  const jru::Telegram t = MakeJRUTelegram(3, driver);
  ASSERT_EQ(t.size(), 20u + 55 + 55 + 96);
  auto read = [&](std::size_t offset, powerbit::Range r) {
    return *powerbit::ExtractFromSlice<std::uint64_t>(std::span(t).subspan(offset), r.Start,
                                                      r.Length);
  };
  // The second message is the STM message with the driver's ID.
  EXPECT_EQ(read(20, jru::kMessageIDLocation), 14u);
  EXPECT_EQ(read(20, jru::kMessageLengthLocation), 55u);
  EXPECT_EQ(read(20, jru::kSTMMessageConfiguration.Event), 2u);
  EXPECT_EQ(read(20, jru::kSTMMessageConfiguration.PacketID), 177u);
  EXPECT_EQ(read(20, jru::kSTMMessageConfiguration.DriverID), driver);

  jru::Telegram wiped = t;
  ASSERT_FALSE(jru::NewSensitiveDataWiper({})->Wipe(wiped));
  EXPECT_EQ(read(20, jru::kSTMMessageConfiguration.DriverID), driver);
  // Bit 339 is counted from the start of the STM message, which follows the 20-byte first message.
  EXPECT_EQ(*powerbit::ExtractFromSlice<std::uint64_t>(std::span(wiped).subspan(20), 339, 32), 0u);
  EXPECT_EQ(STMDriverIDs(t), std::vector<std::uint32_t>{driver});
  // The wiped message is still recognised as STM packet 177, so it yields an ID of 0 and not an
  // empty list.
  EXPECT_EQ(STMDriverIDs(wiped), std::vector<std::uint32_t>{0});
  // 30 bytes hold the first message and 10 bytes of the second, whose length of 55 no longer fits.
  EXPECT_TRUE(STMDriverIDs(std::span(t).first(30)).empty());
  // The STM message of packet 176 keeps its bits.
  EXPECT_EQ(*powerbit::ExtractFromSlice<std::uint64_t>(std::span(wiped).subspan(75), 339, 32),
            driver);
}

TEST(ParseJRUSource, NameEqualsAddress) {
  auto s = ParseJRUSource("JRU_CAB1=239.192.20.1:20001");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->name, "JRU_CAB1");
  EXPECT_EQ(s->address, "239.192.20.1:20001");
  // In turn: no name, an empty name, and an address without a port.
  for (const char* bad : {"239.192.20.1:20001", "=239.192.20.1:20001", "A=239.192.20.1"}) {
    EXPECT_FALSE(ParseJRUSource(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace dpx::simtrain
