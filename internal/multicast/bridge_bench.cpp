// Bridged frames received, checked and delivered into the pipeline, against
// a bare Proton receiver draining the same address in the same run (the
// broker of DPX_TEST_AMQP_URL, scripts/artemis.sh). Each round fills the
// address's queue with the same frames, then drains it: the bare receiver
// only counts them (and accepts them, as Proton does by default); the bridge
// listener validates, settles and delivers each into the pipeline's store.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <proton/binary.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>

#include <cstdlib>
#include <string>
#include <thread>

#include "internal/multicast/bridge.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/kdamqp/connection.h"

namespace dpx::multicast {
namespace {

constexpr int kFrames = 20000;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

proton::connection_options Credentials() {
  proton::connection_options o;
  o.user(Env("DPX_TEST_AMQP_USER")).password(Env("DPX_TEST_AMQP_PASSWORD"));
  o.sasl_allow_insecure_mechs(true);
  return o;
}

// Puts `n` bridged frames on an anycast queue of the address and waits for
// the broker to have taken them all.
class Filler : public proton::messaging_handler {
 public:
  Filler(std::string address, int n) : address_(std::move(address)), n_(n) {}
  void on_container_start(proton::container& c) override {
    proton::sender_options so;
    so.target(proton::target_options().capabilities({proton::symbol("queue")}));
    c.open_sender(Env("DPX_TEST_AMQP_URL") + "/" + address_, so, Credentials());
  }
  void on_sendable(proton::sender& s) override {
    std::vector<std::uint8_t> payload(128, 0x5A);
    while (s.credit() > 0 && sent_ < n_) {
      proton::message m;
      m.properties().put("frameName", std::string("ETH_BENCH"));
      m.body(proton::binary(payload.begin(), payload.end()));
      s.send(m);
      ++sent_;
    }
  }
  void on_tracker_settle(proton::tracker& t) override {
    if (++confirmed_ == n_) t.connection().close();
  }
  void on_error(const proton::error_condition& e) override { error = e.what(); }

  std::string error;

 private:
  std::string address_;
  int n_;
  int sent_ = 0;
  int confirmed_ = 0;
};

// An error text, or "" when every frame is on the broker.
std::string Fill(const std::string& address, int n) {
  Filler f(address, n);
  proton::container(f).run();
  return f.error;
}

// Drains `n` messages with Proton's default receiver (credit window 10,
// accepting each).
class Bare : public proton::messaging_handler {
 public:
  Bare(std::string address, int n) : address_(std::move(address)), n_(n) {}
  void on_container_start(proton::container& c) override {
    c.open_receiver(Env("DPX_TEST_AMQP_URL") + "/" + address_, proton::receiver_options(),
                    Credentials());
  }
  void on_message(proton::delivery& d, proton::message& m) override {
    benchmark::DoNotOptimize(m.body().type());
    if (++received_ == n_) d.connection().close();
  }
  void on_error(const proton::error_condition& e) override { error = e.what(); }

  std::string error;

 private:
  std::string address_;
  int n_;
  int received_ = 0;
};

// One address per benchmark: the connection keeps a receiver link by its
// name, bound to the address it was first opened on.
std::string Address(const char* who) {
  return "bench/ethpd/" + std::to_string(::getpid()) + "-" + who;
}

void BM_BareProtonReceiver(benchmark::State& state) {
  if (Env("DPX_TEST_AMQP_URL").empty()) return state.SkipWithError("DPX_TEST_AMQP_URL not set");
  const std::string address = Address("bare");
  for (auto _ : state) {
    if (auto err = Fill(address, kFrames); !err.empty()) return state.SkipWithError(err.c_str());
    const auto start = std::chrono::steady_clock::now();
    Bare bare(address, kFrames);
    proton::container(bare).run();
    if (!bare.error.empty()) return state.SkipWithError(bare.error.c_str());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_BareProtonReceiver)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_BridgeListener(benchmark::State& state) {
  if (Env("DPX_TEST_AMQP_URL").empty()) return state.SkipWithError("DPX_TEST_AMQP_URL not set");
  kdamqp::ConnectionSettings s;
  s.url = Env("DPX_TEST_AMQP_URL");
  s.authentication = "SASL";
  s.credential = Env("DPX_TEST_AMQP_USER");
  s.secret = Env("DPX_TEST_AMQP_PASSWORD");
  async::StopSignal conn_stop;
  async::TaskCounter conn_tasks;
  auto conn = kdamqp::NewAMQPConnection(conn_stop, conn_tasks, s);
  if (!conn.ok() || !(*conn)->IsOperational()) return state.SkipWithError("no connection");

  ethpd::model::Frame def;
  def.name = "ETH_BENCH";
  def.source = "BENCH_SYS";
  def.size = 1024;
  def.period = std::chrono::milliseconds(100);
  ethpd::model::Frames defs;
  defs.emplace(def.name, def);
  auto rate = chainmonitoring::Rate("FromRS_BENCH_SYS", "ethpd");
  const std::string address = Address("bridge");
  for (auto _ : state) {
    if (auto err = Fill(address, kFrames); !err.empty()) return state.SkipWithError(err.c_str());
    auto pipeline = std::make_shared<Pipeline>(SetupEthpdFilters(), store::New(),
                                               std::make_shared<baseline::VersionQueue>(1));
    pipeline->StartStoring(defs);
    const std::uint64_t before = rate->GetValue();
    async::StopSignal stop;
    async::TaskCounter tasks;
    const auto start = std::chrono::steady_clock::now();
    NewEthpdMulticastBridgeListener(true, *conn, pipeline, address, defs, std::nullopt)
        ->Start(stop, tasks);
    const auto limit = start + std::chrono::seconds(120);
    while (rate->GetValue() - before < static_cast<std::uint64_t>(kFrames)) {
      if (std::chrono::steady_clock::now() > limit) {
        stop.Cancel();
        tasks.Wait();
        return state.SkipWithError("the bridge listener did not drain the queue");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    stop.Cancel();
    tasks.Wait();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  (*conn)->Close();
  conn_stop.Cancel();
  conn_tasks.Wait();
}
BENCHMARK(BM_BridgeListener)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dpx::multicast
