// Draining a backlog to the broker of DPX_TEST_AMQP_URL (scripts/artemis.sh):
// 100,000 telegrams of 1 KB, stored on disk, sent by the shore drainer, as a
// ratio to the baseline of kdamqp_bench (settled sends one after another on
// one link) sending the same messages in the same run.
//
//   DPX_TEST_AMQP_URL=... build/ci/internal/outbox/outbox_drain_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <proton/binary.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "internal/outbox/drainer.h"
#include "internal/outbox/payload.h"
#include "internal/outbox/sinks.h"
#include "pkg/async/event_loop.h"
#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/message_builder.h"
#include "pkg/logging/logger.h"

namespace dpx::outbox {
namespace {

// 100,000 times 1024 bytes are 102.4 MB of telegrams, well below the 512 MB the outbox is given.
constexpr int kMessages = 100'000;
constexpr std::size_t kTelegramBytes = 1024;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// What both benchmarks use: one connection to the broker, and the rate that the baseline leaves
// for the drain benchmark.
struct Shared {
  async::StopSignal stop;
  async::TaskCounter tasks;
  std::shared_ptr<kdamqp::AMQPConnection> conn;
  double baseline_per_second = 0;
};

// Connects once, on the first call, and returns the same object from then on. The object is never
// deleted, so it is not torn down at exit. Without a URL or a working connection conn stays null,
// and the benchmarks skip themselves.
Shared* Get() {
  static Shared* s = [] {
    auto* s = new Shared;
    logging::SetOutputs({});
    if (Env("DPX_TEST_AMQP_URL").empty()) return s;
    kdamqp::ConnectionSettings cfg;
    cfg.url = Env("DPX_TEST_AMQP_URL");
    cfg.authentication = "SASL";
    cfg.credential = Env("DPX_TEST_AMQP_USER");
    cfg.secret = Env("DPX_TEST_AMQP_PASSWORD");
    auto c = kdamqp::NewAMQPConnection(s->stop, s->tasks, cfg);
    if (c.ok() && (*c)->IsOperational()) s->conn = *c;
    return s;
  }();
  return s;
}

const std::string kAddress = "pubsub/quil/toshore/bench/jru-data.v1";
constexpr const char* kLink = "dpx-ztr-jru-data";

// A JRU message as the sender builds it, with a telegram of 1 KB.
kdamqp::Message Telegram(std::int64_t sequence) {
  // Filled with the low byte of the sequence number: 257 gives bytes of value 1.
  std::string bytes(kTelegramBytes, static_cast<char>(sequence & 0xFF));
  return *kdamqp::NewMessageBuilder()
              .WithTo(kAddress)
              .WithSubject(kAddress)
              .WithCreationTimestamp(std::chrono::system_clock::now())
              .WithTTL(std::chrono::hours(72))
              .WithPriority(4)
              .WithProperty("sequence", sequence)
              .WithProperty("version", "5.1")
              .WithPayload(proton::binary(bytes))
              .Build();
}

// Options for the baseline's link; the drainer's sink is given the same link name and address.
kdamqp::SenderOptions Options() {
  kdamqp::SenderOptions o;
  o.name = kLink;
  o.durability = kdamqp::Durability::kUnsettledState;
  o.target_durability = kdamqp::Durability::kUnsettledState;
  return o;
}

// A backlog on disk drained by the shore drainer.
void BmDrainBacklog(benchmark::State& state) {
  auto* s = Get();
  if (!s->conn) {
    state.SkipWithError("no broker: set DPX_TEST_AMQP_URL");
    return;
  }
  double per_second = 0;
  for (auto _ : state) {
    // Storing the backlog is preparation and stays out of the measured time.
    state.PauseTiming();
    std::string dir = (std::filesystem::temp_directory_path() / "drain_bench.XXXXXX").string();
    // mkdtemp writes the final name over the six X in place, so dir holds the real directory from
    // here on.
    if (::mkdtemp(dir.data()) == nullptr) {
      state.SkipWithError("no temporary directory");
      return;
    }
    Config cfg;
    cfg.directory = dir;
    cfg.max_size_mb = 512;
    async::EventLoop loop;
    std::shared_ptr<Outbox> box = Open(cfg, loop);
    for (int i = 1; i <= kMessages; ++i) {
      auto payload = EncodeAMQP(Telegram(i));
      // Append returns an error that is true on failure. Either failure ends the benchmark, as a
      // short backlog would give a wrong rate.
      if (!payload || box->Append(StreamId::kShoreJRU, i, std::move(*payload))) {
        state.SkipWithError("cannot store the backlog");
        return;
      }
    }
    // Done before the clock starts, so its cost is not charged to the drainer.
    box->Sync();
    async::StopSignal stop;
    async::TaskCounter tasks;
    DrainerOptions options;
    // 64 or 256, from the arguments at the registration below.
    options.window = static_cast<std::size_t>(state.range(0));
    // A clock of its own, because the rate is needed as a number for the ratio.
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    NewDrainer(box, StreamId::kShoreJRU, NewShoreSink(s->conn, kLink, kAddress, "jru_data"),
               options)
        ->Start(loop, stop, tasks);
    // The box is empty once the last message is settled. Polling every 5 ms adds little to a run
    // over 100,000 messages.
    while (box->Stats(StreamId::kShoreJRU).messages > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    per_second = kMessages / seconds;
    // An empty box alone does not prove delivery, so the sent counter must match the number
    // stored.
    if (box->Stats(StreamId::kShoreJRU).sent != static_cast<std::uint64_t>(kMessages)) {
      state.SkipWithError("not every message was sent once");
    }
    // From the user to the used: the drainer ends first, then the box is closed, and then its
    // files are removed.
    stop.Cancel();
    tasks.Wait();
    box->Close();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["drained_per_second"] = per_second;
  // The ratio is left out when the baseline has not run, for example because a filter excluded it.
  // 20,000 per second against 5,000 would give 4.
  if (s->baseline_per_second > 0) {
    state.counters["ratio_to_one_by_one"] = per_second / s->baseline_per_second;
  }
}

// The plain baseline, as kdamqp_bench sends: the same messages, one settled
// send after another on one link. Its rate is kept for the ratio.
void BmBaseline(benchmark::State& state) {
  auto* s = Get();
  if (!s->conn) {
    state.SkipWithError("no broker: set DPX_TEST_AMQP_URL");
    return;
  }
  std::vector<kdamqp::Message> messages;
  // Built before the timed loop, as the backlog is in the other benchmark, so both measure
  // sending.
  for (int i = 1; i <= kMessages; ++i) messages.push_back(Telegram(i));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (const auto& m : messages) {
      if (auto err = s->conn->Send(s->stop, kLink, kAddress, m, Options())) {
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    s->baseline_per_second =
        kMessages / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
  state.counters["sent_per_second"] = s->baseline_per_second;
}

// Registered first, so its rate is there when the drain benchmark runs. One iteration already
// sends the whole set. Real time is used because most of the work is waiting for the broker or
// done on other threads, which the CPU time of this thread would miss.
BENCHMARK(BmBaseline)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BmDrainBacklog)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dpx::outbox
