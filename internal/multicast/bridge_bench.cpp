// Bridged frames and JRU telegrams at saturation, each against a bare
// receiver on Proton's C API draining the same address of the same broker in
// the same run (the broker of DPX_TEST_AMQP_URL, scripts/artemis.sh).
//
// Every round puts N messages on the address, lets the bare receiver drain
// them, puts N again and lets the service's listener drain them: the frame
// listener validates, settles and stores each frame through the pipeline, the
// JRU listener settles each telegram and hands it over to its queue. The bare
// receiver (proactor, a credit window of 1,000, accepting and giving credit
// back in batches of half the window) decodes each message and checks its
// frame name and binary body. Reported, as ratios to the bare receiver:
// throughput (goal >= 0.9) and process CPU per message (goal <= 1.5). A round
// counts only when both drained exactly N messages and the service's side
// stored (or handed over) all of them.
#include <benchmark/benchmark.h>
#include <proton/codec.h>
#include <proton/connection.h>
#include <proton/delivery.h>
#include <proton/event.h>
#include <proton/link.h>
#include <proton/message.h>
#include <proton/proactor.h>
#include <proton/sasl.h>
#include <proton/session.h>
#include <proton/terminus.h>
#include <proton/transport.h>
#include <time.h>
#include <proton/binary.hpp>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/jru/handler.h"
#include "internal/multicast/bridge.h"
#include "pkg/async/event_loop.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/kdamqp/connection.h"

namespace dpx::multicast {
namespace {

constexpr int kMessages = 20000;
constexpr std::size_t kPayload = 128;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

double CPUSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Wall and process CPU seconds of one drain.
struct Cost {
  double wall = 0;
  double cpu = 0;

  Cost& operator+=(const Cost& other) {
    wall += other.wall;
    cpu += other.cpu;
    return *this;
  }
};

class Meter {
 public:
  Cost Stop() const {
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_).count(),
            CPUSeconds() - cpu_};
  }

 private:
  std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
  double cpu_ = CPUSeconds();
};

proton::connection_options Credentials() {
  proton::connection_options o;
  o.user(Env("DPX_TEST_AMQP_USER")).password(Env("DPX_TEST_AMQP_PASSWORD"));
  o.sasl_allow_insecure_mechs(true);
  return o;
}

