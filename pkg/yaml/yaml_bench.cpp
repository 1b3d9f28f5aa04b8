/*
 * Measures how fast Parse goes through a large document in strict mode. The text is generated once
 * into a static, before the timed loop, so its cost stays out of the figures.
 */
#include <benchmark/benchmark.h>

#include "pkg/yaml/yaml.h"

namespace {

// About 8 MB shaped like frame definitions: frames with lists of variables.
std::string FrameDefinitionsLike() {
  std::string text;
  for (int f = 0; text.size() < 8'000'000; ++f) {
    // The running number f in each frame name keeps the top-level keys distinct; a repeated one
    // would make strict parsing fail and skip the benchmark.
    text += fmt::format("ETH_A{}_FRAME_{}:\n  group: 239.192.0.{}\n  port: {}\n  variables:\n",
                        f % 9, f, f % 250, 20000 + f);
    for (int v = 0; v < 40; ++v) {
      text += fmt::format(
          "    - name: VAR_{}_{}\n      type: UINT16\n      offset: {}\n      description: \"a "
          "variable\"\n",
          f, v, v * 16);
    }
  }
  return text;
}

void BmParseStrict(benchmark::State& state) {
  static const std::string text = FrameDefinitionsLike();
  dpx::yaml::ParseOptions options;
  options.strict = true;
  for (auto _ : state) {
    auto doc = dpx::yaml::Parse(text, options);
    if (!doc.ok()) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BmParseStrict)->Unit(benchmark::kMillisecond);

}  // namespace
