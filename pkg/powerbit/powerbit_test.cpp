/*
 * Checks the bit helpers from the bottom up: masks of one byte, the walk that cuts a range into
 * pieces per byte, reading and clearing across bytes, and finally the two wipers. Expected values
 * are written out as literal bytes, so a slip in bit order or at a byte boundary shows directly.
 * The tests of concatenated messages build their input with Msg and Concat and mostly use
 * RecordingWiper as the inner wiper, which shows how the data was split.
 */
#include "pkg/powerbit/powerbit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

namespace dpx::powerbit {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(BuildMask, CoversTheGivenPositions) {
  struct Case {
    std::uint8_t s, l, mask;
  };
  // The two empty ranges sit at both ends of the byte: {0, 0} shifts the right-hand term out of
  // the low byte, {8, 0} shifts the left-hand term to zero. Both give an empty mask, not an error.
  for (const Case& c : std::vector<Case>{{0, 8, 0xFF},
                                         {0, 1, 0x80},
                                         {7, 1, 0x01},
                                         {3, 2, 0x18},
                                         {4, 4, 0x0F},
                                         {0, 0, 0x00},
                                         {8, 0, 0x00}}) {
    auto m = BuildMask(c.s, c.l);
    ASSERT_TRUE(m.ok()) << int(c.s) << "," << int(c.l);
    EXPECT_EQ(*m, c.mask) << int(c.s) << "," << int(c.l);
  }
}

TEST(BuildMask, RangeBeyondTheByteIsInvalid) {
  // {9, 0} fails although it is empty: a start of 8 is the last one accepted, as 9 + 0 is already
  // more than 8.
  for (auto [s, l] : std::vector<std::pair<int, int>>{{0, 9}, {7, 2}, {4, 5}, {9, 0}}) {
    auto m = BuildMask(std::uint8_t(s), std::uint8_t(l));
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(errors::Is(m.error(), ErrInvalidRange));
  }
}

TEST(Extract, ReadsThePositionsAsANumberInEveryWidth) {
  // 0xAB is 1010 1011, so positions 4 to 7 hold 0xB and positions 0 to 3 hold 0xA.
  EXPECT_EQ(*Extract<std::uint64_t>(0xAB, 4, 4), 0xBu);
  EXPECT_EQ(*Extract<std::int64_t>(0xAB, 0, 4), 0xA);
  EXPECT_EQ(*Extract<std::uint16_t>(0xAB, 0, 8), 0xAB);
  EXPECT_EQ(*Extract<std::uint64_t>(0x40, 1, 1), 1u);
  EXPECT_TRUE(errors::Is(Extract<std::uint16_t>(0xAB, 5, 4).error(), ErrInvalidRange));
}

TEST(WipeBits, ClearsOnlyThePositions) {
  // Positions 3 and 4 have the mask 0x18, and 0xFF without it is 0xE7.
  EXPECT_EQ(*WipeBits(0xFF, 3, 2), 0xE7);
  EXPECT_EQ(*WipeBits(0xFF, 0, 8), 0x00);
  // Positions 1 to 6 are already clear in 0x81, so the byte comes back unchanged.
  EXPECT_EQ(*WipeBits(0x81, 1, 6), 0x81);
  EXPECT_TRUE(errors::Is(WipeBits(0xFF, 6, 3).error(), ErrInvalidRange));
  // A zero byte has nothing to clear; its range is not looked at.
  EXPECT_EQ(*WipeBits(0x00, 6, 3), 0x00);
}

// One call of the walk's operation, comparable and printable. s and l are int so that a failed
// expectation prints them as numbers, not as characters.
struct Piece {
  std::uint64_t i;
  int s, l;
  friend bool operator==(const Piece&, const Piece&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Piece& p) {
    return o << "{" << p.i << "," << p.s << "," << p.l << "}";
  }
};

TEST(WalkSlice, CutsTheRangeIntoPiecesPerByte) {
  struct Case {
    std::uint64_t start, length;
    std::vector<Piece> pieces;
  };
  const Bytes data(4, 0);
  // {4, 20} ends at bit 24, a byte boundary, where the remainder 0 has to become a full last piece
  // of 8 bits. {8, 11} ends at bit 19, which leaves 3 bits for byte 2.
  for (const Case& c : std::vector<Case>{
           {0, 8, {{0, 0, 8}}},
           {3, 2, {{0, 3, 2}}},
           {4, 8, {{0, 4, 4}, {1, 0, 4}}},
           {4, 20, {{0, 4, 4}, {1, 0, 8}, {2, 0, 8}}},
           {8, 11, {{1, 0, 8}, {2, 0, 3}}},
           {31, 1, {{3, 7, 1}}},
           {0, 32, {{0, 0, 8}, {1, 0, 8}, {2, 0, 8}, {3, 0, 8}}},
       }) {
    std::vector<Piece> seen;
    auto err = WalkSlice(data, c.start, c.length,
                         [&](std::uint64_t i, std::uint8_t s, std::uint8_t l) -> errors::Error {
                           seen.push_back({i, s, l});
                           return {};
                         });
    EXPECT_FALSE(err) << c.start << "+" << c.length;
    EXPECT_EQ(seen, c.pieces) << c.start << "+" << c.length;
  }
}

TEST(WalkSlice, RangeLimits) {
  const Bytes data(2, 0);
  // Returns the walk's error together with the number of calls, so that a range can be shown to
  // fail before the operation runs.
  auto walk = [&](std::uint64_t start, std::uint64_t length) {
    int calls = 0;
    auto err = WalkSlice(data, start, length, [&](auto, auto, auto) -> errors::Error {
      ++calls;
      return {};
    });
    return std::make_pair(err, calls);
  };
  // Ending exactly at the last bit is fine; one bit further is not.
  EXPECT_FALSE(walk(8, 8).first);
  EXPECT_TRUE(errors::Is(walk(8, 9).first, ErrInvalidRange));
  EXPECT_TRUE(errors::Is(walk(9, 8).first, ErrInvalidRange));
  // Length 0 touches nothing, wherever it starts.
  EXPECT_EQ(walk(0, 0), std::make_pair(errors::Error(), 0));
  EXPECT_EQ(walk(1000, 0), std::make_pair(errors::Error(), 0));
  // Sums that wrap around 64 bits are still beyond the data.
  EXPECT_TRUE(errors::Is(walk(UINT64_MAX, 2).first, ErrInvalidRange));
  // Here the length alone exceeds the 16 bits of data, whereas the case before it is caught by its
  // start.
  EXPECT_TRUE(errors::Is(walk(1, UINT64_MAX).first, ErrInvalidRange));
  // Nothing was touched by a failing walk.
  EXPECT_EQ(walk(8, 9).second, 0);
}

TEST(WalkSlice, AnErrorOfTheOperationEndsTheWalk) {
  const Bytes data(4, 0);
  const auto stop = errors::New("stop here");
  int calls = 0;
  auto err = WalkSlice(data, 0, 32, [&](auto, auto, auto) -> errors::Error {
    // Fails on the second of four bytes; a count of 2 then proves that bytes 2 and 3 were not
    // visited.
    return ++calls == 2 ? stop : errors::Error();
  });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(calls, 2);
}

TEST(WalkSlice, DataTooLongForABitCountOverflows) {
  // The overload taking a bare length lets this run without allocating 2^61 bytes. The range
  // itself is a valid single bit, so the error can come only from the data length.
  auto err = WalkSlice(std::size_t{kMaxDataLength} + 1, 0, 1,
                       [](auto, auto, auto) -> errors::Error { return {}; });
  EXPECT_TRUE(errors::Is(err, ErrDataLengthOverflow));
}

TEST(ExtractFromSlice, ReadsBigEndianAcrossBytes) {
  EXPECT_EQ(*ExtractFromSlice<std::uint64_t>(Bytes{0x0A, 0xBC}, 4, 8), 0xABu);
  // Byte 1 gives 6 and the top three bits of 0xE0 give 7: (6 << 3) + 7 = 55.
  EXPECT_EQ(*ExtractFromSlice<std::uint64_t>(Bytes{0x0E, 0x06, 0xE0}, 8, 11), 55u);
  EXPECT_EQ(*ExtractFromSlice<std::int64_t>(Bytes{0x12, 0x34, 0x56}, 0, 24), 0x123456);
  EXPECT_EQ(*ExtractFromSlice<std::uint64_t>(Bytes{0xFF}, 0, 0), 0u);
  EXPECT_TRUE(
      errors::Is(ExtractFromSlice<std::uint16_t>(Bytes{0x00}, 4, 5).error(), ErrInvalidRange));
}

TEST(ExtractFromSlice, BitsBeyondTheWidthAreLost) {
  const Bytes data{0x12, 0x34, 0x56};
  // All 24 bits are gathered as 0x123456 before the cast to 16 bits keeps 0x3456.
  EXPECT_EQ(*ExtractFromSlice<std::uint16_t>(data, 0, 24), 0x3456);
  const Bytes nine(9, 0xFF);
  // 72 bits pass through a 64-bit accumulator, so the first byte is shifted out and the last eight
  // remain.
  EXPECT_EQ(*ExtractFromSlice<std::uint64_t>(nine, 0, 72), UINT64_MAX);
}

TEST(WipeBitsInSlice, ClearsTheRangeOnly) {
  struct Case {
    Bytes in;
    std::uint64_t start, length;
    Bytes out;
  };
  // In the first case bits 3 to 8 cross a boundary: five bits go from byte 0, leaving 0xE0, and
  // the top bit from byte 1, leaving 0x7F.
  for (const Case& c : std::vector<Case>{
           {{0xFF, 0xFF}, 3, 6, {0xE0, 0x7F}},
           {{0xFF, 0xFF, 0xFF}, 4, 16, {0xF0, 0x00, 0x0F}},
           {{0xFF, 0xFF}, 0, 16, {0x00, 0x00}},
           {{0xFF, 0xFF}, 5, 0, {0xFF, 0xFF}},
           {{0xAA}, 0, 8, {0x00}},
       }) {
    Bytes data = c.in;
    EXPECT_FALSE(WipeBitsInSlice(data, c.start, c.length));
    EXPECT_EQ(data, c.out) << c.start << "+" << c.length;
  }
  // Bits 9 to 16 reach one past the end. The range is checked before the first write, so even byte
  // 1, which it partly covers, stays whole.
  Bytes data{0xFF, 0xFF};
  EXPECT_TRUE(errors::Is(WipeBitsInSlice(data, 9, 8), ErrInvalidRange));
  EXPECT_EQ(data, (Bytes{0xFF, 0xFF}));
}

TEST(JRUDataWiper, ClearsEveryRangeAndStopsAtTheFirstInvalidOne) {
  Bytes data{0xFF, 0xFF, 0xFF};
  // The middle range starts at bit 30, beyond the 24 bits present.
  auto w = NewJRUDataWiper({{0, 4}, {30, 4}, {12, 4}});
  EXPECT_TRUE(errors::Is(w->Wipe(data), ErrInvalidRange));
  // The range before the failing one stays cleared, the one after is untouched.
  EXPECT_EQ(data, (Bytes{0x0F, 0xFF, 0xFF}));
}

// Records the messages it is given.
class RecordingWiper final : public Wiper {
 public:
  errors::Error Wipe(std::span<std::uint8_t> data) const override {
    // Copy before zeroing, so that seen holds each message as it arrived, while the zeros left in
    // the caller's data show which bytes were handed over.
    seen.emplace_back(data.begin(), data.end());
    for (auto& b : data) b = 0;
    return {};
  }
  // Wipe is const in the interface, so recording needs a mutable member.
  mutable std::vector<Bytes> seen;
};

// A message with the identifier and the 11-bit length after it.
Bytes Msg(std::uint8_t id, std::size_t length, std::uint8_t fill = 0xEE) {
  // The length must be at least 1 for the identifier. Its upper eight bits go to byte 1 and its
  // lower three to the top of byte 2: 55 is stored as 6 and 7, the latter as 0xE0 plus five fill
  // bits.
  Bytes m(length, fill);
  m[0] = id;
  if (length > 1) m[1] = static_cast<std::uint8_t>(length >> 3);
  if (length > 2) m[2] = static_cast<std::uint8_t>(((length & 7) << 5) | (fill & 0x1F));
  return m;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(JRUConcatenatedDataWiper, WipesEachMessageOnItsOwn) {
  auto inner = std::make_shared<RecordingWiper>();
  auto w = NewJRUConcatenatedDataWiper({8, 11}, inner);
  Bytes first = Msg(14, 55), second = Msg(3, 20);
  Bytes data = Concat({first, second});
  EXPECT_FALSE(w->Wipe(data));
  ASSERT_EQ(inner->seen.size(), 2u);
  EXPECT_EQ(inner->seen[0], first);
  EXPECT_EQ(inner->seen[1], second);
  // 55 + 20 bytes, all zeroed, so the split left no gap.
  EXPECT_EQ(data, Bytes(75, 0));
}

TEST(JRUConcatenatedDataWiper, FailsWhenTheMessagesDoNotCoverTheData) {
  struct Case {
    const char* name;
    Bytes data;
    const char* message;  // "" for any message
  };
  // This message is 20 bytes long but claims 30, so after the first 55 bytes it would end at 85 of
  // 75.
  Bytes second = Msg(3, 20);
  second[1] = 30 >> 3;
  second[2] = static_cast<std::uint8_t>(((30 & 7) << 5) | (second[2] & 0x1F));
  // In the second case two bytes remain, 16 bits, while the length field ends at bit 19; the error
  // comes from reading the field, not from the wiper's own checks.
  for (const Case& c : std::vector<Case>{
           {"length beyond the data", Concat({Msg(14, 55), second}),
            "powerbit: invalid range: end 85 exceeds data length 75"},
           {"too few bytes left for the length field", Concat({Msg(1, 10), Bytes{1, 0}}), ""},
           {"length 0", Concat({Msg(1, 10), Bytes{1, 0, 0, 0}}),
            "powerbit: invalid range: message of length 0 at offset 10"},
           {"length 0 first", Bytes{0, 0, 0}, ""},
       }) {
    auto inner = std::make_shared<RecordingWiper>();
    Bytes data = c.data;
    auto err = NewJRUConcatenatedDataWiper({8, 11}, inner)->Wipe(data);
    EXPECT_TRUE(errors::Is(err, ErrInvalidRange)) << c.name;
    if (*c.message != 0) {
      EXPECT_EQ(err.Message(), c.message) << c.name;
    }
  }
}

// Without any configured range a zero length never reaches a failing inner
// wipe; the walk still has to end.
TEST(JRUConcatenatedDataWiper, ZeroLengthEndsTheWalkEvenWithAnInnerWiperThatNeverFails) {
  Bytes data = Concat({Msg(1, 10), Bytes{1, 0, 0, 0, 0, 0}});
  // A wiper with an empty range list succeeds on any data, so only the check for length 0 can stop
  // this walk.
  auto err = NewJRUConcatenatedDataWiper({8, 11}, NewJRUDataWiper({}))->Wipe(data);
  EXPECT_TRUE(errors::Is(err, ErrInvalidRange));
}

TEST(JRUConcatenatedDataWiper, EmptyDataHasNoMessages) {
  auto inner = std::make_shared<RecordingWiper>();
  Bytes data;
  // Offset 0 already equals the size, so the loop is never entered and no length is read.
  EXPECT_FALSE(NewJRUConcatenatedDataWiper({8, 11}, inner)->Wipe(data));
  EXPECT_TRUE(inner->seen.empty());
}

}  // namespace
}  // namespace dpx::powerbit
