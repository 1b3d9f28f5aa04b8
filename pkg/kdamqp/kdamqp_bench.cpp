// Settled sends against the broker of DPX_TEST_AMQP_URL (scripts/artemis.sh):
// throughput from one and two threads, first send with attach against a
// reused link, and the resident memory of one connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/message_builder.h"

namespace dpx::kdamqp {
namespace {

// The kernel's line reads like "VmRSS:    5120 kB": dropping the six characters of the label
// leaves "    5120 kB", where stol skips the blanks and stops at the unit, giving 5120. Without
// such a line the result is -1.
long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// conn stays null when no URL is set or the connection is not operational; the benchmarks test for
// that and skip.
struct Shared {
  async::StopSignal stop;
  async::TaskCounter tasks;
  std::shared_ptr<AMQPConnection> conn;
  long rss_before = 0;
  long rss_after = 0;
};

Shared* Get() {
  // A function-local static is initialised once even when two benchmark threads arrive together,
  // so they share one connection. It is never deleted, so no teardown runs at exit.
  static Shared* s = [] {
    auto* s = new Shared;
    const char* url = std::getenv("DPX_TEST_AMQP_URL");
    if (!url) return s;
    ConnectionSettings cfg;
    cfg.url = url;
    cfg.authentication = "SASL";
    // A std::string cannot be built from a null pointer, so an unset variable becomes an empty
    // string.
    cfg.credential = std::getenv("DPX_TEST_AMQP_USER") ? std::getenv("DPX_TEST_AMQP_USER") : "";
    cfg.secret = std::getenv("DPX_TEST_AMQP_PASSWORD") ? std::getenv("DPX_TEST_AMQP_PASSWORD") : "";
    s->rss_before = RSSKiB();
    auto c = NewAMQPConnection(s->stop, s->tasks, cfg);
    if (c.ok() && (*c)->IsOperational()) s->conn = *c;
    s->rss_after = RSSKiB();
    return s;
  }();
  return s;
}

// Sets the subject and body that Build() insists on, which is why the result is dereferenced
// unchecked; Build() adds the creation time.
Message Msg(const std::string& address) {
  return *NewMessageBuilder()
              .WithTo(address)
              .WithSubject(address)
              .WithPriority(4)
              .WithProperty("sequence", std::int64_t{1})
              .WithPayload(Table{{"enumeration", proton::value(std::string("bench"))}})
              .Build();
}

void BmSettledSend(benchmark::State& state) {
  auto* s = Get();
  if (!s->conn) {
    state.SkipWithError("no broker: set DPX_TEST_AMQP_URL");
    return;
  }
  const std::string address = "pubsub/quil/toshore/bench/dpx/measurements.v1";
  // One link per thread, bench-tx-0 and bench-tx-1, over the same connection.
  const std::string link = "bench-tx-" + std::to_string(state.thread_index());
  Message m = Msg(address);
  for (auto _ : state) {
    if (auto err = s->conn->Send(s->stop, link, address, m)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because a sender waiting for the broker uses little CPU and CPU time would
// overstate the rate.
BENCHMARK(BmSettledSend)->Threads(1)->Threads(2)->UseRealTime();

void BmFirstSendWithAttach(benchmark::State& state) {
  auto* s = Get();
  if (!s->conn) {
    state.SkipWithError("no broker: set DPX_TEST_AMQP_URL");
    return;
  }
  // Static, so the numbering goes on if the library calls this function again and no link name
  // repeats within the process.
  static std::atomic<int> n{0};
  const std::string address = "queue/dpx-bench-attach";
  Message m = Msg(address);
  for (auto _ : state) {
    if (auto err = s->conn->Send(s->stop, "bench-attach-" + std::to_string(n++), address, m)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
}
// Each iteration takes a new link name, so the fixed count limits a run to 200 of them.
BENCHMARK(BmFirstSendWithAttach)->Iterations(200)->UseRealTime()->Unit(benchmark::kMillisecond);

void BmSendOnReusedLink(benchmark::State& state) {
  auto* s = Get();
  if (!s->conn) {
    state.SkipWithError("no broker: set DPX_TEST_AMQP_URL");
    return;
  }
  // Same address as the attach benchmark, so the two differ in the link name alone.
  const std::string address = "queue/dpx-bench-attach";
  Message m = Msg(address);
  for (auto _ : state) {
    if (auto err = s->conn->Send(s->stop, "bench-reused", address, m)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  // The first figure was fixed when Get() connected; the second is read now and includes whatever
  // earlier benchmarks left in memory.
  state.counters["rss_connection_kib"] = static_cast<double>(s->rss_after - s->rss_before);
  state.counters["rss_now_kib"] = static_cast<double>(RSSKiB());
}
BENCHMARK(BmSendOnReusedLink)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dpx::kdamqp
