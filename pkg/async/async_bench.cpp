// Cost of handing an element from one task to another through a queue.
#include <benchmark/benchmark.h>

#include <thread>

#include "pkg/async/queue.h"

namespace dpx::async {
namespace {

void BM_QueueHandOff(benchmark::State& state) {
  Queue<int> q(static_cast<std::size_t>(state.range(0)));
  std::thread consumer([&] {
    while (q.Receive().second == QueueStatus::kOk) {
    }
  });
  int i = 0;
  for (auto _ : state) q.Send(i++);
  q.Close();
  consumer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueHandOff)->Arg(0)->Arg(42)->UseRealTime();

}  // namespace
}  // namespace dpx::async
