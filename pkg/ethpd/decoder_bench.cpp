// Decoding one 128-byte frame of the built-in definitions, as the AMQP
// measurements retriever does for every frame on every cycle.
#include <benchmark/benchmark.h>

#include <numeric>

#include "pkg/ethpd/decoder.h"

namespace dpx::ethpd {
namespace {

void BmDecode128ByteFrame(benchmark::State& state) {
  auto decoder = NewDecoder("4.87");
  if (!decoder.ok()) {
    state.SkipWithError(decoder.error().Message().c_str());
    return;
  }
  const char* frame = "ETH_A1_BCU_A1_INFO_M";
  std::vector<std::uint8_t> payload(128);
  // Fills the payload with 0 to 127, so neighbouring variables read different bytes.
  std::iota(payload.begin(), payload.end(), std::uint8_t{0});
  std::size_t values = 0;
  for (auto _ : state) {
    auto result = decoder->Decode(frame, std::span<const std::uint8_t>(payload));
    // Kept from the last pass for the counter below; the payload never changes, so each pass gives
    // the same number.
    values = result.values.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["variables"] =
      static_cast<double>(decoder->Definitions().at(frame).variables.size());
  // Can differ from the variables counter: a bitset is one variable but gives a value per named
  // item, and failed reads give none.
  state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BmDecode128ByteFrame);

void BmDecodeAndLookUpEveryValue(benchmark::State& state) {
  auto decoder = NewDecoder("4.87");
  if (!decoder.ok()) {
    state.SkipWithError(decoder.error().Message().c_str());
    return;
  }
  const char* frame = "ETH_A1_BCU_A1_INFO_M";
  std::vector<std::uint8_t> payload(128, 0x5A);
  std::vector<std::string> names;
  // Names are collected before the timed loop and copied into strings, since the result they come
  // from is a temporary.
  decoder->Decode(frame, std::span<const std::uint8_t>(payload))
      .values.ForEach([&](std::string_view n, const Value&) { names.emplace_back(n); });
  for (auto _ : state) {
    auto result = decoder->Decode(frame, std::span<const std::uint8_t>(payload));
    // The payload is the same one the names came from, so each lookup takes the path that finds a
    // value.
    for (const auto& n : names) benchmark::DoNotOptimize(result.values.Find(n));
  }
}
BENCHMARK(BmDecodeAndLookUpEveryValue);

}  // namespace
}  // namespace dpx::ethpd
