// One open-events cycle with 3 sources × 200 events: SDiag (tools/sdiagsim)
// and VT (tools/vtsink) on loopback, the shore left out.
#include <benchmark/benchmark.h>

#include "internal/openevents/openevents.h"
#include "tools/sdiagsim/sim.h"
#include "tools/vtsink/sink.h"

namespace dpx::openevents {
namespace {

void BmOpenEventsCycle3x200(benchmark::State& state) {
  sdiagsim::Simulator sim{sdiagsim::Options{}};
  auto port = sim.Start();
  vtsink::Options vo;
  vo.keep = false;
  vtsink::Sink sink(vo);
  auto vt_port = sink.Start();
  if (!port.ok() || !vt_port.ok()) {
    state.SkipWithError("cannot start the peers");
    // SkipWithError only marks the run as failed, so the function has to return by itself.
    return;
  }
  config::ServiceConfig cfg;
  cfg.sdiag.host = "127.0.0.1";
  cfg.sdiag.port = *port;
  (void)cfg.sdiag.ValidateAndFillURL();
  cfg.open_events.sdiag_endpoint = "/sdiag/openevents";
  cfg.open_events.sources = {"HMI1", "HMI2", "SDIAG"};
  // Keeps Run from calling SendAMQP, so the null connection below is not counted as a failed send
  // in each cycle.
  cfg.features.amqp_client_disabled = true;
  for (const auto& source : cfg.open_events.sources) {
    std::vector<sdiagsim::OpenEvent> events;
    for (int i = 0; i < 200; ++i) {
      // No id starts with INT or INF and no vehicle matches the expression below, so all 600
      // events reach the document. Without a mapping table, i = 5 becomes "E5_CAB2".
      events.push_back({fmt::format("E{}", i), std::to_string(i % 4), fmt::format("CAB{}", i % 3),
                        "2024-03-07T04:06:07"});
    }
    sim.SetOpenEvents(source, events);
  }
  vantor::client::Config vt;
  vt.host = "127.0.0.1";
  vt.port = *vt_port;
  auto vt_client = vantor::client::NewVTClient(vt, 5);
  RetrieveAndForwardOpenEventsTask task(
      cfg, "/v1/trainsystemsmonitoringdataopenevents", "4711", *vt_client, nullptr,
      std::make_shared<sdiag::Client>(cfg.sdiag), std::make_shared<const RE2>(R"(^U\d+_)"));
  // Only the cycles are timed; the peers, the events and the task are set up once beforehand.
  for (auto _ : state) {
    if (auto err = task.Run(async::Never())) state.SkipWithError(err.Message().c_str());
  }
  sink.Stop();
  sim.Stop();
}
// The cycle waits on sockets, so wall time is measured instead of CPU time.
BENCHMARK(BmOpenEventsCycle3x200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace dpx::openevents
