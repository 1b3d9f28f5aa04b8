// Costs of the measurements path to the shore:
// - building one enumeration list of 100 fields from decoded values, against
//   the plain copy of the same values into a list without any check;
// - one tick of a 40-field file over 10 stored frames up to the send (get,
//   decode, build the list and the message, encode);
// - settled sends/s of measurement messages through the service's
//   connection, as a share of a bare Proton sender to the same broker in the
//   same run: one that sends on Proton's own thread ("share"), and one that
//   sends synchronously from the caller's thread as the service's blocking
//   send must ("share_of_sync"). Needs DPX_TEST_AMQP_URL from
//   scripts/artemis.sh; skipped without.
#include <benchmark/benchmark.h>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/message.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/source_options.hpp>
#include <proton/target_options.hpp>
#include <proton/tracker.hpp>
#include <proton/work_queue.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/measurements/amqp_retriever.h"
#include "internal/measurements/retriever_fixture.h"
#include "pkg/dpx_amqp/enumeration_files/enumeration_list.h"
#include "pkg/kdamqp/connection.h"
#include "pkg/logging/capture.h"

namespace dpx::measurements {
namespace {

using namespace std::chrono_literals;
namespace ef = dpx_amqp::enumeration_files;

// The fixture's typed fields, repeated to the given count.
std::vector<ef::Field> Fields(std::size_t n) {
  const auto every = fixture::EveryTypeFile()->fields;
  std::vector<ef::Field> out;
  for (std::size_t i = 0; out.size() < n; ++i) {
    const auto& f = every[i % every.size()];
    if (f.name != "MISSING") out.push_back(f);
  }
  return out;
}

proton::value ToAMQP(const ethpd::Value& v) {
  return std::visit([](auto x) { return proton::value(x); }, v);
}

void BmEnumerationList100(benchmark::State& state) {
  const auto decoded = fixture::TestDecoder().Decode(fixture::kFrame, fixture::TestPayload());
  ef::EnumerationV1 file;
  file.fields = Fields(100);
  for (auto _ : state) {
    auto [list, err] = ef::MakeEnumerationList(
        [&](const std::string& name) -> errors::Result<proton::value> {
          if (const ethpd::Value* v = decoded.values.Find(name)) return ToAMQP(*v);
          return proton::value();
        },
        file);
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BmEnumerationList100);

// The baseline: the same 100 look-ups and values, no type checks.
void BmPlainList100(benchmark::State& state) {
  const auto decoded = fixture::TestDecoder().Decode(fixture::kFrame, fixture::TestPayload());
  const auto fields = Fields(100);
  for (auto _ : state) {
    kdamqp::List list;
    list.reserve(fields.size());
    for (const auto& f : fields) {
      const ethpd::Value* v = decoded.values.Find(f.name);
      list.push_back(v ? ToAMQP(*v) : proton::value());
    }
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BmPlainList100);

void BmTickOf40FieldsOver10Frames(benchmark::State& state) {
  ethpd::model::Frames frames;
  std::vector<std::string> names;
  auto s = store::New();
  for (int i = 0; i < 10; ++i) {
    const std::string name = "ETH_A1_TEST" + std::to_string(i) + "_M";
    frames.emplace(name, fixture::TestFrame(name));
    fixture::StoreTestFrame(*s, name);
    names.push_back(name);
  }
  auto r = NewRetriever(1s, "4711", fixture::File("bench", Fields(40)), names,
                        ethpd::NewDecoderWithDefinitions(frames, {}), s, nullptr);
  std::vector<char> wire;
  for (auto _ : state) {
    kdamqp::Message m;
    if (r->Prepare(m) != Retriever::Tick::kReady) state.SkipWithError("no message prepared");
    m.amqp().encode(wire);
    benchmark::DoNotOptimize(wire.data());
  }
  state.counters["bytes"] = static_cast<double>(wire.size());
}
BENCHMARK(BmTickOf40FieldsOver10Frames);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

proton::sender_options BareSenderOptions() {
  proton::sender_options so;
  so.name("bare-measurements");
  so.source(proton::source_options().durability_mode(proton::terminus::UNSETTLED_STATE));
  so.target(proton::target_options()
                .durability_mode(proton::terminus::UNSETTLED_STATE)
                .capabilities(std::vector<proton::symbol>{"topic"}));
  return so;
}

proton::connection_options BareConnectionOptions() {
  proton::connection_options co;
  co.user(Env("DPX_TEST_AMQP_USER")).password(Env("DPX_TEST_AMQP_PASSWORD"));
  co.sasl_allowed_mechs("PLAIN").sasl_allow_insecure_mechs(true);
  return co;
}

// Sends `count` messages one at a time, each after the previous one was
// accepted, all on Proton's own thread: the bound of any sender.
class BareSender : public proton::messaging_handler {
 public:
  BareSender(std::string url, std::string address, proton::message m, int count)
      : url_(std::move(url)), address_(std::move(address)), m_(std::move(m)), left_(count) {}
  std::chrono::steady_clock::duration elapsed{};

  void on_container_start(proton::container& c) override {
    c.open_sender(url_ + "/" + address_, BareSenderOptions(), BareConnectionOptions());
  }
  void on_sendable(proton::sender& s) override {
    if (!started_) {
      started_ = true;
      start_ = std::chrono::steady_clock::now();
      s.send(m_);
    }
  }
  void on_tracker_accept(proton::tracker& t) override {
    if (--left_ > 0) {
      t.sender().send(m_);
      return;
    }
    elapsed = std::chrono::steady_clock::now() - start_;
    t.connection().close();
  }
  void on_error(const proton::error_condition& e) override { error = e.what(); }
  std::string error;

 private:
  std::string url_, address_;
  proton::message m_;
  int left_;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_;
};

// A synchronous send from the caller's thread with Proton alone: the message
// is handed to Proton's thread, and the caller waits for the acceptance.
// Every blocking send API pays these two hand-overs.
class BareSyncSender : public proton::messaging_handler {
 public:
  BareSyncSender(std::string url, std::string address)
      : url_(std::move(url)), address_(std::move(address)) {}

  bool Open() {
    thread_ = std::thread([this] { proton::container(*this).run(); });
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return ready_ || !error.empty(); }) && ready_;
  }
  bool Send(const proton::message& m) {
    std::unique_lock lock(mu_);
    accepted_ = false;
    wq_->add([this, &m] { sender_.send(m); });
    return cv_.wait_for(lock, 20s, [&] { return accepted_ || !error.empty(); }) && accepted_;
  }
  void Close() {
    wq_->add([this] { sender_.connection().close(); });
    thread_.join();
  }

  void on_container_start(proton::container& c) override {
    c.open_sender(url_ + "/" + address_, BareSenderOptions(), BareConnectionOptions());
  }
  void on_sendable(proton::sender& s) override {
    std::lock_guard lock(mu_);
    if (ready_) return;
    sender_ = s;
    wq_ = &s.work_queue();
    ready_ = true;
    cv_.notify_all();
  }
  void on_tracker_accept(proton::tracker&) override {
    std::lock_guard lock(mu_);
    accepted_ = true;
    cv_.notify_all();
  }
  void on_error(const proton::error_condition& e) override {
    std::lock_guard lock(mu_);
    error = e.what();
    cv_.notify_all();
  }
  std::string error;

 private:
  std::string url_, address_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool accepted_ = false;
  proton::sender sender_;
  proton::work_queue* wq_ = nullptr;
};

void BmSettledSendsShareOfBareProton(benchmark::State& state) {
  if (Env("DPX_TEST_AMQP_URL").empty()) {
    state.SkipWithError("DPX_TEST_AMQP_URL is not set (scripts/artemis.sh start)");
    return;
  }
  logging::ScopedCapture quiet(logging::Level::kPanic);
  async::StopSignal stop;
  async::TaskCounter tasks;
  kdamqp::ConnectionSettings cs;
  cs.url = Env("DPX_TEST_AMQP_URL");
  cs.authentication = "SASL";
  cs.credential = Env("DPX_TEST_AMQP_USER");
  cs.secret = Env("DPX_TEST_AMQP_PASSWORD");
  cs.send_timeout = 10s;
  auto conn = kdamqp::NewAMQPConnection(stop, tasks, cs);
  if (!conn.ok()) {
    state.SkipWithError(conn.error().Message().c_str());
    return;
  }
  auto s = store::New();
  fixture::StoreTestFrame(*s);
  auto r = NewRetriever(1s, "9999", fixture::EveryTypeFile(), {fixture::kFrame},
                        fixture::TestDecoder(), s, *conn);
  kdamqp::Message m;
  r->Prepare(m);
  const int n = static_cast<int>(state.range(0));
  // The link is attached once before timing, as in the running service.
  (void)(*conn)->Send(stop, kMeasurementsLinkName, r->Address(), m, MeasurementsSenderOptions());
  BareSyncSender sync(cs.url, r->Address());
  if (!sync.Open()) {
    state.SkipWithError(("bare synchronous sender: " + sync.error).c_str());
    return;
  }
  double service_s = 0, bare_s = 0, sync_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (auto err = (*conn)->Send(stop, kMeasurementsLinkName, r->Address(), m,
                                   MeasurementsSenderOptions())) {
        state.SkipWithError(err.Message().c_str());
        break;
      }
    }
    service_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    BareSender bare(cs.url, r->Address(), m.amqp(), n);
    proton::container(bare).run();
    if (!bare.error.empty()) state.SkipWithError(bare.error.c_str());
    bare_s += std::chrono::duration<double>(bare.elapsed).count();
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (!sync.Send(m.amqp())) {
        state.SkipWithError(("bare synchronous sender: " + sync.error).c_str());
        break;
      }
    }
    sync_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count();
  }
  sync.Close();
  const double total = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["service_sends_per_s"] = total / service_s;
  state.counters["bare_sends_per_s"] = total / bare_s;
  state.counters["sync_bare_sends_per_s"] = total / sync_s;
  state.counters["share"] = bare_s / service_s;
  state.counters["share_of_sync"] = sync_s / service_s;
  (*conn)->Close();
  stop.Cancel();
  tasks.Wait();
}
BENCHMARK(BmSettledSendsShareOfBareProton)->Arg(2000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dpx::measurements
