// Uploads through the whole endpoint: a 20-event pam559 file over HTTP into
// the alarm queue, with the alarm handler draining it to a local VT. The
// baseline is the same request to an endpoint that only answers 200.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "internal/alarms/fake_vt.h"
#include "internal/alarms/handler.h"
#include "internal/alarms/pam559.h"
#include "internal/api/handler.h"
#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/logging/logger.h"

namespace dpx::api {
namespace {

namespace pam559 = alarms::pam559;

// Both benchmarks send this one multipart item. The seed is set anew on each call, so every call
// builds the same document and the two runs upload equal content.
httplib::MultipartFormDataItems File() {
  pam559::Document d;
  // Environment data of varying values, so that the file compresses like a
  // real one (about 5 KB for 20 events).
  std::uint32_t seed = 12345;
  // The arithmetic is unsigned 32-bit and wraps by definition. The first step from 12345 gives
  // 3554416254, so the first value of event E0 becomes "16254" after the remainder by 100000.
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int i = 0; i < 20; ++i) {
    // Odd events get st "1" and even ones "0": event 3 is E3 of vehicle 2403 with st "1".
    d.events.push_back({.id = "E" + std::to_string(i),
                        .lv = "A",
                        .veh = std::to_string(2400 + i),
                        .st = i % 2 ? "1" : "0",
                        .gts = "2024-05-01T12:30:45.123",
                        .gps = true,
                        .lat = 47.3f,
                        .lon = 8.5f});
    for (int k = 0; k < 40; ++k) {
      d.events.back().data.emplace_back("V" + std::to_string(k), std::to_string(next() % 100000));
    }
  }
  return {{"file", pam559::Gzip(pam559::XML(d)), "pam559_20240501.gz", "application/gzip"}};
}

// Sorts the samples in place and reads the percentiles by index. An empty vector must return
// before the indexing.
void Report(benchmark::State& state, std::vector<double>& micros, std::size_t bytes) {
  std::sort(micros.begin(), micros.end());
  if (micros.empty()) return;
  state.counters["p50_us"] = micros[micros.size() / 2];
  // With 500 samples this is index 495, so four slower uploads lie above it.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  // The rate is the count divided by the measured time, which is wall time because of UseRealTime.
  state.counters["uploads_per_s"] =
      benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

// Server, client and timing are shared by both benchmarks, so their results differ by the handler
// passed in.
void Upload(benchmark::State& state, std::shared_ptr<kdhttp::Handler> handler) {
  async::EventLoop loop;
  async::TaskCounter tasks;
  // Port 0 lets the system choose a free port, which the client then asks the server for.
  auto server = async::StartServerWithOptions(loop, tasks, "127.0.0.1", 0, handler, {});
  httplib::Client client("127.0.0.1", server->Port());
  // Without this, small writes could be held back until an acknowledgement comes, which would
  // distort the latencies.
  client.set_tcp_nodelay(true);
  const auto items = File();
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Put("/v1/ztrpriorityalarms", items);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    // The result is tested first because a failed request carries no response to read a status
    // from.
    if (!res || res->status != 200) state.SkipWithError("upload not accepted");
  }
  Report(state, micros, items[0].content.size());
  server->Shutdown();
  tasks.Wait();
}

void BmUploadIntoQueueDrainedToVt(benchmark::State& state) {
  logging::SetOutputs({});  // every tracker decision would log at debug level otherwise
  alarms::testing::FakeVT vt;
  // With room for 10 uploads, a handler that falls behind makes the uploads wait, and that wait is
  // part of the measured time.
  auto queue = std::make_shared<alarms::AlarmQueue>(10);
  // A ttl of zero: every event of every upload is forwarded.
  std::shared_ptr<outbox::Outbox> box = outbox::NewMemoryOutbox(64 << 20);
  auto handler = alarms::NewEventMessageHandler(
      nullptr, queue, "/v2/trainsystemsmonitoringdataconditionmonitoringevents", "1234", box,
      nullptr, {true, false, {}}, std::make_shared<const RE2>("^U\\d+_"),
      alarms::NewInMemoryTracker(std::chrono::nanoseconds(0)));
  async::EventLoop loop;
  async::StopSignal stop;
  async::TaskCounter tasks;
  handler->Start(loop, stop, tasks);
  alarms::StartEventDrainers(loop, stop, tasks, box, vt.Client(), nullptr, "1234");
  auto api = New("dpx_ztr", alarms::NewAlarmService(queue, stop));
  Upload(state, *api);
  // Upload has shut the server down by now. Cancelling and then waiting lets the drainers end
  // before the requests are counted.
  stop.Cancel();
  tasks.Wait();
  state.counters["vt_requests"] = static_cast<double>(vt.Requests().size());
}
BENCHMARK(BmUploadIntoQueueDrainedToVt)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The empty handler leaves the response at its default of 200, so what is measured is HTTP,
// routing and reading the body.
void BmBaselineUploadAnswered200(benchmark::State& state) {
  auto router = kdhttp::NewRouter("dpx_ztr");
  auto group = kdhttp::NewRouteGroup();
  group->WithHandlerFunc("/v{version}/ztrpriorityalarms", "PUT", "x",
                         [](kdhttp::Request&, kdhttp::Response&) {});
  group->WithRouteOptions("/v{version}/ztrpriorityalarms", "PUT", {.max_body_bytes = 2u << 20});
  (void)(*router)->RegisterGroup(group);
  Upload(state, *router);
}
BENCHMARK(BmBaselineUploadAnswered200)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace dpx::api
