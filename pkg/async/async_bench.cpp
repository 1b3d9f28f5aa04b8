// Cost of handing an element from one task to another through a queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/async/queue.h"

namespace dpx::async {
namespace {

void BmQueueHandOff(benchmark::State& state) {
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
BENCHMARK(BmQueueHandOff)->Arg(0)->Arg(42)->UseRealTime();

}  // namespace
}  // namespace dpx::async

namespace dpx::async {
namespace {

// Several senders at once, as the per-frame sources feed the filter stage.
void BmQueueHandOffFromManySenders(benchmark::State& state) {
  Queue<int> q(static_cast<std::size_t>(state.range(0)));
  constexpr int kSenders = 8;
  std::atomic<bool> done{false};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        if (q.Send(1) != QueueStatus::kOk) return;
      }
    });
  }
  for (auto _ : state) benchmark::DoNotOptimize(q.Receive());
  done = true;
  q.Close();
  for (auto& t : senders) t.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BmQueueHandOffFromManySenders)->Arg(0)->Arg(42)->UseRealTime();

}  // namespace
}  // namespace dpx::async
