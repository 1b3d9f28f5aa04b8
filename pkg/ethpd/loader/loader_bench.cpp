// Loading the built-in definitions: all eight files parsed, deduplicated and
// annotated, as every decoder start does.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "pkg/ethpd/definitions/definitions.h"
#include "pkg/ethpd/loader/loader.h"

namespace dpx::ethpd {
namespace {

double ProcessCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Wall time is what start-up waits for; the loader spreads the files over
// the processors, so the CPU time of every thread is reported as well.
void BmLoadBuiltInTree(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state) {
    double start = ProcessCpuMs();
    auto defs = loader::Load(definitions::Resources(), "resources");
    cpu += ProcessCpuMs() - start;
    if (!defs.ok()) state.SkipWithError(defs.error().Message().c_str());
    state.PauseTiming();
    defs = errors::Error(errors::New("dropped"));
    state.ResumeTiming();
  }
  state.counters["cpu_ms_all_threads"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BmLoadBuiltInTree)->Unit(benchmark::kMillisecond);

void BmParseFramesFile(benchmark::State& state) {
  auto file = definitions::Resources().ReadFile("resources/4.87_frames.yml");
  for (auto _ : state) {
    auto frames = loader::ParseFrames(file->data);
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file->data.size()));
}
BENCHMARK(BmParseFramesFile)->Unit(benchmark::kMillisecond);

void BmParseDescriptionsFile(benchmark::State& state) {
  auto file = definitions::Resources().ReadFile("resources/4.87_descriptions.yml");
  for (auto _ : state) {
    auto d = loader::ParseDescriptions(file->data);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file->data.size()));
}
BENCHMARK(BmParseDescriptionsFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dpx::ethpd

#include <yaml.h>
namespace {
void BmRawEvents(benchmark::State& state) {
  auto file = dpx::ethpd::definitions::Resources().ReadFile("resources/4.87_frames.yml");
  for (auto _ : state) {
    yaml_parser_t p;
    yaml_parser_initialize(&p);
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(file->data.data()),
                                 file->data.size());
    yaml_event_t e;
    int n = 0;
    while (yaml_parser_parse(&p, &e)) {
      bool end = e.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&e);
      ++n;
      if (end) break;
    }
    yaml_parser_delete(&p);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(file->data.size()));
}
BENCHMARK(BmRawEvents)->Unit(benchmark::kMillisecond);
}  // namespace

#include <malloc.h>
namespace {
// Heap held by the definitions of one baseline once the others are dropped,
// as a decoder keeps them.
void BmMemoryOfOneBaseline(benchmark::State& state) {
  double held = 0;
  for (auto _ : state) {
    auto before = mallinfo2().uordblks;
    auto defs = dpx::ethpd::definitions::Load();
    auto all = mallinfo2().uordblks;
    std::erase_if(*defs, [](const auto& entry) { return entry.first != "4.87"; });
    auto one = mallinfo2().uordblks;
    held = static_cast<double>(one - before);
    state.counters["all_baselines_MB"] = static_cast<double>(all - before) / 1e6;
    // What the service keeps: no descriptions.
    dpx::ethpd::model::DropDescriptions(defs->begin()->second);
    state.counters["one_baseline_bare_MB"] =
        static_cast<double>(mallinfo2().uordblks - before) / 1e6;
  }
  state.counters["one_baseline_MB"] = held / 1e6;
}
BENCHMARK(BmMemoryOfOneBaseline)->Iterations(3)->Unit(benchmark::kMillisecond);
}  // namespace
