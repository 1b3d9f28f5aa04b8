// A small frame with one variable of every type, a payload with known values
// and an enumeration file that uses every field type these variables fit;
// shared by the retriever's tests and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/store/store.h"
#include "pkg/dpx_amqp/enumeration_files/enumeration_files.h"
#include "pkg/ethpd/decoder.h"

namespace dpx::measurements::fixture {

namespace ef = dpx_amqp::enumeration_files;
using T = ethpd::model::VariableType;

// The tests use this one name in the frame definition, as the key in the store and in the
// retriever's frame list. The three must agree, or the tick ends with `kNoFrames`.
inline constexpr char kFrame[] = "ETH_A1_TEST_M";

// `offset` counts bits from the start of the payload, so 32 means byte 4. `items` names the single
// bits of a bitset and stays empty for the other types.
inline ethpd::model::VariablePtr Var(std::string name, std::uint32_t offset, T type,
                                     ethpd::model::ItemSlice items = {}) {
  auto v = std::make_shared<ethpd::model::Variable>();
  v->name = std::move(name);
  v->offset = offset;
  v->type = type;
  v->items = std::move(items);
  return v;
}

// The offsets must match the bytes that `TestPayload` writes: a variable at bit n starts in byte n
// / 8, so T48 at 184 starts at byte 23. The size of 256 bits is the payload's 32 bytes. Bitset
// items count from the highest bit, which is why 0x40 sets item 1, BS_Y.
inline ethpd::model::Frame TestFrame(const std::string& name = kFrame) {
  ethpd::model::Frame f;
  f.name = name;
  f.address = "239.1.1.1:1000";
  f.period = std::chrono::milliseconds(128);
  f.size = 256;
  f.variables = {
      Var("B1", 0, T::kBoolean1),
      Var("BS", 8, T::kBitset8, {{"BS_X", "", {}, 0}, {"BS_Y", "", {}, 1}}),
      Var("AV1", 16, T::kAntivalent2),
      Var("AV2", 18, T::kAntivalent2),
      Var("E4", 24, T::kEnum4),
      Var("U8", 32, T::kUnsigned8),
      Var("I8", 40, T::kInteger8),
      Var("C8", 48, T::kCharacter8),
      Var("U16", 56, T::kUnsigned16),
      Var("I16", 72, T::kInteger16),
      Var("U32", 88, T::kUnsigned32),
      Var("I32", 120, T::kInteger32),
      Var("R32", 152, T::kReal32),
      Var("T48", 184, T::kTimeDate48),
  };
  return f;
}

// Knows `kFrame` alone; a test that needs further frames builds its own decoder.
inline ethpd::Decoder TestDecoder() {
  ethpd::model::Frames frames;
  frames.emplace(kFrame, TestFrame());
  return ethpd::NewDecoderWithDefinitions(std::move(frames), {});
}

// B1 true, BS_X false, BS_Y true, AV1 1, AV2 2, E4 10, U8 200, I8 -5,
// C8 'Z', U16 0x1234, I16 -200, U32 0xDEADBEEF, I32 -123, R32 1.5,
// T48 0x0000_6553_F100.
inline std::vector<std::uint8_t> TestPayload() {
  // Numbers of several bytes are written with the high byte first. Bytes 29 to 31 belong to no
  // variable and stay 0.
  std::vector<std::uint8_t> p(32, 0);
  p[0] = 0x80;
  p[1] = 0x40;
  // 0x60 is 0110 0000: the first pair of bits, 01, is AV1 and the second, 10, is AV2.
  p[2] = 0x60;
  // E4 is the upper half of the byte, 0xA.
  p[3] = 0xA0;
  p[4] = 200;
  p[5] = 0xFB;
  p[6] = 'Z';
  p[7] = 0x12;
  p[8] = 0x34;
  // 0xFF38 is 65336, and minus 65536 that is -200.
  p[9] = 0xFF;
  p[10] = 0x38;
  p[11] = 0xDE;
  p[12] = 0xAD;
  p[13] = 0xBE;
  p[14] = 0xEF;
  p[15] = 0xFF;
  p[16] = 0xFF;
  p[17] = 0xFF;
  p[18] = 0x85;
  const float f = 1.5f;
  std::uint32_t bits = 0;
  // Copying the bits and shifting them out gives the same byte order on every host: 1.5 is
  // 0x3FC00000, so bytes 19 to 22 become 3F C0 00 00.
  std::memcpy(&bits, &f, sizeof bits);
  for (int i = 0; i < 4; ++i) p[19 + i] = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
  const std::uint8_t t48[6] = {0x00, 0x00, 0x65, 0x53, 0xF1, 0x00};
  std::memcpy(&p[23], t48, 6);
  return p;
}

// Another `name` stores the same payload as a frame the retriever wasn't given. The expiry uses
// the 128 ms period of `TestFrame`.
inline void StoreTestFrame(store::Store& s, const std::string& name = kFrame) {
  store::Measurement m;
  m.Message.Frame = name;
  m.Message.Source = "239.1.1.1:1000";
  m.Message.Received = std::chrono::system_clock::now();
  m.Message.Message = TestPayload();
  m.ExpiresAt = m.Message.Received + std::chrono::milliseconds(128);
  s.Add(name, std::move(m));
}

// `subs` is for the grouped types such as "booleans", whose members are fields themselves.
inline ef::Field F(std::string name, std::string type, std::vector<ef::Field> subs = {}) {
  ef::Field f;
  f.name = std::move(name);
  f.type = std::move(type);
  f.fields = std::move(subs);
  return f;
}

inline std::shared_ptr<const ef::EnumerationV1> File(std::string identifier,
                                                     std::vector<ef::Field> fields) {
  auto e = std::make_shared<ef::EnumerationV1>();
  e->version = "1.0.0";
  e->header = {std::move(identifier), "ZTR", "1"};
  e->fields = std::move(fields);
  return e;
}

// Every field type a decoded value fits, and one field without a value.
inline std::shared_ptr<const ef::EnumerationV1> EveryTypeFile() {
  // Several variables appear twice with different types, so one value is converted in more than
  // one way. MISSING is in no frame and covers the field without a value.
  return File(
      "measurements_general_test.yml",
      {
          F("B1", "boolean"),
          F("BS_Y", "boolean"),
          F("BITS", "booleans", {F("B1", "boolean"), F("BS_X", "boolean"), F("BS_Y", "boolean")}),
          F("AVS", "antivalents", {F("AV1", "antivalent"), F("AV2", "antivalent")}),
          F("AV1", "ubyte"),
          F("AV2", "enum"),
          F("E4", "ubyte"),
          F("E4", "enum"),
          F("U8", "ubyte"),
          F("U8", "enum"),
          F("I8", "byte"),
          F("C8", "char"),
          F("C8", "int"),
          F("U16", "ushort"),
          F("I16", "short"),
          F("U32", "uint"),
          F("I32", "int"),
          F("I32", "char"),
          F("R32", "float"),
          F("T48", "ulong"),
          F("T48", "timestamp"),
          F("MISSING", "uint"),
      });
}

}  // namespace dpx::measurements::fixture
