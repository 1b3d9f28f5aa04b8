// XMLDecode on a realistic open-events answer (200 Status elements, each with
// environment data), against a bare Expat parse of the same bytes (no
// handlers) as the baseline of the same run.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

#include "internal/alarms/uic50405/uic50405.h"

namespace dpx::alarms {
namespace {

// Builds the input both benchmarks share: 200 events of four elements (Status, EnvD and two Data)
// plus the root, Header and StatusInfo, 803 elements in all, far under the default limit of
// 200,000.
std::string OpenEventsDocument() {
  std::string doc =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<DiagnosticDataTransmission xmlns="urn:uic:559" schemaVer="00.02" id="sdiag-1">)"
      R"(<Header operator="ZTR" dType="HMI" dId="1" veh="4711" cTs="2024-03-07T04:06:07"/>)"
      "<StatusInfo>";
  for (int i = 0; i < 200; ++i) {
    doc += fmt::format(
        R"(<Status id="E{0}" lv="{1}" tp="1" veh="CAB{2}" st="1" fTs="2024-03-07T04:{3:02}:07" nb="{0}">)"
        R"(<EnvD id="ENV{0}" ver="1"><Data id="speed" preval="12.5" val="13.0" postval="13.5"/>)"
        R"(<Data id="line_voltage" preval="1500" val="1498" postval="1502"/></EnvD></Status>)",
        i, i % 4, i % 3, i % 60);
  }
  doc += "</StatusInfo></DiagnosticDataTransmission>";
  return doc;
}

void BmXmlDecodeOpenEvents200(benchmark::State& state) {
  const std::string doc = OpenEventsDocument();
  for (auto _ : state) {
    auto got = XMLDecode(doc);
    // The count is checked as well as ok(), so a run that parses the text but fails to fill the
    // record is not timed as a success. ok() comes first because a failed result holds no record
    // to look into.
    if (!got.ok() || got->StatusInfo.Status.size() != 200) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BmXmlDecodeOpenEvents200);

void BmBareExpatOpenEvents200(benchmark::State& state) {
  const std::string doc = OpenEventsDocument();
  for (auto _ : state) {
    // An Expat parser is made for one document, so creating and freeing it is part of the measured
    // work. XML_TRUE below marks the buffer as the whole input.
    XML_Parser p = XML_ParserCreate(nullptr);
    auto st = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    if (st != XML_STATUS_OK) state.SkipWithError("parse failed");
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BmBareExpatOpenEvents200);

}  // namespace
}  // namespace dpx::alarms
