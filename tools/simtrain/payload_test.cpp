/*
 * Checks the payload maker bit by bit: first the big-endian bit writer on its own, then whole
 * payloads built from small hand-made frames. Offsets and frame sizes are in bits, while the
 * assertions index bytes, so bit 704 shows up as byte 88. The tests share no state: each builds
 * its frame and train state, calls MakePayload and decodes the bytes it needs.
 */
#include "tools/simtrain/payload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

namespace dpx::simtrain {
namespace {

using ethpd::model::Frame;
using ethpd::model::Variable;
using ethpd::model::VariableType;

ethpd::model::VariablePtr Var(std::string name, std::uint32_t offset, VariableType type,
                              ethpd::model::Metadata meta = {}) {
  auto v = std::make_shared<Variable>();
  v->name = std::move(name);
  v->offset = offset;
  v->type = type;
  v->metadata = std::move(meta);
  return v;
}

// `bits` becomes the payload length: 1024 bits give 128 bytes. Nothing below asserts on the
// address or the period.
Frame MakeFrame(std::string name, std::uint32_t bits, ethpd::model::VariableSlice vars) {
  Frame f;
  f.name = std::move(name);
  f.address = "239.34.0.1:12001";
  f.period = std::chrono::milliseconds(64);
  f.size = bits;
  f.variables = std::move(vars);
  return f;
}

TEST(WriteBits, MostSignificantBitFirstBigEndian) {
  struct Case {
    std::uint32_t offset;
    int bits;
    std::uint64_t value;
    std::vector<std::uint8_t> want;
  };
  // With offset 4 and 12 bits, 0xABC fills the low half of byte 0 with A and byte 1 with BC.
  const Case cases[] = {
      {0, 1, 1, {0x80, 0x00, 0x00}},       {7, 1, 1, {0x01, 0x00, 0x00}},
      {4, 4, 0xA, {0x0A, 0x00, 0x00}},     {6, 2, 0b10, {0x02, 0x00, 0x00}},
      {8, 16, 0x1234, {0x00, 0x12, 0x34}}, {4, 12, 0xABC, {0x0A, 0xBC, 0x00}},
      {20, 8, 0xFF, {0x00, 0x00, 0x0F}},  // would run past the end: nothing written
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> payload(3);
    WriteBits(payload, c.offset, c.bits, c.value);
    // The last case asks for bits 20 to 27 of a 24-bit payload. It must leave three zero bytes, so
    // not even the four bits that would fit are written.
    EXPECT_EQ(payload, c.bits == 8 && c.offset == 20 ? std::vector<std::uint8_t>(3) : c.want)
        << c.offset << "/" << c.bits;
  }
}

TEST(MakePayload, StatusFrameCarriesTheBaselineVersion) {
  // Variables are declared on bytes 88 and 89 (704 / 8 and 712 / 8), so this also shows that the
  // version wins over their generated values.
  auto frame = MakeFrame("ETH_A2_PLC_OBITP_STS_M", 1024,
                         {Var("OBITP_MAJOR", 704, VariableType::kUnsigned8),
                          Var("OBITP_MINOR", 712, VariableType::kUnsigned8),
                          Var("PLC_LIFEWORD", 0, VariableType::kUnsigned16)});
  TrainState state;
  state.major = 4;
  state.minor = 92;
  for (std::uint64_t cycle : {0, 1, 5000}) {
    auto p = MakePayload(frame, cycle, cycle / 10, state);
    ASSERT_EQ(p.size(), 128U);
    EXPECT_EQ(p[88], 4);
    EXPECT_EQ(p[89], 92);
    // Big-endian: cycle 5000 is 0x1388, so byte 0 holds 0x13 and byte 1 holds 0x88.
    EXPECT_EQ((p[0] << 8) | p[1], cycle & 0xFFFF) << "the life word counts cycles";
  }
}

TEST(MakePayload, ApsFrameCarriesTheTrainMode) {
  auto frame = MakeFrame("ETH_A2_PLC_APS_STS_M", 128, {});
  TrainState state;
  // Captures `state` by reference, so the mode set further down reaches the last call.
  auto at = [&](std::uint64_t seconds) {
    auto p = MakePayload(frame, 0, seconds, state);
    return static_cast<std::uint16_t>((p[12] << 8) | p[13]);
  };
  EXPECT_EQ(at(0), 0x4000);    // STANDBY
  EXPECT_EQ(at(60), 0x2000);   // READY
  EXPECT_EQ(at(120), 0x8000);  // OPERATED
  EXPECT_EQ(at(180), 0x8100);  // OPERATED, COUPLING
  state.train_mode = 0xC100;
  EXPECT_EQ(at(0), 0xC100);
}

TEST(MakePayload, ErtmsFrameCarriesTheDriverId) {
  auto frame = MakeFrame("ETH_A1_ERTMS_INFO_M", 1024,
                         {Var("ERTMS_DRIVER_ID_1", 384, VariableType::kCharacter8)});
  TrainState state;
  state.driver_id = "DRIVER-7";
  auto p = MakePayload(frame, 3, 0, state);
  ASSERT_EQ(p.size(), 128U);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.data() + 48), 8), "DRIVER-7");
  // The id has 8 characters; the rest of its 16-byte field must be zero.
  for (int i = 56; i < 64; ++i) EXPECT_EQ(p[i], 0) << i;
}

TEST(MakePayload, AnalogueValuesStayInTheirRangeAndChange) {
  auto frame = MakeFrame("ETH_A1_APS_INFO_M", 128,
                         {Var("APS_A1_AC_OUT_P", 0, VariableType::kUnsigned16,
                              {{"min_value", std::int64_t{10}}, {"max_value", std::int64_t{90}}}),
                          Var("APS_A1_TEMP", 16, VariableType::kInteger8),
                          Var("APS_A1_ON", 24, VariableType::kBoolean1)});
  TrainState state;
  std::set<int> powers;
  bool saw_on = false, saw_off = false;
  for (std::uint64_t cycle = 0; cycle < 2000; cycle += 7) {
    auto p = MakePayload(frame, cycle, 0, state);
    const int power = (p[0] << 8) | p[1];
    EXPECT_GE(power, 10);
    EXPECT_LE(power, 90);
    powers.insert(power);
    const auto temp = static_cast<std::int8_t>(p[2]);
    // No limits are given for this variable, so a quarter of the signed 8-bit range applies: -128
    // / 4 = -32.
    EXPECT_GE(temp, -32);
    EXPECT_LE(temp, 32);
    (p[3] & 0x80 ? saw_on : saw_off) = true;
  }
  EXPECT_GT(powers.size(), 20U);
  EXPECT_TRUE(saw_on && saw_off);
}

TEST(MakePayload, IsAPureFunctionOfFrameAndCycle) {
  auto frame = MakeFrame("ETH_X", 256,
                         {Var("A", 0, VariableType::kReal32), Var("B", 32, VariableType::kEnum4),
                          Var("C", 40, VariableType::kTimeDate48)});
  TrainState state;
  EXPECT_EQ(MakePayload(frame, 42, 7, state), MakePayload(frame, 42, 7, state));
}

}  // namespace
}  // namespace dpx::simtrain
