/*
 * Fills frame payloads with values that change plausibly over time. MakePayload goes through the
 * variables of a frame, and WriteVariable picks a value by type from the cycle and a hash of the
 * variable's name, then stores it with WriteBits. Nothing is kept between calls: the same frame,
 * cycle, seconds and state give the same bytes. Fields with a set meaning, such as the baseline,
 * train mode and driver ID, are written last, over the generated values.
 */
#include "tools/simtrain/payload.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace dpx::simtrain {

namespace {

using ethpd::model::Frame;
using ethpd::model::Variable;
using ethpd::model::VariableType;

std::uint32_t Hash(std::string_view s) {
  std::uint32_t h = 2166136261U;  // FNV-1a
  for (char c : s) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619U;
  }
  return h;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Whole and floating-point metadata are both accepted. A missing key or another type gives
// nothing, and the caller falls back to its default.
std::optional<double> MetaNumber(const Variable& v, std::string_view key) {
  auto it = v.metadata.find(key);
  if (it == v.metadata.end()) return std::nullopt;
  if (auto* i = std::get_if<std::int64_t>(&it->second)) return static_cast<double>(*i);
  if (auto* d = std::get_if<double>(&it->second)) return *d;
  return std::nullopt;
}

// A smooth swing in [0, 1] with a period of some hundred cycles.
double Swing(std::uint32_t h, std::uint64_t cycle) {
  // The hash spreads the variables over periods of 200 to 999 cycles and phases of 0 to 6.27
  // radians. A hash of 1000 gives period 400 and phase 0, so the swing is 1 at cycle 100 and 0 at
  // cycle 300.
  const double period = 200.0 + h % 800;
  const double phase = (h >> 10) % 628 / 100.0;
  return 0.5 + 0.5 * std::sin(2 * std::numbers::pi * static_cast<double>(cycle) / period + phase);
}

// Flips every 40 to 239 cycles, and the parity of the hash sets the first state. With a hash of 10
// it is false for cycles 0 to 49 and true for 50 to 99.
bool Toggle(std::uint32_t h, std::uint64_t cycle) { return ((cycle / (40 + h % 200)) + h) & 1; }

std::uint64_t IntegerValue(const Variable& v, std::uint32_t h, std::uint64_t cycle, int bits,
                           bool is_signed) {
  // Life signs count up by one each cycle. WriteBits keeps the low bits, so an 8-bit one goes from
  // 255 back to 0.
  if (v.name.find("LIFEWORD") != std::string::npos ||
      v.name.find("LIFESIGN") != std::string::npos) {
    return cycle;
  }
  const double type_max = is_signed ? std::ldexp(1.0, bits - 1) - 1 : std::ldexp(1.0, bits) - 1;
  const double type_min = is_signed ? -std::ldexp(1.0, bits - 1) : 0;
  double lo = MetaNumber(v, "min_value").value_or(is_signed ? type_min / 4 : 0);
  double hi = MetaNumber(v, "max_value").value_or(type_max / 4);
  // The order matters: lo is first brought into the type's range, then hi is held between lo and
  // the maximum. Limits given the wrong way round thus yield a constant lo, and std::clamp never
  // gets a lower bound above its upper one.
  lo = std::clamp(lo, type_min, type_max);
  hi = std::clamp(hi, lo, type_max);
  const auto value = static_cast<std::int64_t>(std::llround(lo + (hi - lo) * Swing(h, cycle)));
  // A negative value keeps its two's complement bits: -2 in 8 bits is written as 0xFE.
  return static_cast<std::uint64_t>(value);
}

void WriteVariable(std::span<std::uint8_t> payload, const Variable& v, std::uint64_t cycle,
                   std::uint64_t seconds) {
  const std::uint32_t h = Hash(v.name);
  switch (v.type) {
    case VariableType::kBoolean1:
      WriteBits(payload, v.offset, 1, Toggle(h, cycle));
      break;
    case VariableType::kAntivalent2:
      // The two bits always differ, as a valid antivalent pair requires.
      WriteBits(payload, v.offset, 2, Toggle(h, cycle) ? 0b10 : 0b01);
      break;
    case VariableType::kUnsigned8:
    case VariableType::kUnsigned16:
    case VariableType::kUnsigned32: {
      const int bits = ethpd::model::Length(v.type);
      WriteBits(payload, v.offset, bits, IntegerValue(v, h, cycle, bits, false));
      break;
    }
    case VariableType::kInteger8:
    case VariableType::kInteger16:
    case VariableType::kInteger32: {
      const int bits = ethpd::model::Length(v.type);
      WriteBits(payload, v.offset, bits, IntegerValue(v, h, cycle, bits, true));
      break;
    }
    case VariableType::kReal32: {
      const double lo = MetaNumber(v, "min_value").value_or(0);
      const double hi = MetaNumber(v, "max_value").value_or(100);
      const float f = static_cast<float>(lo + (hi - lo) * Swing(h, cycle));
      std::uint32_t raw;
      // Copies the float's bits unchanged; a cast would convert the value. 100.0 becomes
      // 0x42C80000 and is written high byte first.
      std::memcpy(&raw, &f, sizeof raw);
      WriteBits(payload, v.offset, 32, raw);
      break;
    }
    case VariableType::kBitset8:
    case VariableType::kBitset16:
    case VariableType::kBitset32: {
      const int bits = ethpd::model::Length(v.type);
      for (const auto& item : v.items) {
        // An index outside the bitset would write into a neighbouring variable.
        if (item.index < 0 || item.index >= bits) continue;
        // Mostly clear, set for a while now and then.
        const std::uint32_t ih = h ^ Hash(item.name);
        // Time is cut into slots of 50 to 199 cycles, and the bit is set in one slot out of five.
        const bool set = ((cycle / (50 + ih % 150)) + ih) % 5 == 0;
        WriteBits(payload, v.offset + static_cast<std::uint32_t>(item.index), 1, set);
      }
      break;
    }
    case VariableType::kEnum4: {
      std::uint64_t value = 0;
      if (!v.items.empty()) {
        // Moves to the next listed item every 300 cycles, with the hash choosing the first.
        value = static_cast<std::uint64_t>(v.items[(cycle / 300 + h) % v.items.size()].index);
      }
      WriteBits(payload, v.offset, 4, value & 0xF);
      break;
    }
    case VariableType::kCharacter8:
      WriteBits(payload, v.offset, 8, 'A' + h % 26);
      break;
    case VariableType::kTimeDate48:
      WriteBits(payload, v.offset, 32, seconds & 0xFFFFFFFFU);
      WriteBits(payload, v.offset + 32, 16, (cycle * 4099) & 0xFFFF);
      break;
    default:
      break;  // types the decoder does not read stay zero
  }
}

}  // namespace

