// Costs of recording on the hot paths and of one scrape.
#include <benchmark/benchmark.h>

#include "pkg/metrics/metrics.h"

namespace dpx::metrics {
namespace {

void BmCounterWithLabels(benchmark::State& state) {
  // The static is shared by all threads of a run, so the two-thread case measures contention on
  // one label set. Wall-clock time is used because CPU time would leave out time spent waiting.
  static auto vec =
      prometheus::NewCounterVec("c_total", "C.", {"device", "address", "frame_name", "result"});
  const std::vector<std::string> labels{"eth0", "239.1.1.1:5000", "ETH_A2_PLC", "ok"};
  for (auto _ : state) vec->With(labels).Inc();
}
BENCHMARK(BmCounterWithLabels)->Threads(1)->Threads(2)->UseRealTime();

void BmExposition(benchmark::State& state) {
  prometheus::Registry registry;
  auto h = prometheus::NewHistogramVec("h_seconds", "H.", {"path", "status"});
  auto c = prometheus::NewCounterVec("c_total", "C.", {"path", "status"});
  (void)registry.Register(h);
  (void)registry.Register(c);
  (void)registry.Register(prometheus::NewProcessCollector());
  // Fifty paths give each vector 50 label sets, with one observation apiece from 0 to 0.49
  // seconds, so every scrape renders the same number of label sets.
  for (int i = 0; i < 50; ++i) {
    h->With({"/p" + std::to_string(i), "200"}).Observe(0.01 * i);
    c->With({"/p" + std::to_string(i), "200"}).Inc();
  }
  // Gathering and rendering are both timed.
  for (auto _ : state) benchmark::DoNotOptimize(prometheus::WriteText(registry.Gather()));
}
BENCHMARK(BmExposition)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dpx::metrics
