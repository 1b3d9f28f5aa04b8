// Round trips of DoRequest against a local VT on a kept-alive connection.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/vantor/client/client.h"

namespace dpx::vantor::client {
namespace {

// Fixed JSON of about 2 kB, so that marshalling costs little more than a string copy and the round
// trip dominates.
class Doc final : public messages::Document {
 public:
  messages::MessageType Type() const override { return messages::kTypeMeasurements; }
  errors::Result<std::string> MarshalJSON() const override { return body; }
  std::string body =
      std::string(R"({"header":{"messageType":"x"},"data":")") + std::string(2000, 'A') + "\"}";
};

// Client and server share the process and talk over loopback. Each round trip is also timed by
// hand, because the median and the 99th percentile need the single samples.
void BmDoRequestKeptAlive(benchmark::State& state) {
  async::EventLoop loop;
  async::TaskCounter tasks;
  auto server = async::StartServerWithOptions(
      loop, tasks, "127.0.0.1", 0,
      kdhttp::HandlerFromFunc([](kdhttp::Request&, kdhttp::Response& res) { res.status = 204; }),
      {});
  Config cfg;
  cfg.host = "127.0.0.1";
  // The server was started on port 0, so the port the system chose is read back here.
  cfg.port = server->Port();
  auto client = *NewVTClient(cfg, 5);
  Envelope env{"/v2/trainsystemsmonitoringdatameasurements", "PUT", std::make_shared<Doc>(), false};
  // Sent before the measured loop, so that setting up the connection is not part of any sample.
  client->DoRequest(env);  // opens the connection
  std::vector<double> micros;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto err = client->DoRequestWithResult(env);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (err) state.SkipWithError(err.Message().c_str());
  }
  // Sorting makes a percentile an index: with 5000 samples the median is at 2500 and the 99th
  // percentile at 4950.
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  server->Shutdown();
  tasks.Wait();
}
BENCHMARK(BmDoRequestKeptAlive)->Iterations(5000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace dpx::vantor::client