void WriteBits(std::span<std::uint8_t> payload, std::uint32_t offset, int bits,
               std::uint64_t value) {
  // A value that does not fit is left out as a whole. The sum is made in 64 bits, so a large
  // offset cannot wrap round and pass the check.
  if (bits <= 0 || offset + static_cast<std::uint64_t>(bits) > payload.size() * 8ULL) return;
  if (offset % 8 == 0 && bits % 8 == 0) {
    for (int i = bits / 8 - 1, at = static_cast<int>(offset / 8); i >= 0; --i, ++at) {
      payload[static_cast<std::size_t>(at)] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return;
  }
  // Bit 0 is the top bit of the first byte. Writing 0b10 at offset 3 sets mask 0x10 and clears
  // 0x08; clearing matters because MakePayload writes over generated values.
  for (int i = 0; i < bits; ++i) {
    const std::uint32_t bit = offset + static_cast<std::uint32_t>(i);
    const auto mask = static_cast<std::uint8_t>(0x80U >> (bit % 8));
    if ((value >> (bits - 1 - i)) & 1U) {
      payload[bit / 8] |= mask;
    } else {
      payload[bit / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

std::uint16_t TrainModeAt(std::uint64_t seconds) {
  // STANDBY, READY, OPERATED, OPERATED with COUPLING: a minute each.
  static constexpr std::uint16_t kModes[] = {0x4000, 0x2000, 0x8000, 0x8100};
  // Second 200 falls in the fourth minute and gives 0x8100; after 240 seconds the sequence starts
  // again.
  return kModes[(seconds / 60) % std::size(kModes)];
}

std::vector<std::uint8_t> MakePayload(const Frame& frame, std::uint64_t cycle,
                                      std::uint64_t seconds, const TrainState& state) {
  std::vector<std::uint8_t> payload(frame.size / 8);
  for (const auto& v : frame.variables) {
    if (v) WriteVariable(payload, *v, cycle, seconds);
  }
  if (EndsWith(frame.name, "_PLC_OBITP_STS_M") && payload.size() > 89) {
    payload[88] = static_cast<std::uint8_t>(state.major);
    payload[89] = static_cast<std::uint8_t>(state.minor);
  } else if (EndsWith(frame.name, "_PLC_APS_STS_M") && payload.size() >= 14) {
    const std::uint16_t mode = state.train_mode != 0 ? state.train_mode : TrainModeAt(seconds);
    // Bit 96 is the start of byte 12, so the word fills bytes 12 and 13, hence the minimum size of
    // 14.
    WriteBits(payload, 96, 16, mode);
  } else if (EndsWith(frame.name, "_ERTMS_INFO_M") && payload.size() >= 64) {
    // The field is cleared first, so no generated bytes remain behind a short ID. "DRV-0042-ZTR"
    // fills bytes 48 to 59 and leaves 60 to 63 zero; a text over 16 bytes is cut.
    std::fill(payload.begin() + 48, payload.begin() + 64, 0);
    const std::size_t n = std::min<std::size_t>(state.driver_id.size(), 16);
    std::memcpy(payload.data() + 48, state.driver_id.data(), n);
  }
  return payload;
}

}  // namespace dpx::simtrain
