// The UDP frame path under load, against a plain epoll loop in the same run:
// every frame of the 5.1 baseline on its own group, 128..1024-byte payloads.
//
//   plain:    one thread, epoll over the sockets, recv and count (nothing else)
//   pipeline: the service's receive loop and pipeline (size check, rates,
//             filters, store)
//
// Needs the private network namespace of the "multicast" label:
//   unshare -n sh -c 'ip link set lo up && ip route add 224.0.0.0/4 dev lo && exec <bench>'
//
// Each case offers a rate for 2 seconds and reports what arrived, what was
// lost and the receiving side's CPU per frame; BM_Ratio then gives the
// pipeline's figures as ratios to the plain loop's: the highest offered rate
// with no loss, and the CPU per frame at that rate. BM_Idle reports the idle
// CPU, threads and RSS with every socket open.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "internal/multicast/pipeline.h"
#include "internal/multicast/udp.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/ethpd/decoder.h"
#include "pkg/logging/logger.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ProcessCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Status(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size()));
  }
  return 0;
}

struct Target {
  sockaddr_in addr{};
  std::vector<std::uint8_t> payload;
};

const ethpd::model::Frames& Frames() {
  static const ethpd::model::Frames frames = [] {
    auto decoder = ethpd::NewDecoder("5.1");
    return decoder.ok() ? decoder->Definitions() : ethpd::model::Frames{};
  }();
  return frames;
}

