// What noting costs on the hottest path (every frame), against the plain
// atomic increment a bare counter would cost, and what the page's reading
// costs.
#include <benchmark/benchmark.h>

#include <atomic>

#include "pkg/flowboard/flowboard.h"

namespace dpx::flowboard {
namespace {

void BmPlainAtomicIncrement(benchmark::State& state) {
  static std::atomic<std::uint64_t> count{0};
  for (auto _ : state) count.fetch_add(1, std::memory_order_relaxed);
}
BENCHMARK(BmPlainAtomicIncrement)->Threads(1)->Threads(2)->UseRealTime();

void BmItemWithItsTime(benchmark::State& state) {
  static Board board;
  const auto at = Clock::now();
  for (auto _ : state) board.Item(Source::kFrames, at);
}
BENCHMARK(BmItemWithItsTime)->Threads(1)->Threads(2)->UseRealTime();

void BmSentToOneOfSixDestinations(benchmark::State& state) {
  Board board;
  const std::string names[] = {"VT",          "a/measurements.v1", "a/counters.v1",
                               "a/events.v1", "a/jru-data.v1",     "b/x"};
  std::size_t i = 0;
  for (auto _ : state) board.Sent(names[i++ % 6], {});
}
BENCHMARK(BmSentToOneOfSixDestinations);

void BmSnapshot(benchmark::State& state) {
  Board board;
  for (int i = 0; i < 8; ++i) board.Sent("dest" + std::to_string(i), errors::New("reason"));
  for (auto _ : state) benchmark::DoNotOptimize(board.Get());
}
BENCHMARK(BmSnapshot);

}  // namespace
}  // namespace dpx::flowboard
