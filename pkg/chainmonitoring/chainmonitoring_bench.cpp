// Costs on the hot paths of chain monitoring: a rate increment shared by
// tasks, and one flush of a store of realistic size.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "pkg/chainmonitoring/spooler.h"
#include "pkg/chainmonitoring/store.h"

namespace dpx::chainmonitoring {
namespace {

void BM_RateIncrement(benchmark::State& state) {
  static std::shared_ptr<RateMetric> rate = *RateMetric::New("FromRS_x", "ethpd");
  for (auto _ : state) rate->Increment();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RateIncrement)->Threads(1)->Threads(2)->UseRealTime();

void BM_FlushStore(benchmark::State& state) {
  namespace fs = std::filesystem;
  const TimePoint fixed = std::chrono::system_clock::now();
  Store store([fixed] { return fixed; });  // no sample ever expires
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
BENCHMARK(BM_FlushStore)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dpx::chainmonitoring
