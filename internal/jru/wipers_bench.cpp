// Telegram bytes per second through the wiper chain, beside a plain copy of
// the same bytes (each round restores the telegram as received, so both
// include that copy).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "internal/jru/telegram.h"
#include "internal/jru/wipers.h"

namespace dpx::jru {
namespace {

// Ten messages of 20 to 200 bytes, three of them STM messages.
Telegram Sample() {
  std::mt19937 rng(7);
  std::vector<Telegram> parts;
  for (int i = 0; i < 10; ++i) {
    if (i % 3 == 0) {
      parts.push_back(NewSTMMessage(2, 177, rng()));
    } else {
      Telegram m = NewMessage(static_cast<std::uint8_t>(i), 20 + rng() % 181, 0);
      for (std::size_t b = 3; b < m.size(); ++b) m[b] = static_cast<std::uint8_t>(rng());
      parts.push_back(m);
    }
  }
  return Concatenate(parts);
}

const std::map<std::string, config::SensitiveDataConfig> kConfigured{
    {"driver_card", {.byte_offset = 4, .bit_offset = 3, .size_in_bits = 40}},
    {"train_running_number", {.byte_offset = 10, .bit_offset = 0, .size_in_bits = 16}}};

void BmCopyTelegram(benchmark::State& state) {
  const Telegram received = Sample();
  Telegram data(received.size());
  for (auto _ : state) {
    std::memcpy(data.data(), received.data(), received.size());
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * received.size()));
}
BENCHMARK(BmCopyTelegram);

void BmWipeTelegram(benchmark::State& state) {
  const Telegram received = Sample();
  auto chain = NewSensitiveDataWiper(kConfigured);
  Telegram data(received.size());
  for (auto _ : state) {
    std::memcpy(data.data(), received.data(), received.size());
    if (chain->Wipe(data)) state.SkipWithError("wipe failed");
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * received.size()));
}
BENCHMARK(BmWipeTelegram);

}  // namespace
}  // namespace dpx::jru
