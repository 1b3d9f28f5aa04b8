// The UDP frame pipeline under load: every frame of the 5.1 baseline on its
// own group, through sources, filter stage and handler into a store.
//
// Needs the private network namespace of the "multicast" label:
//   unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec <bench>'
//
// Reports, per offered rate: frames stored per second, frames lost, CPU of
// the process per second of wall time; plus the idle CPU with every listener
// running and the resident memory of the running pipeline.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/multicast/filter.h"
#include "internal/multicast/handler.h"
#include "internal/multicast/source.h"
#include "pkg/ethpd/decoder.h"
#include "pkg/logging/logger.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts what the handler stores, and keeps it in a real store.
class CountingStorage final : public Storage {
 public:
  std::atomic<std::uint64_t> added{0};
  void Add(const std::string& frame, store::Measurement m) override {
    store_.Add(frame, std::move(m));
    added.fetch_add(1, std::memory_order_relaxed);
  }
  std::vector<store::Message> GetAllMessages() const override { return store_.GetAllMessages(); }
  bool IsEmpty() const override { return store_.IsEmpty(); }

 private:
  store::Store store_;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double RssMegabytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Target {
  sockaddr_in addr{};
  std::vector<std::uint8_t> payload;
};

struct Pipeline {
  async::StopSignal service_stop;
  async::StopSignal listener_stop = service_stop.Derive();
  async::TaskCounter service_tasks, listener_tasks;
  MessageQueuePtr prefilter = std::make_shared<MessageQueue>(0);
  MessageQueuePtr messages = std::make_shared<MessageQueue>(42);
  std::shared_ptr<CountingStorage> storage = std::make_shared<CountingStorage>();
  std::vector<Target> targets;
  std::thread stage;
  errors::Error err;

  Pipeline() {
    auto decoder = ethpd::NewDecoder("5.1");
    if (!decoder.ok()) {
      err = decoder.error();
      return;
    }
    const auto& frames = decoder->Definitions();
    auto filters = SetupEthpdFilters();
    stage = std::thread([f = filters.filter, this] { f->Run(prefilter, messages); });
    err = UdpMulticastSetup(service_stop, service_tasks, listener_stop, listener_tasks, prefilter,
                            frames, {}, {});
    NewMessageHandler(storage, messages, frames)->Start(service_stop, service_tasks);
    for (const auto& [name, f] : frames) {
      auto hp = kdudp::SplitHostPort(f.address);
      Target t;
      t.addr.sin_family = AF_INET;
      t.addr.sin_port = htons(hp->second);
      inet_pton(AF_INET, hp->first.c_str(), &t.addr.sin_addr);
      t.payload.assign(f.size / 8, 0);
      if (name.find("OBITP_STS") != std::string::npos && t.payload.size() > 89) {
        t.payload[88] = 5, t.payload[89] = 1;
      }
      targets.push_back(std::move(t));
    }
  }
  ~Pipeline() {
    listener_stop.Cancel();
    listener_tasks.Wait();
    service_stop.Cancel();
    service_tasks.Wait();
    prefilter->Close();
    if (stage.joinable()) stage.join();
  }
};

Pipeline& Shared() {
  static Pipeline* p = [] {
    logging::SetOutputs({});  // no log output in the measurement
    return new Pipeline();
  }();
  return *p;
}

void BM_IdleListeners(benchmark::State& state) {
  Pipeline& p = Shared();
  if (p.err) {
    state.SkipWithError(p.err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(5s);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["idle_cpu_percent_of_core"] = 100.0 * (CpuSeconds() - cpu0) / wall;
  }
  state.counters["listeners"] = static_cast<double>(p.listener_tasks.Count());
  state.counters["rss_MB"] = RssMegabytes();
}
BENCHMARK(BM_IdleListeners)->Iterations(1)->Unit(benchmark::kSecond);

// Offers state.range(0) datagrams per second for 3 seconds, spread evenly
// over every frame's group, and counts what reaches the store.
void BM_Throughput(benchmark::State& state) {
  Pipeline& p = Shared();
  if (p.err) {
    state.SkipWithError(p.err.Message().c_str());
    return;
  }
  const double rate = static_cast<double>(state.range(0));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  for (auto _ : state) {
    std::uint64_t before = p.storage->added.load();
    std::uint64_t sent = 0;
    double cpu0 = CpuSeconds();
    auto t0 = Clock::now();
    const auto duration = 3s;
    std::size_t next = 0;
    while (Clock::now() - t0 < duration) {
      double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      auto due = static_cast<std::uint64_t>(elapsed * rate);
      while (sent < due) {
        const Target& t = p.targets[next];
        next = (next + 1) % p.targets.size();
        if (sendto(fd, t.payload.data(), t.payload.size(), 0,
                   reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr) > 0) {
          ++sent;
        }
      }
      std::this_thread::sleep_for(200us);
    }
    // Let the pipeline drain.
    std::uint64_t last = 0;
    do {
      last = p.storage->added.load();
      std::this_thread::sleep_for(200ms);
    } while (p.storage->added.load() != last);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    std::uint64_t stored = p.storage->added.load() - before;
    state.counters["sent_per_s"] = static_cast<double>(sent) / 3.0;
    state.counters["stored_per_s"] = static_cast<double>(stored) / 3.0;
    state.counters["lost"] = static_cast<double>(sent - stored);
    state.counters["cpu_percent_of_core"] = 100.0 * (CpuSeconds() - cpu0) / wall;
  }
  state.counters["rss_MB"] = RssMegabytes();
  close(fd);
}
BENCHMARK(BM_Throughput)
    ->Arg(2000)
    ->Arg(50000)
    ->Arg(100000)
    ->Arg(200000)
    ->Arg(300000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace dpx::multicast
