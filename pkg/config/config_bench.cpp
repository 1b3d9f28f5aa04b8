/*
 * Measures two costs of configuration loading: parsing one duration text, and turning a YAML text
 * into a filled record. The second path parses the text, merges it into an empty tree, overrides
 * one key and decodes the tree through the Bind overloads, which the decoder finds by
 * argument-dependent lookup.
 */
#include <benchmark/benchmark.h>

#include "pkg/config/duration.h"
#include "pkg/config/loader.h"

namespace {

struct Section {
  std::string host;
  int port = 0;
  dpx::config::Duration timeout{0};
  std::vector<std::string> list;
};
struct Record {
  std::map<std::string, Section> sections;
};
void Bind(dpx::config::Decoder& d, Section& s) {
  d.Field("host", s.host).Field("port", s.port).Field("timeout", s.timeout).Field("list", s.list);
}
void Bind(dpx::config::Decoder& d, Record& r) { d.Field("sections", r.sections); }

void BmParseDuration(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(dpx::config::ParseDuration("1h30m15.5s"));
}
BENCHMARK(BmParseDuration);

// A configuration about the size of the service's: 14 sections of a few keys.
void BmParseMergeDecode(benchmark::State& state) {
  // The text is built before the timed loop, so formatting it does not count.
  std::string text = "sections:\n";
  for (int i = 0; i < 14; ++i) {
    text += fmt::format(
        "  s{}:\n    host: host{}\n    port: {}\n    timeout: {}s\n    list: [a, b, c]\n", i, i,
        1000 + i, i + 1);
  }
  dpx::config::Environment env = {{"BENCH__SECTIONS__S3__PORT", "9000"}, {"AMQP_URL", "amqp://x"}};
  dpx::config::CustomMapping mapping = {{"AMQP_URL", "sections.s1.host"}};
  for (auto _ : state) {
    auto doc = dpx::yaml::Parse(text);
    // Each iteration starts from an empty table, so the port override below never carries over.
    dpx::yaml::Node tree = dpx::yaml::Node::Mapping();
    dpx::config::Merge(tree, std::move(doc).value());
    dpx::config::SetKey(tree, "sections.s3.port", dpx::yaml::Node::Scalar("9000", true));
    Record r;
    benchmark::DoNotOptimize(dpx::config::Decode(tree, r));
  }
}
BENCHMARK(BmParseMergeDecode);

}  // namespace
