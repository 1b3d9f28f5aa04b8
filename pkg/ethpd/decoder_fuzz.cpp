// Fuzzes frame decoding: random payloads for random frames of a baseline of
// the built-in definitions, and random payloads for a frame made of random
// variables (any type at any offset, bitsets with random items).
//
// Properties beyond "no crash, no leak":
// - decoding is repeatable: the same payload gives the same values and errors;
// - every value listed is found by its name;
// - an unknown frame gives no values and "frame not defined";
// - a payload at least as long as the frame, whose variables all lie within
//   its size, decodes without an error; an empty payload gives no values.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/ethpd/decoder.h"
#include "pkg/ethpd/definitions/definitions.h"
#include "tests/fuzz/property.h"

namespace ethpd = dpx::ethpd;
namespace model = dpx::ethpd::model;

namespace {

using dpx::fuzz::Check;

std::string Text(const dpx::errors::Error& e) { return e ? e.Message() : std::string(); }

struct FrameCase {
  std::string name;
  std::size_t bytes = 0;  // the frame's size in whole bytes
  bool fits = false;      // every variable lies within the frame's size
};

struct Baseline {
  std::unique_ptr<ethpd::Decoder> decoder;
  std::vector<FrameCase> frames;  // by name, so that an index means the same frame every run
};

// A variable of a type that the decoder reads, lying within the frame's
// size, bitset items within their variable.
bool Fits(const model::Frame& frame) {
  using T = model::VariableType;
  for (const auto& v : frame.variables) {
    if (v->type == T::kUnknown || v->type == T::kAntivalent8 || v->type == T::kBoolean8 ||
        static_cast<int>(v->type) >= static_cast<int>(T::kEnum8)) {
      return false;
    }
    const int length = model::Length(v->type);
    if (v->offset + static_cast<std::uint64_t>(length) > frame.size) return false;
    if (model::IsBitset(v->type)) {
      for (const auto& item : v->items) {
        if (item.index < 0 || item.index >= length) return false;
      }
    }
  }
  return true;
}

std::vector<Baseline>& Baselines() {
  static std::vector<Baseline> baselines = [] {
    auto definitions = ethpd::definitions::Load();
    Check(definitions.ok(), "the built-in definitions load");
    std::vector<Baseline> out;
    for (auto& [version, frames] : *definitions) {
      Baseline b;
      for (const auto& [name, frame] : frames) {
        b.frames.push_back({name, (frame.size + 7) / 8, Fits(frame)});
      }
      std::sort(b.frames.begin(), b.frames.end(),
                [](const FrameCase& x, const FrameCase& y) { return x.name < y.name; });
      b.decoder = std::make_unique<ethpd::Decoder>(
          ethpd::NewDecoderWithDefinitions(frames, model::KeepFrameLocationPrefixes()));
      out.push_back(std::move(b));
    }
    return out;
  }();
  return baselines;
}

// Equal values, NaNs included: floats are compared bit by bit.
bool Same(const ethpd::Value& a, const ethpd::Value& b) {
  if (a.index() != b.index()) return false;
  if (const float* fa = std::get_if<float>(&a)) {
    const float* fb = std::get_if<float>(&b);
    return std::memcmp(fa, fb, sizeof(float)) == 0;
  }
  return a == b;
}

void CheckDecode(const ethpd::Decoder& decoder, const FrameCase& frame,
                 const std::vector<std::uint8_t>& payload) {
  std::span<const std::uint8_t> bytes(payload);
  ethpd::DecodeResult first = decoder.Decode(frame.name, bytes);
  ethpd::DecodeResult second = decoder.Decode(frame.name, bytes);
  Check(Text(first.error) == Text(second.error), "decoding fails the same way twice");
  auto entries = first.values.Entries();
  auto again = second.values.Entries();
  Check(entries.size() == again.size(), "decoding gives the same values twice");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Check(entries[i].first == again[i].first && Same(entries[i].second, again[i].second),
          "decoding gives the same values twice");
  }
  Check(entries.size() == first.values.size(), "the value count matches the values listed");
  for (const auto& [name, value] : entries) {
    const ethpd::Value* found = first.values.Find(name);
    Check(found != nullptr, "every value listed is found by its name");
  }
  if (payload.empty()) Check(first.values.empty(), "an empty payload gives no values");
  if (frame.fits && payload.size() >= frame.bytes) {
    Check(!first.error, "a whole payload of a well-formed frame decodes without an error");
  }
}

model::Frame RandomFrame(FuzzedDataProvider& in) {
  model::Frame frame;
  frame.name = "ETH_A1_FUZZ_M";
  frame.size = in.ConsumeIntegralInRange<std::uint32_t>(0, 2048);
  for (int n = in.ConsumeIntegralInRange<int>(0, 24); n > 0; --n) {
    auto v = std::make_shared<model::Variable>();
    v->name = "V" + std::to_string(frame.variables.size());
    v->type = static_cast<model::VariableType>(in.ConsumeIntegralInRange<int>(0, 20));
    v->offset = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint32_t>(0, 2100)
                                 : in.ConsumeIntegral<std::uint32_t>();
    if (model::IsBitset(v->type) || v->type == model::VariableType::kEnum4) {
      for (int k = in.ConsumeIntegralInRange<int>(0, 6); k > 0; --k) {
        model::Item item;
        item.name = v->name + "_I" + std::to_string(v->items.size());
        item.index = in.ConsumeIntegralInRange<int>(-2, 40);
        v->items.push_back(std::move(item));
      }
    }
    frame.variables.push_back(std::move(v));
  }
  frame.variables = frame.variables.Sorted();
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)Baselines();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange<int>(0, 7);
  if (mode == 0) {
    // A frame of random variables.
    model::Frame frame = RandomFrame(in);
    FrameCase c{frame.name, (frame.size + 7) / 8, Fits(frame)};
    model::Frames frames;
    frames.emplace(frame.name, frame);
    ethpd::Decoder decoder = ethpd::NewDecoderWithDefinitions(std::move(frames), {});
    CheckDecode(decoder, c, in.ConsumeRemainingBytes<std::uint8_t>());
    return 0;
  }
  Baseline& b = Baselines()[in.ConsumeIntegralInRange<std::size_t>(0, Baselines().size() - 1)];
  if (mode == 1) {
    std::string name = in.ConsumeRandomLengthString(40);
    auto r = b.decoder->Decode(name, in.ConsumeRemainingBytes<std::uint8_t>());
    bool known = std::any_of(b.frames.begin(), b.frames.end(),
                             [&](const FrameCase& f) { return f.name == name; });
    if (!known) {
      Check(r.values.empty() && r.error.Is(ethpd::ErrFrameNotDefined),
            "an unknown frame gives no values and \"frame not defined\"");
    }
    return 0;
  }
  const FrameCase& frame = b.frames[in.ConsumeIntegralInRange<std::size_t>(0, b.frames.size() - 1)];
  std::vector<std::uint8_t> payload = in.ConsumeRemainingBytes<std::uint8_t>();
  // Short inputs stand for whole frames often enough: pad them with a byte.
  if (mode == 2 && payload.size() < frame.bytes) payload.resize(frame.bytes, 0xA5);
  CheckDecode(*b.decoder, frame, payload);
  return 0;
}