// Puts `n` bridged messages named `frame_name` on an anycast queue of the
// address and waits until the broker has taken them all. Message i carries i
// in its first four payload bytes.
class Filler : public proton::messaging_handler {
 public:
  Filler(std::string address, std::string frame_name, int n)
      : address_(std::move(address)), frame_name_(std::move(frame_name)), n_(n) {}
  void on_container_start(proton::container& c) override {
    proton::sender_options so;
    so.target(proton::target_options().capabilities({proton::symbol("queue")}));
    c.open_sender(Env("DPX_TEST_AMQP_URL") + "/" + address_, so, Credentials());
  }
  void on_sendable(proton::sender& s) override {
    std::vector<std::uint8_t> payload(kPayload, 0x5A);
    while (s.credit() > 0 && sent_ < n_) {
      std::memcpy(payload.data(), &sent_, sizeof(sent_));
      proton::message m;
      m.properties().put("frameName", frame_name_);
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
  std::string frame_name_;
  int n_;
  int sent_ = 0;
  int confirmed_ = 0;
};

std::string Fill(const std::string& address, const std::string& frame_name, int n) {
  Filler f(address, frame_name, n);
  proton::container(f).run();
  return f.error;
}

// The bare receiver on the C API: one proactor, one connection, one link with
// a window of 1,000; deliveries are accepted and credit given back together,
// every 500 messages (and at the end).
class BareReceiver {
 public:
  static constexpr int kWindow = 1000;

  BareReceiver(std::string address, std::string selector, int n)
      : address_(std::move(address)), selector_(std::move(selector)), n_(n) {}

  // An error text, or "" when `n` good messages were drained.
  std::string Run() {
    std::string url = Env("DPX_TEST_AMQP_URL");
    const std::string scheme = "amqp://";
    if (url.rfind(scheme, 0) == 0) url = url.substr(scheme.size());
    pn_proactor_t* proactor = pn_proactor();
    pn_connection_t* c = pn_connection();
    pn_connection_set_container(c, "bare-receiver");
    pn_connection_set_user(c, Env("DPX_TEST_AMQP_USER").c_str());
    pn_connection_set_password(c, Env("DPX_TEST_AMQP_PASSWORD").c_str());
    pn_transport_t* t = pn_transport();
    pn_sasl_t* sasl = pn_sasl(t);
    pn_sasl_allowed_mechs(sasl, "PLAIN");
    pn_sasl_set_allow_insecure_mechs(sasl, true);
    pn_proactor_connect2(proactor, c, t, url.c_str());
    bool done = false;
    while (!done) {
      pn_event_batch_t* batch = pn_proactor_wait(proactor);
      while (pn_event_t* e = pn_event_batch_next(batch)) {
        if (!Handle(e)) done = true;
      }
      pn_proactor_done(proactor, batch);
    }
    pn_proactor_free(proactor);
    if (error_.empty() && received_ != n_) {
      error_ = "bare receiver drained " + std::to_string(received_) + " of " + std::to_string(n_) +
               " messages";
    }
    return error_;
  }

 private:
  // False once the connection's transport has closed.
  bool Handle(pn_event_t* e) {
    switch (pn_event_type(e)) {
      case PN_CONNECTION_INIT: {
        pn_connection_t* c = pn_event_connection(e);
        pn_connection_open(c);
        pn_session_t* s = pn_session(c);
        pn_session_open(s);
        link_ = pn_receiver(s, "bare-receiver");
        pn_terminus_set_address(pn_link_source(link_), address_.c_str());
        if (!selector_.empty()) {
          pn_data_t* f = pn_terminus_filter(pn_link_source(link_));
          pn_data_put_map(f);
          pn_data_enter(f);
          const char* key = "apache.org:selector-filter:string";
          pn_data_put_symbol(f, pn_bytes(std::strlen(key), key));
          pn_data_put_described(f);
          pn_data_enter(f);
          pn_data_put_ulong(f, 0x0000468C00000004ULL);
          pn_data_put_string(f, pn_bytes(selector_.size(), selector_.c_str()));
          pn_data_exit(f);
          pn_data_exit(f);
        }
        pn_link_open(link_);
        pn_link_flow(link_, kWindow);
        return true;
      }
      case PN_DELIVERY: {
        pn_delivery_t* d = pn_event_delivery(e);
        if (!pn_delivery_readable(d) || pn_delivery_partial(d)) return true;
        pn_link_t* l = pn_delivery_link(d);
        buffer_.resize(pn_delivery_pending(d));
        const ssize_t got = pn_link_recv(l, buffer_.data(), buffer_.size());
        pn_link_advance(l);
        if (got < 0 || !Check(static_cast<std::size_t>(got))) {
          if (error_.empty()) error_ = "bare receiver got an unexpected message";
        }
        pending_.push_back(d);
        ++received_;
        if (received_ == n_ || pending_.size() >= kWindow / 2) Settle(l);
        if (received_ == n_) pn_connection_close(pn_event_connection(e));
        return true;
      }
      case PN_TRANSPORT_ERROR: {
        pn_condition_t* cond = pn_transport_condition(pn_event_transport(e));
        if (error_.empty() && received_ != n_) error_ = pn_condition_get_description(cond);
        return true;
      }
      case PN_PROACTOR_INACTIVE:
        return false;
      default:
        return true;
    }
  }

  bool Check(std::size_t size) {
    if (message_ == nullptr) message_ = pn_message();
    if (pn_message_decode(message_, buffer_.data(), size) != 0) return false;
    pn_data_t* props = pn_message_properties(message_);
    pn_data_rewind(props);
    bool named = false;
    if (pn_data_next(props) && pn_data_type(props) == PN_MAP) {
      pn_data_enter(props);
      while (pn_data_next(props)) {
        const pn_bytes_t key = pn_data_get_string(props);
        if (!pn_data_next(props)) break;
        if (std::string_view(key.start, key.size) == "frameName" &&
            pn_data_type(props) == PN_STRING && pn_data_get_string(props).size > 0) {
          named = true;
        }
      }
    }
    pn_data_t* body = pn_message_body(message_);
    pn_data_rewind(body);
    const bool binary =
        pn_data_next(body) && pn_data_type(body) == PN_BINARY && !pn_message_is_inferred(message_);
    return named && binary;
  }

  void Settle(pn_link_t* l) {
    for (pn_delivery_t* d : pending_) {
      pn_delivery_update(d, PN_ACCEPTED);
      pn_delivery_settle(d);
    }
    if (received_ < n_) pn_link_flow(l, static_cast<int>(pending_.size()));
    pending_.clear();
  }

  std::string address_;
  std::string selector_;
  int n_;
  int received_ = 0;
  pn_link_t* link_ = nullptr;
  pn_message_t* message_ = nullptr;
  std::vector<char> buffer_;
  std::vector<pn_delivery_t*> pending_;
  std::string error_;

 public:
  ~BareReceiver() {
    if (message_ != nullptr) pn_message_free(message_);
  }
};

// One address per benchmark and process.
std::string Address(const char* who) {
  return "bench/ethpd/" + std::to_string(::getpid()) + "-" + who;
}

std::shared_ptr<kdamqp::AMQPConnection> Connect(async::StopSignal& stop,
                                                async::TaskCounter& tasks) {
  kdamqp::ConnectionSettings s;
  s.url = Env("DPX_TEST_AMQP_URL");
  s.authentication = "SASL";
  s.credential = Env("DPX_TEST_AMQP_USER");
  s.secret = Env("DPX_TEST_AMQP_PASSWORD");
  auto conn = kdamqp::NewAMQPConnection(stop, tasks, s);
  if (!conn.ok() || !(*conn)->IsOperational()) return nullptr;
  return *conn;
}

// The ratios of the service's drains to the bare receiver's, over all rounds.
void Report(benchmark::State& state, const Cost& bare, const Cost& service, int rounds) {
  const double n = static_cast<double>(rounds) * kMessages;
  state.counters["bare_msgs_per_s"] = n / bare.wall;
  state.counters["msgs_per_s"] = n / service.wall;
  state.counters["bare_cpu_us_per_msg"] = bare.cpu / n * 1e6;
  state.counters["cpu_us_per_msg"] = service.cpu / n * 1e6;
  state.counters["throughput_ratio"] = bare.wall / service.wall;  // goal >= 0.9
  state.counters["cpu_ratio"] = service.cpu / bare.cpu;           // goal <= 1.5
}

// Waits until `done()` or two minutes passed; false on the time limit. Looks
// every millisecond: the waiting costs the process next to nothing.
template <typename Done>
bool Await(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A connection of its own for one round: the listener's link goes with it,
// so that it cannot take a share of the next round's messages from the bare
// receiver.
class RoundConnection {
 public:
  RoundConnection() : conn(Connect(stop_, tasks_)) {}
  ~RoundConnection() {
    if (conn) conn->Close();
    stop_.Cancel();
    tasks_.Wait();
  }
  RoundConnection(const RoundConnection&) = delete;
  RoundConnection& operator=(const RoundConnection&) = delete;

 private:
  async::StopSignal stop_;
  async::TaskCounter tasks_;

 public:
  std::shared_ptr<kdamqp::AMQPConnection> conn;
};

void BmBridgedFramesAgainstBareProton(benchmark::State& state) {
  if (Env("DPX_TEST_AMQP_URL").empty()) return state.SkipWithError("DPX_TEST_AMQP_URL not set");

  ethpd::model::Frame def;
  def.name = "ETH_BENCH";
  def.source = "BENCH_SYS";
  def.size = kPayload * 8;
  def.period = std::chrono::milliseconds(100);
  ethpd::model::Frames defs;
  defs.emplace(def.name, def);
  auto rate = chainmonitoring::Rate("FromRS_BENCH_SYS", "ethpd");
  const std::string address = Address("frames");
  Cost bare_total;
  Cost service_total;
  int rounds = 0;
  std::string failure;
  for (auto _ : state) {
    if (auto err = Fill(address, def.name, kMessages); !err.empty()) {
      failure = err;
      break;
    }
    Meter bare_meter;
    if (auto err = BareReceiver(address, "", kMessages).Run(); !err.empty()) {
      failure = err;
      break;
    }
    const Cost bare = bare_meter.Stop();

    if (auto err = Fill(address, def.name, kMessages); !err.empty()) {
      failure = err;
      break;
    }
    RoundConnection round;
    if (!round.conn) {
      failure = "no connection";
      break;
    }
    auto store = store::New();
    auto pipeline = std::make_shared<Pipeline>(SetupEthpdFilters(), store,
                                               std::make_shared<baseline::VersionQueue>(1));
    pipeline->StartStoring(defs);
    const std::uint64_t before = rate->GetValue();
    async::StopSignal stop;
    async::TaskCounter tasks;
    Meter meter;
    NewEthpdMulticastBridgeListener(true, round.conn, pipeline, address, defs, std::nullopt)
        ->Start(stop, tasks);
    // Counted when delivered into the pipeline, before it is stored: the
    // store is looked at once the count is complete.
    const bool drained =
        Await([&] { return rate->GetValue() - before >= static_cast<std::uint64_t>(kMessages); });
    // The last message carries the number kMessages - 1: stored after every
    // frame before it.
    const bool stored = Await([&] {
      auto got = store->GetMeasurements({def.name});
      auto it = got.find(def.name);
      if (it == got.end() || it->second.Message.Message.size() != kPayload) return false;
      int last = 0;
      std::memcpy(&last, it->second.Message.Message.data(), sizeof(last));
      return last == kMessages - 1;
    });
    const Cost service = meter.Stop();
    stop.Cancel();
    tasks.Wait();
    const std::uint64_t counted = rate->GetValue() - before;
    if (!drained || !stored || counted != static_cast<std::uint64_t>(kMessages)) {
      failure = "the bridge listener delivered " + std::to_string(counted) + " of " +
                std::to_string(kMessages) + " frames";
      break;
    }
    state.SetIterationTime(service.wall);
    bare_total += bare;
    service_total += service;
    ++rounds;
  }
  if (!failure.empty()) return state.SkipWithError(failure.c_str());
  Report(state, bare_total, service_total, rounds);
  state.SetItemsProcessed(static_cast<std::int64_t>(rounds) * kMessages);
}
BENCHMARK(BmBridgedFramesAgainstBareProton)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

void BmBridgedJruTelegramsAgainstBareProton(benchmark::State& state) {
  if (Env("DPX_TEST_AMQP_URL").empty()) return state.SkipWithError("DPX_TEST_AMQP_URL not set");

  const std::string source = "JRU_BENCH";
  const std::string address = Address("jru");
  async::EventLoop loop;
  Cost bare_total;
  Cost service_total;
  int rounds = 0;
  std::string failure;
  for (auto _ : state) {
    if (auto err = Fill(address, source, kMessages); !err.empty()) {
      failure = err;
      break;
    }
    Meter bare_meter;
    if (auto err = BareReceiver(address, jru::FrameNameSelector(source), kMessages).Run();
        !err.empty()) {
      failure = err;
      break;
    }
    const Cost bare = bare_meter.Stop();

    if (auto err = Fill(address, source, kMessages); !err.empty()) {
      failure = err;
      break;
    }
    RoundConnection round;
    if (!round.conn) {
      failure = "no connection";
      break;
    }
    auto queue = std::make_shared<jru::TelegramQueue>(jru::kTelegramQueueCapacity);
    async::StopSignal stop;
    async::TaskCounter tasks;
    // The sender's side as the service runs it: jobs on the loop's workers
    // that take what the queue holds.
    std::mutex mu;
    std::condition_variable cv;
    int taken = 0;
    bool in_order = true;
    Meter meter;
    queue->Start(loop, [&](jru::Telegram& telegram, const async::StopSignal&) {
      int number = -1;
      if (telegram.size() == kPayload) std::memcpy(&number, telegram.data(), sizeof(number));
      std::lock_guard lock(mu);
      in_order = in_order && number == taken;
      if (++taken == kMessages) cv.notify_all();
    });
    jru::NewMulticastBridgeListener(true, round.conn, queue, address, source)->Start(stop, tasks);
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::minutes(2), [&] { return taken >= kMessages; });
    }
    const Cost service = meter.Stop();
    stop.Cancel();
    tasks.Wait();
    queue->Stop();
    if (taken != kMessages || !in_order) {
      failure = "the JRU listener handed over " + std::to_string(taken) + " of " +
                std::to_string(kMessages) + " telegrams" + (in_order ? "" : ", out of order");
      break;
    }
    state.SetIterationTime(service.wall);
    bare_total += bare;
    service_total += service;
    ++rounds;
  }
  if (!failure.empty()) return state.SkipWithError(failure.c_str());
  Report(state, bare_total, service_total, rounds);
  state.SetItemsProcessed(static_cast<std::int64_t>(rounds) * kMessages);
}
BENCHMARK(BmBridgedJruTelegramsAgainstBareProton)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dpx::multicast
