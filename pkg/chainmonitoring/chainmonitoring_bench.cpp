// Costs on the hot paths of chain monitoring: a rate increment shared by
// tasks, one flush of a store of realistic size, and filling one check with
// many titles (each get-or-create against a plain creation of the metric,
// the baseline).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pkg/async/testing/simulated_time_source.h"
#include "pkg/chainmonitoring/spooler.h"
#include "pkg/chainmonitoring/store.h"

namespace dpx::chainmonitoring {
namespace {

void BmRateIncrement(benchmark::State& state) {
  static std::shared_ptr<RateMetric> rate = *RateMetric::New("FromRS_x", "ethpd");
  for (auto _ : state) rate->Increment();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmRateIncrement)->Threads(1)->Threads(2)->UseRealTime();

void BmFlushStore(benchmark::State& state) {
  namespace fs = std::filesystem;
  const async::testing::SimulatedTimeSource fixed(std::chrono::system_clock::now());
  Store store(fixed);  // time stands still: no sample ever expires
  for (int i = 0; i < 100; ++i) {
    store.Rate("dpx_ztr", "FromRS_source" + std::to_string(i), "ethpd")->IncrementBy(i * 1000);
    store.Gauge("dpx_ztr", "FromRS_gauge" + std::to_string(i), "value")->SetValue(i * 1.5);
  }
  for (int h = 0; h < 10; ++h) {
    auto hist =
        store.Histogram("dpx_ztr", "ToQUIL_VT_h" + std::to_string(h), std::chrono::minutes(1));
    for (int i = 0; i < 1000; ++i) hist->Append((i * 37) % 1000 / 10.0);
  }
  std::string pattern = (fs::temp_directory_path() / "cm_bench_XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  SpoolerOptions options;
  options.default_spool_directory = dir.string();
  Spooler spooler(store, options);
  Config cfg;
  cfg.service = "dpx_ztr";
  cfg.spool_directory = dir.string();
  if (auto err = spooler.Configure(cfg)) state.SkipWithError(err.Message().c_str());
  for (auto _ : state) {
    if (auto err = spooler.Flush()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BmFlushStore)->Unit(benchmark::kMicrosecond);

// Baseline: the metrics alone, as many as the store below holds.
void BmNewRates(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<std::shared_ptr<RateMetric>> rates;
    for (int i = 0; i < state.range(0); ++i) {
      rates.push_back(*RateMetric::New("FromRS_level" + std::to_string(i), "alarms"));
    }
    benchmark::DoNotOptimize(rates.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BmNewRates)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Get-or-create of that many distinct titles in one check, each asked for
// twice (a creation and a lookup).
void BmStoreManyTitles(benchmark::State& state) {
  for (auto _ : state) {
    Store store;
    for (int i = 0; i < state.range(0); ++i) {
      const std::string title = "FromRS_level" + std::to_string(i);
      store.Rate("dpx_ztr", title, "alarms")->Increment();
      store.Rate("dpx_ztr", title, "alarms")->Increment();
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BmStoreManyTitles)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dpx::chainmonitoring
