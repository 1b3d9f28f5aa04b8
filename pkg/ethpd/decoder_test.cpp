/*
 * Checks how a decoder turns payload bytes into named values and how it reports what it cannot
 * read. Many tests build a one-frame decoder with DecoderFor, feed it through DecodeBytes and look
 * the results up by name. Offsets count bits from the most significant bit of byte 0, and
 * multi-byte numbers are big-endian. A variable that fails does not stop the decode: the good
 * values and the joined errors come back together.
 */
#include "pkg/ethpd/decoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace dpx::ethpd {
namespace {

using model::Item;
using model::VariableType;
using T = VariableType;

model::VariablePtr Var(std::string name, std::uint32_t offset, VariableType type,
                       model::ItemSlice items = {}) {
  auto v = std::make_shared<model::Variable>();
  v->name = std::move(name);
  v->offset = offset;
  v->type = type;
  v->items = std::move(items);
  return v;
}

// The frame is registered under the one name that DecodeBytes asks for, so the two must change
// together. Its size is 1024 bits, or 128 bytes, yet most payloads here are shorter: the payload's
// own length limits a read.
Decoder DecoderFor(std::vector<model::VariablePtr> vars, model::Prefixes keep = {}) {
  model::Frame f;
  f.name = "ETH_A1_TEST_M";
  f.size = 1024;
  f.variables = model::VariableSlice(vars.begin(), vars.end());
  model::Frames frames;
  frames.emplace(f.name, f);
  return NewDecoderWithDefinitions(std::move(frames), std::move(keep));
}

// The vector is gone by the time callers look at the result, so the returned values must not point
// into it.
DecodeResult DecodeBytes(const Decoder& d, std::vector<std::uint8_t> bytes) {
  return d.Decode("ETH_A1_TEST_M", std::span<const std::uint8_t>(bytes));
}

TEST(DecoderTest, ValueKindsAndLayout) {
  struct Case {
    std::string name;
    VariableType type;
    std::uint32_t offset;
    std::vector<std::uint8_t> payload;
    Value want;
  };
  // 0x6C is 01 10 11 00, so the bit pairs at offsets 0, 2, 4 and 6 read 1, 2, 3 and 0. A pair at
  // bit 7 would cross into the next byte and yields 0 without an error. For offset 13, 13 / 8 = 1
  // gives the start byte and the remainder 5 is dropped, so bytes 0x02 0x03 read as 0x0203.
  const std::vector<Case> cases{
      {"antivalent at 0 of 0x6C", T::kAntivalent2, 0, {0x6C}, std::uint8_t{1}},
      {"antivalent at 2 of 0x6C", T::kAntivalent2, 2, {0x6C}, std::uint8_t{2}},
      {"antivalent at 4 of 0x6C", T::kAntivalent2, 4, {0x6C}, std::uint8_t{3}},
      {"antivalent at 6 of 0x6C", T::kAntivalent2, 6, {0x6C}, std::uint8_t{0}},
      {"antivalent at bit 7 is 0", T::kAntivalent2, 7, {0xFF}, std::uint8_t{0}},
      {"boolean at 9, bit 0x40 set", T::kBoolean1, 9, {0x00, 0x40}, true},
      {"boolean at 9, other bits set", T::kBoolean1, 9, {0xFF, 0xBF}, false},
      {"boolean at 0", T::kBoolean1, 0, {0x80}, true},
      {"boolean at 7", T::kBoolean1, 7, {0x01}, true},
      {"enum at 8: high half", T::kEnum4, 8, {0x00, 0xA5}, std::uint8_t{0x0A}},
      {"enum at 12: low half", T::kEnum4, 12, {0x00, 0xA5}, std::uint8_t{0x05}},
      {"unsigned8", T::kUnsigned8, 8, {0x00, 0xFE}, std::uint8_t{254}},
      {"integer8", T::kInteger8, 8, {0x00, 0xFE}, std::int8_t{-2}},
      {"character8", T::kCharacter8, 0, {0xE9}, std::int32_t{233}},
      {"unsigned16", T::kUnsigned16, 0, {0xFF, 0xFE}, std::uint16_t{65534}},
      {"integer16", T::kInteger16, 0, {0xFF, 0xFE}, std::int16_t{-2}},
      {"multi-byte ignores the bit position",
       T::kUnsigned16,
       13,
       {0x01, 0x02, 0x03},
       std::uint16_t{0x0203}},
      {"unsigned32", T::kUnsigned32, 8, {0, 0x80, 0, 0, 1}, std::uint32_t{0x80000001}},
      {"integer32", T::kInteger32, 0, {0xFF, 0xFF, 0xFF, 0xFE}, std::int32_t{-2}},
      {"real32", T::kReal32, 0, {0x3F, 0x80, 0x00, 0x00}, 1.0f},
      {"timedate48", T::kTimeDate48, 0, {0, 0, 0, 1, 0, 2}, std::uint64_t{(1u << 16) + 2}},
      {"timedate48 maximum",
       T::kTimeDate48,
       0,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       std::uint64_t{(std::uint64_t{1} << 48) - 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecoderFor({Var("V", c.offset, c.type)});
    auto [values, err] = DecodeBytes(d, c.payload);
    EXPECT_FALSE(err) << err.Message();
    const Value* v = values.Find("V");
    ASSERT_NE(v, nullptr);
    // The index tells which alternative the variant holds. Checking it apart from the value shows
    // a wrong type as such, for example uint8 254 where int8 -2 is due.
    EXPECT_EQ(v->index(), c.want.index());
    EXPECT_EQ(*v, c.want);
  }
}

// Bit indexes count from the most significant bit: in 0x81, index 0 is mask 0x80 and index 7 is
// mask 0x01, so both are true.
TEST(DecoderTest, BitsetYieldsOneBooleanPerNamedBit) {
  auto d = DecoderFor(
      {Var("STS", 8, T::kBitset8, {Item{"STS_First", "", {}, 0}, Item{"STS_Last", "", {}, 7}})});
  auto [values, err] = DecodeBytes(d, {0x00, 0x81});
  EXPECT_FALSE(err);
  EXPECT_EQ(values.size(), 2u);
  EXPECT_EQ(*values.Find("STS_First"), Value(true));
  EXPECT_EQ(*values.Find("STS_Last"), Value(true));
  EXPECT_EQ(values.Find("STS"), nullptr);

  // 0x7E is the inverse of 0x81. The 0xFF in byte 0 would turn both flags true if the offset of 8
  // were ignored.
  auto cleared = DecodeBytes(d, {0xFF, 0x7E});
  EXPECT_EQ(*cleared.values.Find("STS_First"), Value(false));
  EXPECT_EQ(*cleared.values.Find("STS_Last"), Value(false));

  // A 16-bit train-mode word: bit index 0 is mask 0x8000.
  auto modes = DecoderFor({Var("MODE", 96, T::kBitset16,
                               {Item{"OPERATED", "", {}, 0}, Item{"STANDBY", "", {}, 1},
                                Item{"COUPLING", "", {}, 7}, Item{"WORKSHOP", "", {}, 10}})});
  std::vector<std::uint8_t> payload(16);
  // Offset 96 is byte 12. 0xC1 sets bits 0, 1 and 7; WORKSHOP has index 10, which is mask 0x20 of
  // byte 13 and stays clear.
  payload[12] = 0xC1;
  payload[13] = 0x00;
  auto r = DecodeBytes(modes, payload);
  EXPECT_EQ(*r.values.Find("OPERATED"), Value(true));
  EXPECT_EQ(*r.values.Find("STANDBY"), Value(true));
  EXPECT_EQ(*r.values.Find("COUPLING"), Value(true));
  EXPECT_EQ(*r.values.Find("WORKSHOP"), Value(false));
}

// Two failures are told apart: an offset at or past the end of the payload, and a value that
// starts inside but needs more bytes than are left.
TEST(DecoderTest, ShortPayloads) {
  auto d = DecoderFor({Var("A", 0, T::kUnsigned8), Var("B", 16, T::kUnsigned16),
                       Var("C", 16, T::kUnsigned8), Var("D", 24, T::kBoolean1)});
  // Empty: no values, one failure per variable.
  auto empty = DecodeBytes(d, {});
  EXPECT_TRUE(empty.values.empty());
  EXPECT_EQ(empty.error.Message(),
            "provided offset exceeds payload size\nprovided offset exceeds payload size\n"
            "provided offset exceeds payload size\nprovided offset exceeds payload size");
  EXPECT_TRUE(errors::Is(empty.error, ErrOffsetExceedsPayload));

  // Three bytes: B starts inside but ends beyond; C fits; D starts beyond.
  auto r = DecodeBytes(d, {1, 2, 3});
  // B at bit 16 needs bytes 2 and 3, and there is no byte 3, while C reads byte 2 alone.
  EXPECT_EQ(r.values.size(), 2u);
  EXPECT_EQ(*r.values.Find("A"), Value(std::uint8_t{1}));
  EXPECT_EQ(*r.values.Find("C"), Value(std::uint8_t{3}));
  EXPECT_EQ(r.values.Find("B"), nullptr);
  // Newest first.
  EXPECT_EQ(r.error.Message(), "provided offset exceeds payload size\ninternal: out of bounds");
  EXPECT_TRUE(errors::Is(r.error, ErrOutOfBounds));
}

// A type that cannot be decoded costs just its own value: OK sits between failing variables and
// still comes out. Messages run in reverse order of the variables, A8 first and E8 last.
TEST(DecoderTest, UndecodableTypesReportAndTheRestDecodes) {
  auto d =
      DecoderFor({Var("E8", 0, T::kEnum8), Var("OK", 8, T::kUnsigned8), Var("U", 16, T::kUnknown),
                  Var("B8", 24, T::kBoolean8), Var("A8", 32, T::kAntivalent8)});
  auto [values, err] = DecodeBytes(d, {0, 7, 0, 0, 0});
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(*values.Find("OK"), Value(std::uint8_t{7}));
  EXPECT_EQ(err.Message(),
            "cannot decode variable type ANTIVALENT8\ncannot decode variable type BOOLEAN8\n"
            "cannot decode variable type UNKNOWN\ncannot decode variable type ENUM8");
  // Past the payload the offset check comes first.
  auto beyond = DecodeBytes(d, {0});
  // A8 at bit 32 lies outside a one-byte payload and, as the last variable, heads the message. The
  // compared part is 36 characters and a line break.
  EXPECT_EQ(beyond.error.Message().substr(0, 37), "provided offset exceeds payload size\n");
}

// Bits are read one at a time, so a 16-bit set cut to one byte still yields S_0. S_9 and S_15 both
// lie in byte 1 and fail separately, which gives two messages.
TEST(DecoderTest, BitsetErrorsPerBit) {
  auto d =
      DecoderFor({Var("S", 0, T::kBitset16,
                      {Item{"S_0", "", {}, 0}, Item{"S_9", "", {}, 9}, Item{"S_15", "", {}, 15}})});
  auto [values, err] = DecodeBytes(d, {0x80});
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(*values.Find("S_0"), Value(true));
  EXPECT_EQ(err.Message(),
            "provided offset exceeds payload size\nprovided offset exceeds payload size");
}

// ETH_A2_X is stored as X, while the kept prefixes let the CCTV_DCO name lose just ETH_. ETH_Y and
// ETH_A1_Y both become Y, so the second overwrites 3 with 4 in the place of the first, and five
// variables leave four entries.
TEST(DecoderTest, NamesAreStrippedAndLaterValuesReplaceEarlierOnes) {
  auto d = DecoderFor({Var("ETH_A1_CCTV_DCO_X", 0, T::kUnsigned8),
                       Var("ETH_A2_X", 8, T::kUnsigned8), Var("ETH_Y", 16, T::kUnsigned8),
                       Var("ETH_A1_Y", 24, T::kUnsigned8), Var("PLAIN", 32, T::kBoolean1)},
                      model::KeepFrameLocationPrefixes());
  auto [values, err] = DecodeBytes(d, {1, 2, 3, 4, 0x80});
  EXPECT_FALSE(err);
  auto entries = values.Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (std::pair<std::string, Value>{"A1_CCTV_DCO_X", std::uint8_t{1}}));
  EXPECT_EQ(entries[1], (std::pair<std::string, Value>{"X", std::uint8_t{2}}));
  EXPECT_EQ(entries[2], (std::pair<std::string, Value>{"Y", std::uint8_t{4}}));
  EXPECT_EQ(entries[3], (std::pair<std::string, Value>{"PLAIN", true}));
  EXPECT_FALSE(values.Contains("ETH_A2_X"));

  // A failing later value leaves the earlier one in place.
  auto partial = DecodeBytes(d, {1, 2, 3});
  EXPECT_EQ(*partial.values.Find("Y"), Value(std::uint8_t{3}));
}

TEST(DecoderTest, UnknownFrame) {
  auto d = DecoderFor({Var("A", 0, T::kUnsigned8)});
  std::vector<std::uint8_t> payload{1};
  // The name differs from the defined one in case alone, so frame lookup has to be case-sensitive.
  auto r = d.Decode("ETH_A1_test_m", std::span<const std::uint8_t>(payload));
  EXPECT_TRUE(r.values.empty());
  EXPECT_EQ(r.error.Message(), "frame not defined");
  EXPECT_TRUE(errors::Is(r.error, ErrFrameNotDefined));
}

TEST(DecoderTest, ResultsOutliveTheDecoder) {
  Values values;
  {
    auto d = DecoderFor({Var("A", 0, T::kUnsigned8)});
    // The explicit length passes one byte, 0x2A or 42. The decoder is destroyed at the closing
    // brace, so the values must not depend on it.
    values = d.Decode("ETH_A1_TEST_M", std::string_view("\x2A", 1)).values;
  }
  EXPECT_EQ(*values.Find("A"), Value(std::uint8_t{42}));
}

// One decoder serves four threads without a lock, so Decode must not change shared state
// unguarded. The threads count mismatches in an atomic, which is checked after the joins.
TEST(DecoderTest, ManyTasksDecodeAtOnce) {
  auto d = DecoderFor(
      {Var("A", 0, T::kUnsigned16), Var("S", 16, T::kBitset8, {Item{"S_0", "", {}, 0}})});
  std::vector<std::thread> tasks;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The high byte is the thread number and the low byte wraps at 256, so thread 2 at i = 300
        // expects 0x022C. A result mixed up between threads would not match.
        std::uint8_t hi = static_cast<std::uint8_t>(t), lo = static_cast<std::uint8_t>(i);
        auto r = DecodeBytes(d, {hi, lo, static_cast<std::uint8_t>(i % 2 ? 0x80 : 0)});
        // The error test comes first, since Find returns null for a value that was not decoded.
        if (r.error || *r.values.Find("A") != Value(static_cast<std::uint16_t>(hi << 8 | lo)) ||
            *r.values.Find("S_0") != Value(i % 2 == 1)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The first argument is a byte index here, not a bit offset; the second, where there is one, is a
// bit within that byte and must be 0 to 7.
TEST(RawTest, ReadersCheckTheirBounds) {
  const std::vector<std::uint8_t> bytes{0x12, 0x34, 0x56, 0x78, 0x9A};
  Raw raw(bytes);
  EXPECT_EQ(*raw.DecodeUint32(1), 0x3456789Au);
  EXPECT_TRUE(errors::Is(raw.DecodeUint32(2).error(), ErrOutOfBounds));
  EXPECT_EQ(*raw.DecodeUint16(3), 0x789Au);
  EXPECT_TRUE(errors::Is(raw.DecodeUint16(4).error(), ErrOutOfBounds));
  EXPECT_TRUE(errors::Is(raw.DecodeInt16(4).error(), ErrOutOfBounds));
  EXPECT_TRUE(errors::Is(raw.DecodeTimeDate48(0).error(), ErrOutOfBounds));
  EXPECT_TRUE(errors::Is(raw.DecodeUint8(5).error(), ErrOutOfBounds));
  EXPECT_TRUE(errors::Is(raw.DecodeInt8(5).error(), ErrOutOfBounds));
  EXPECT_TRUE(errors::Is(raw.DecodeBool(5, 0).error(), ErrOutOfBounds));
  EXPECT_TRUE(errors::Is(raw.DecodeBool(0, 8).error(), ErrOutOfBounds));
  EXPECT_TRUE(errors::Is(raw.DecodeEnum4(5, 0).error(), ErrOutOfBounds));
  EXPECT_TRUE(errors::Is(raw.DecodeAntivalent2(5, 0).error(), ErrOutOfBounds));
  // Adding the width to such an index wraps round: SIZE_MAX + 4 is 3, which would seem to fit in
  // five bytes. The bounds check must hold in spite of that.
  EXPECT_TRUE(errors::Is(raw.DecodeReal32(SIZE_MAX).error(), ErrOutOfBounds));
  EXPECT_TRUE(errors::Is(raw.DecodeInt32(SIZE_MAX - 1).error(), ErrOutOfBounds));
  EXPECT_EQ(*raw.DecodeEnum4(0, 0), 0x1);
  EXPECT_EQ(*raw.DecodeEnum4(0, 4), 0x2);
  EXPECT_TRUE(std::isnan(*Raw(std::vector<std::uint8_t>{0x7F, 0xC0, 0, 0}).DecodeReal32(0)));
}

TEST(NewDecoderTest, Versions) {
  model::Definitions defs;
  model::Frame f;
  f.name = "ETH_A1_F";
  defs["4.87"].emplace(f.name, f);
  f.name = "ETH_A1_G";
  defs["5.1"].emplace(f.name, f);
  auto loader = [&]() -> errors::Result<model::Definitions> { return defs; };

  // ETH_A1_F exists under 4.87 alone, so finding it shows that an empty version selects 4.87.
  auto default_version = NewDecoderWithLoader("", loader, {});
  ASSERT_TRUE(default_version.ok());
  EXPECT_TRUE(default_version->Definitions().contains("ETH_A1_F"));

  auto v51 = NewDecoderWithLoader("5.1", loader, {"ETH_A1_G"});
  ASSERT_TRUE(v51.ok());
  EXPECT_TRUE(v51->Definitions().contains("ETH_A1_G"));
  EXPECT_EQ(v51->KeepFramePrefixes(), model::Prefixes{"ETH_A1_G"});

  auto unknown = NewDecoderWithLoader("4.9", loader, {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Message(), "definitions do not exist for version 4.9");
  EXPECT_TRUE(errors::Is(unknown.error(), ErrNoDefinitionsForVersion));

  const errors::Error broken = errors::New("no frame definitions found");
  auto failing = NewDecoderWithLoader(
      "4.87", [&]() -> errors::Result<model::Definitions> { return broken; }, {});
  ASSERT_FALSE(failing.ok());
  // The loader's own error must come back unchanged, with no text added.
  EXPECT_EQ(failing.error(), broken);
}

TEST(NewDecoderTest, BuiltInDefinitions) {
  auto d487 = NewDecoder("");
  ASSERT_TRUE(d487.ok()) << d487.error().Message();
  EXPECT_EQ(d487->Definitions().size(), 112u);
  EXPECT_EQ(d487->KeepFramePrefixes(), model::KeepFrameLocationPrefixes());

  auto d492 = NewDecoder("4.92");
  auto d493 = NewDecoder("4.93");
  ASSERT_TRUE(d492.ok());
  ASSERT_TRUE(d493.ok());
  ASSERT_EQ(d492->Definitions().size(), d493->Definitions().size());
  for (const auto& [name, frame] : d492->Definitions()) {
    ASSERT_TRUE(d493->Definitions().contains(name)) << name;
    EXPECT_EQ(frame.variables.size(), d493->Definitions().at(name).variables.size());
  }

  // The status frame gives the baseline version from bytes 88 and 89.
  std::vector<std::uint8_t> status(128);
  status[88] = 4;
  status[89] = 87;
  auto r = d487->Decode("ETH_A2_PLC_OBITP_STS_M", std::span<const std::uint8_t>(status));
  EXPECT_EQ(*r.values.Find("PLC_OBITP_BL_MAJOR"), Value(std::uint8_t{4}));
  EXPECT_EQ(*r.values.Find("PLC_OBITP_BL_MINOR"), Value(std::uint8_t{87}));

  // Door-camera values keep their car part.
  std::vector<std::uint8_t> cctv(128, 0xFF);
  // With all bits set the camera flags are true. This A1 frame also carries a value of A2, so
  // dropping the car part would lose which car it belongs to.
  auto c = d487->Decode("ETH_A1_CCTV_DCO_STS_M", std::span<const std::uint8_t>(cctv));
  EXPECT_FALSE(c.error) << c.error.Message();
  EXPECT_EQ(*c.values.Find("A1_CCTV_DCO_CAM1_OK"), Value(true));
  EXPECT_EQ(*c.values.Find("A2_CCTV_DCO_CAM4_OK"), Value(true));

  EXPECT_EQ(NewDecoder("9.9").error().Message(), "definitions do not exist for version 9.9");
}

}  // namespace
}  // namespace dpx::ethpd