std::vector<Target> Targets() {
  std::vector<Target> targets;
  for (const auto& [name, f] : Frames()) {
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
  return targets;
}

// What a receiving side offers the measurement.
class Side {
 public:
  virtual ~Side() = default;
  virtual std::uint64_t Received() const = 0;
};

// The baseline: a bare epoll loop that reads and counts.
class PlainLoop final : public Side {
 public:
  PlainLoop() {
    ep_ = epoll_create1(0);
    wake_ = socket(AF_INET, SOCK_DGRAM, 0);  // never ready: stop is a flag
    for (const auto& [name, f] : Frames()) {
      auto hp = kdudp::SplitHostPort(f.address);
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
      int one = 1, rcvbuf = kdudp::kReceiveBufferBytes;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(hp->second);
      inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr);
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      ip_mreq mreq{};
      mreq.imr_multiaddr = sa.sin_addr;
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
      fds_.push_back(fd);
    }
    thread_ = std::thread([this] {
      epoll_event events[64];
      std::uint8_t buf[kdudp::kBufferSize];
      while (!stop_) {
        int n = epoll_wait(ep_, events, 64, 100);
        for (int i = 0; i < n; ++i) {
          while (recv(events[i].data.fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
            received_.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
    });
  }
  ~PlainLoop() override {
    stop_ = true;
    thread_.join();
    for (int fd : fds_) close(fd);
    close(wake_);
    close(ep_);
  }
  std::uint64_t Received() const override { return received_.load(); }

 private:
  int ep_ = -1, wake_ = -1;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
};

// The service's path: receive loop, pipeline, store.
class ServicePipeline final : public Side {
 public:
  ServicePipeline() {
    pipeline_ = std::make_shared<Pipeline>(SetupEthpdFilters(), store::New(),
                                           std::make_shared<baseline::VersionQueue>(1));
    receiver_ = kdudp::NewReceiver();
    receiver_->Start(stop_, tasks_);
    pipeline_->StartStoring(Frames());
    err_ = UdpMulticastSetup(*receiver_, pipeline_, Frames(), {}, {});
    std::map<std::string, int> seen;
    for (const auto& [name, f] : Frames()) {
      if (!f.source.empty() && seen[f.source]++ == 0) {
        rates_.push_back(chainmonitoring::Rate("FromRS_" + f.source, "ethpd"));
      }
    }
  }
  ~ServicePipeline() override {
    stop_.Cancel();
    tasks_.Wait();
  }
  // Every frame delivered to the pipeline is stored (all have their size
  // and pass their filters).
  std::uint64_t Received() const override {
    std::uint64_t n = 0;
    for (const auto& r : rates_) n += r ? r->GetValue() : 0;
    return n;
  }
  errors::Error err_;

 private:
  async::StopSignal stop_;
  async::TaskCounter tasks_;
  std::shared_ptr<Pipeline> pipeline_;
  std::shared_ptr<kdudp::Receiver> receiver_;
  std::vector<std::shared_ptr<chainmonitoring::RateMetric>> rates_;
};

struct Outcome {
  double lost = 0;
  double cpu_us_per_frame = 0;
};
std::map<std::string, std::map<std::int64_t, Outcome>> results;  // side → rate → outcome

// Offers `rate` datagrams per second (0: as fast as the sender goes) for
// two seconds, round robin over every frame's group.
void Offer(benchmark::State& state, const char* name, Side& side) {
  const auto targets = Targets();
  const double rate = static_cast<double>(state.range(0));
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int sndbuf = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  std::this_thread::sleep_for(100ms);  // memberships settle
  for (auto _ : state) {
    const std::uint64_t before = side.Received();
    std::uint64_t sent = 0;
    const double cpu0 = ProcessCpu(), sender0 = ThreadCpu();
    const auto t0 = Clock::now();
    std::size_t next = 0;
    while (Clock::now() - t0 < 2s) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
      const auto due = rate > 0 ? static_cast<std::uint64_t>(elapsed * rate) : sent + 64;
      while (sent < due) {
        const Target& t = targets[next];
        next = (next + 1) % targets.size();
        if (sendto(fd, t.payload.data(), t.payload.size(), 0,
                   reinterpret_cast<const sockaddr*>(&t.addr), sizeof t.addr) > 0) {
          ++sent;
        }
      }
      if (rate > 0) std::this_thread::sleep_for(200us);
    }
    std::uint64_t last = 0;
    do {  // drain
      last = side.Received();
      std::this_thread::sleep_for(100ms);
    } while (side.Received() != last);
    const double receiver_cpu = (ProcessCpu() - cpu0) - (ThreadCpu() - sender0);
    const std::uint64_t got = side.Received() - before;
    Outcome o;
    o.lost = static_cast<double>(sent - std::min(sent, got));
    o.cpu_us_per_frame = got > 0 ? 1e6 * receiver_cpu / static_cast<double>(got) : 0;
    results[name][state.range(0)] = o;
    state.counters["sent_per_s"] = static_cast<double>(sent) / 2.0;
    state.counters["received_per_s"] = static_cast<double>(got) / 2.0;
    state.counters["lost"] = o.lost;
    state.counters["cpu_us_per_frame"] = o.cpu_us_per_frame;
  }
  close(fd);
}

void BmPlain(benchmark::State& state) {
  PlainLoop side;
  Offer(state, "plain", side);
}

void BmPipeline(benchmark::State& state) {
  ServicePipeline side;
  if (side.err_) {
    state.SkipWithError(side.err_.Message().c_str());
    return;
  }
  Offer(state, "pipeline", side);
}

// Highest offered rate without loss for each side, and the ratios.
void BmRatio(benchmark::State& state) {
  auto best = [](const std::string& side) {
    std::pair<std::int64_t, double> b{0, 0};
    for (const auto& [rate, o] : results[side]) {
      if (rate > 0 && o.lost == 0 && rate > b.first) b = {rate, o.cpu_us_per_frame};
    }
    return b;
  };
  for (auto _ : state) {
  }
  auto plain = best("plain"), pipe = best("pipeline");
  state.counters["plain_zero_loss_per_s"] = static_cast<double>(plain.first);
  state.counters["pipeline_zero_loss_per_s"] = static_cast<double>(pipe.first);
  if (plain.first > 0) {
    state.counters["zero_loss_rate_ratio"] =
        static_cast<double>(pipe.first) / static_cast<double>(plain.first);
  }
  // CPU per frame at the same offered rate: the highest both took without loss.
  const std::int64_t common = std::min(plain.first, pipe.first);
  if (common > 0 && results["plain"][common].cpu_us_per_frame > 0) {
    state.counters["cpu_per_frame_ratio"] =
        results["pipeline"][common].cpu_us_per_frame / results["plain"][common].cpu_us_per_frame;
  }
  if (results["plain"].count(0) && results["pipeline"].count(0) &&
      results["plain"][0].cpu_us_per_frame > 0) {
    state.counters["flood_cpu_per_frame_ratio"] =
        results["pipeline"][0].cpu_us_per_frame / results["plain"][0].cpu_us_per_frame;
  }
}

void BmIdle(benchmark::State& state) {
  ServicePipeline side;
  for (auto _ : state) {
    const double cpu0 = ProcessCpu();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(5s);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    state.counters["idle_cpu_percent_of_core"] = 100.0 * (ProcessCpu() - cpu0) / wall;
  }
  state.counters["threads"] = Status("Threads:");
  state.counters["rss_MB"] = Status("VmRSS:") / 1024.0;
}

// Plain and pipeline alternate per rate, so both see the same machine.
void RegisterAll() {
  logging::SetOutputs({});
  for (std::int64_t r : {50000, 100000, 150000, 200000, 250000, 300000, 0}) {
    benchmark::RegisterBenchmark("BM_Plain", BmPlain)
        ->Arg(r)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_Pipeline", BmPipeline)
        ->Arg(r)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
  }
  benchmark::RegisterBenchmark("BM_Ratio", BmRatio)->Iterations(1);
  benchmark::RegisterBenchmark("BM_Idle", BmIdle)->Iterations(1)->Unit(benchmark::kSecond);
}

const bool registered = (RegisterAll(), true);

}  // namespace
}  // namespace dpx::multicast
