/*
 * Records UDP and HTTP events as chain-monitoring rates and Prometheus metrics, and AMQP timings
 * as Prometheus histograms. Configure checks the settings, builds a new Backends and swaps it in
 * under the mutex; the UDP and HTTP calls work on a snapshot from Current and record nothing while
 * there is none. The AMQP and MQTT duration histograms stand apart: the constructor makes them, so
 * the AMQP recorders work before Configure. Exposition writes the whole registry as text, and the
 * free functions at the end pass their calls to one process-wide facade.
 */
#include "pkg/metrics/metrics.h"

#include <time.h>

#include <fmt/format.h>

#include "pkg/async/repeat.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/logging/logger.h"

namespace dpx::metrics {

using prometheus::CounterVec;
using prometheus::GaugeVec;
using prometheus::HistogramVec;

const char* const kBuildInfoHelp = "Standard MVR C++ application build info metric";
const char* const kToolchainVersionLabel = "cpp_version";

std::string ToolchainVersion() {
#if defined(__clang__)
  // Clang also defines __GNUC__, so it has to be tested first. The version macros are string
  // literals and join with the text before them.
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

BuildInfoConfig NewBuildInfoConfig(std::string app_name, std::string version,
                                   std::string build_date) {
  // The start time is the moment of this call, so it should be made early in the life of the
  // process.
  return BuildInfoConfig{true, std::move(app_name), std::move(version), std::move(build_date),
                         std::chrono::system_clock::now()};
}

namespace {

// RFC 3339 with seconds in the local zone ("Z" for UTC).
std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  ::localtime_r(&secs, &local);
  // The date and time take 19 characters and a terminating null.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return std::string(buf) + "Z";
  const long abs = offset < 0 ? -offset : offset;
  // The offset is put together by hand because strftime's %z leaves out the colon. An offset of
  // -12600 s gives 3 hours and 1800 s, printed as "-03:30".
  return fmt::format("{}{}{:02d}:{:02d}", buf, offset < 0 ? '-' : '+', abs / 3600,
                     (abs % 3600) / 60);
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Registers a collector; a registry that already has it is fine (a second
// facade configuration reuses the vectors).
void MustRegister(prometheus::Registry& registry, const std::shared_ptr<prometheus::Collector>& c) {
  if (auto err = registry.Register(c)) {
    logging::Error("Cannot register metric", {{"error", err}});
  }
}

}  // namespace

// What Configure decided; replaced as a whole, read without locking the
// facade for long.
struct Facade::Backends {
  Config config;
  BuildInfoConfig build;
  bool chainmonitoring = false;
  // When this is true the vectors below are set, except build_info, which may still be null. When
  // it is false they are null, so test it before using them.
  bool prometheus = false;
  int port = 0;
  std::shared_ptr<CounterVec> amqp_messages_total;
  std::shared_ptr<HistogramVec> amqp_duration_time;
  std::shared_ptr<CounterVec> http_requests_total;
  std::shared_ptr<HistogramVec> http_response_time;
  std::shared_ptr<CounterVec> http_send_count;
  std::shared_ptr<HistogramVec> http_send_time;
  std::shared_ptr<CounterVec> udp_send_count;
  std::shared_ptr<CounterVec> udp_receive_count;
  std::shared_ptr<GaugeVec> trainmode;
  std::shared_ptr<GaugeVec> build_info;
};

Facade::Facade(prometheus::Registry& registry, std::chrono::nanoseconds build_info_period)
    : registry_(registry), build_info_period_(build_info_period) {
  const std::vector<std::string> amqp_labels{"address", "result"};
  const std::vector<std::string> mqtt_labels{"topic", "result"};
  amqp_process_duration_ = prometheus::NewHistogramVec(
      "amqp_process_duration_seconds", "The duration of processing AMQP messages.", amqp_labels);
  amqp_send_duration_ = prometheus::NewHistogramVec(
      "amqp_send_duration_seconds", "The duration of sending AMQP messages.", amqp_labels);
  amqp_receive_duration_ = prometheus::NewHistogramVec(
      "amqp_receive_duration_seconds", "The duration of receiving AMQP messages.", amqp_labels);
  mqtt_process_duration_ = prometheus::NewHistogramVec(
      "mqtt_process_duration_seconds", "The duration of processing MQTT messages.", mqtt_labels);
  mqtt_send_duration_ = prometheus::NewHistogramVec(
      "mqtt_send_duration_seconds", "The duration of sending MQTT messages.", mqtt_labels);
  mqtt_receive_duration_ = prometheus::NewHistogramVec(
      "mqtt_receive_duration_seconds", "The duration of receiving MQTT messages.", mqtt_labels);
  for (const auto& v : {amqp_process_duration_, amqp_send_duration_, amqp_receive_duration_,
                        mqtt_process_duration_, mqtt_send_duration_, mqtt_receive_duration_}) {
    // Registered once here and not in Configure, so configuring again does not touch these
    // timings.
    MustRegister(registry_, v);
  }
}

// Only the pointer is copied under the lock. The caller's copy keeps that configuration alive even
// if Configure replaces it in the meantime. Null until the first successful Configure.
std::shared_ptr<const Facade::Backends> Facade::Current() const {
  std::lock_guard lock(mu_);
  return backends_;
}

int Facade::PrometheusPort() const {
  auto b = Current();
  // A result of 0 can only mean "not enabled", because Configure refuses port 0 when Prometheus is
  // on.
  return b && b->prometheus ? b->port : 0;
}

bool Facade::Configured() const { return Current() != nullptr; }

// Either succeeds as a whole or returns an error before anything has changed, so a refused
// configuration leaves the earlier one in force. config is required, while build_info may be null.
errors::Error Facade::Configure(async::Dispatcher& loop, const async::StopSignal& stop,
                                async::TaskCounter& tasks, const Config* config,
                                const BuildInfoConfig* build_info) {
  if (config == nullptr) return errors::New("config cannot be nil");
  // An absent section and one with enabled = false are treated alike.
  const bool prometheus_enabled = config->prometheus.has_value() && config->prometheus->enabled;
  if (!config->chainmonitoring && !prometheus_enabled) {
    return errors::New("no metrics types enabled");
  }
  if (prometheus_enabled && config->prometheus->port == 0) {
    return errors::New("port cannot be zero when prometheus is enabled");
  }

  // Held to the end, so that two calls at once cannot both find no vectors and each create and
  // register their own.
  std::lock_guard lock(mu_);
  auto b = std::make_shared<Backends>();
  b->config = *config;
  if (build_info != nullptr) b->build = *build_info;
  b->chainmonitoring = config->chainmonitoring;
  b->prometheus = prometheus_enabled;
  b->port = prometheus_enabled ? config->prometheus->port : 0;
  if (prometheus_enabled) {
    // Made once per facade; a later configuration keeps the counts.
    if (backends_ && backends_->prometheus) {
      // Sharing the pointers carries over the label children with their counts, and avoids
      // registering the same names a second time.
      const Backends& old = *backends_;
      b->amqp_messages_total = old.amqp_messages_total;
      b->amqp_duration_time = old.amqp_duration_time;
      b->http_requests_total = old.http_requests_total;
      b->http_response_time = old.http_response_time;
      b->http_send_count = old.http_send_count;
      b->http_send_time = old.http_send_time;
      b->udp_send_count = old.udp_send_count;
      b->udp_receive_count = old.udp_receive_count;
      b->trainmode = old.trainmode;
      b->build_info = old.build_info;
    } else {
      // The order of the names in these lists is a contract: the recording methods pass label
      // values by position to With, so a change here needs the same change there.
      const std::vector<std::string> amqp{"topic", "message_type", "result", "direction"};
      const std::vector<std::string> http{"path", "method", "request_source", "status"};
      const std::vector<std::string> send{"path", "host", "method", "status"};
      const std::vector<std::string> udp{"device", "address", "frame_name", "result"};
      b->amqp_messages_total = prometheus::NewCounterVec(
          "amqp_messages_total", "The total number of AMQP messages.", amqp);
      b->amqp_duration_time = prometheus::NewHistogramVec(
          "amqp_duration_time_seconds", "Duration of AMQP message processing and sending.", amqp);
      b->http_requests_total = prometheus::NewCounterVec(
          "http_requests_total", "The total number of HTTP requests.", http);
      b->http_response_time = prometheus::NewHistogramVec("http_response_time_seconds",
                                                          "Duration of HTTP requests.", http);
      b->http_send_count = prometheus::NewCounterVec(
          "http_send_count", "The total number of HTTP request sends.", send);
      b->http_send_time = prometheus::NewHistogramVec("http_send_time_seconds",
                                                      "Duration of HTTP request sends.", send);
      b->udp_send_count = prometheus::NewCounterVec(
          "udp_send_count", "The total number of udp frames sent from a specific source.", udp);
      b->udp_receive_count = prometheus::NewCounterVec(
          "udp_receive_count", "The total number of udp frames received from a specific source.",
          udp);
      b->trainmode = prometheus::NewGaugeVec("trainmode", "Operational mode of the train.",
                                             {"source", "trainmode"});
      // The explicit list type converts the differing counter, histogram and gauge pointers to the
      // common Collector pointer. build_info is left out because it is optional and registered on
      // its own below.
      for (const std::shared_ptr<prometheus::Collector>& c :
           std::initializer_list<std::shared_ptr<prometheus::Collector>>{
               b->amqp_messages_total, b->amqp_duration_time, b->http_requests_total,
               b->http_response_time, b->http_send_count, b->http_send_time, b->udp_send_count,
               b->udp_receive_count, b->trainmode}) {
        MustRegister(registry_, c);
      }
    }
    // The last condition skips a gauge carried over from the earlier configuration. If that one
    // ran without build information, the gauge can still be added now.
    if (build_info != nullptr && build_info->enabled && !b->build_info) {
      b->build_info = prometheus::NewGaugeVec(
          "build_info", kBuildInfoHelp,
          {"application_name", "version", kToolchainVersionLabel, "build_date", "start_time"});
      MustRegister(registry_, b->build_info);
      std::shared_ptr<GaugeVec> gauge = b->build_info;
      const BuildInfoConfig info = *build_info;
      const std::chrono::nanoseconds period = build_info_period_;
      // The task captures the gauge and the information by value, so it needs neither the caller's
      // build_info nor this facade to be alive when it runs. The information is all in the labels;
      // the value is just 1.
      async::After(loop, stop, tasks, period, [gauge, info] {
        gauge
            ->With({info.app_name, info.version, ToolchainVersion(), info.build_date,
                    Rfc3339Local(info.start_time)})
            .Set(1);
      });
    }
  }
  // Published last, once every vector is in place, so that no reader sees a half-built
  // configuration.
  backends_ = std::move(b);
  return {};
}

void Facade::RecordUDPMetrics(chainmonitoring::tsb::Prefix prefix, const std::string& direction,
                              const std::string& device, const std::string& address,
                              const std::string& frame_name, const std::string& result) {
  // One snapshot serves both backends, so a concurrent Configure cannot change the settings
  // halfway through.
  auto b = Current();
  if (!b) return;
  if (b->chainmonitoring) {
    // Frame "F" received with result "ok" counts under "F_rx_ok". When Rate yields nothing the
    // event is skipped here, but Prometheus below still gets it.
    if (auto rate = chainmonitoring::Rate(chainmonitoring::tsb::GetName(prefix, device),
                                          frame_name + "_" + direction + "_" + result)) {
      rate->Increment();
    }
  }
  if (b->prometheus) {
    // A direction other than "rx" or "tx" adds nothing to Prometheus, although chain monitoring
    // above has counted it under its own name.
    if (direction == "rx") {
      b->udp_receive_count->With({device, address, frame_name, result}).Inc();
    } else if (direction == "tx") {
      b->udp_send_count->With({device, address, frame_name, result}).Inc();
    }
  }
}

void Facade::RecordHTTPMetrics(const std::string& path, const std::string& method,
                               const std::string& source, const std::string& status,
                               std::chrono::steady_clock::time_point start) {
  // The source serves both as the Prometheus label and as the chain-monitoring title.
  RecordHTTPMetrics(path, method, source, source, status, start);
}

// title_source only picks the chain-monitoring name, while source becomes the request_source
// label; the two can differ without affecting each other. The duration runs from start to this
// call, so call it when the request is finished.
void Facade::RecordHTTPMetrics(const std::string& path, const std::string& method,
                               const std::string& source, const std::string& title_source,
                               const std::string& status,
                               std::chrono::steady_clock::time_point start) {
  auto b = Current();
  if (!b) return;
  // An empty path is left out of chain monitoring only. Otherwise "/status", "GET" and "200" count
  // under "/status_GET_200".
  if (b->chainmonitoring && !path.empty()) {
    if (auto rate = chainmonitoring::Rate(
            chainmonitoring::tsb::GetName(chainmonitoring::tsb::Prefix::kFromRS, title_source),
            path + "_" + method + "_" + status)) {
      rate->Increment();
    }
  }
  if (b->prometheus) {
    // Counter and histogram take the same label values, so their series can be matched.
    const std::vector<std::string> labels{path, method, source, status};
    b->http_requests_total->With(labels).Inc();
    b->http_response_time->With(labels).Observe(SecondsSince(start));
  }
}

// The clock starts when the recorder is made, not when it is called: get it before sending and
// call it with the outcome. Each call adds one observation, so calling it twice counts the message
// twice. The closure shares ownership of the histogram and does not refer to the facade.
Record Facade::AMQPSendMessageRecorder() {
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<HistogramVec> vec = amqp_send_duration_;
  return [vec, start](const std::string& address, const std::string& result) {
    vec->With({address, result}).Observe(SecondsSince(start));
  };
}

namespace {

// The child of the receive timings that this thread recorded last: a stream
// of messages from one address is timed without building label values and
// searching the family each time. The family is held, so that the child
// stays valid.
prometheus::Histogram& LastReceiveChild(const std::shared_ptr<HistogramVec>& vec,
                                        const std::string& address, const std::string& result) {
  struct Last {
    std::shared_ptr<HistogramVec> vec;
    std::string address;
    std::string result;
    prometheus::Histogram* child = nullptr;
  };
  // One cache for each thread, so comparing and updating it needs no lock.
  thread_local Last last;
  // Every part of the key is compared, including the family, since another facade has its own. The
  // results ok, ok, error, ok from one address search the family on the first, third and fourth
  // call.
  if (last.child == nullptr || last.vec != vec || last.address != address ||
      last.result != result) {
    // The child is replaced before the family that owns the old one is let go, so the pointer does
    // not dangle in between. If With throws, the cache keeps its former, matching entry.
    last.child = &vec->With({address, result});
    last.vec = vec;
    last.address = address;
    last.result = result;
  }
  return *last.child;
}

}  // namespace

// Times like the send recorder, but looks up its histogram child through the thread's cache, which
// belongs to the thread that calls the recorder and not to the one that made it.
Record Facade::AMQPReceiveMessageRecorder() {
  const auto start = std::chrono::steady_clock::now();
  std::shared_ptr<HistogramVec> vec = amqp_receive_duration_;
  return [vec, start](const std::string& address, const std::string& result) {
    LastReceiveChild(vec, address, result).Observe(SecondsSince(start));
  };
}

// Covers everything in the registry, including collectors that other code has registered there.
std::string Facade::Exposition() const { return prometheus::WriteText(registry_.Gather()); }

Facade& Default() {
  // Created on first use, which the language makes thread-safe, and never deleted, so that code
  // running during static destruction can still record.
  static Facade* facade = new Facade(prometheus::DefaultRegistry());
  return *facade;
}

errors::Error Configure(async::Dispatcher& loop, const async::StopSignal& stop,
                        async::TaskCounter& tasks, const Config* config,
                        const BuildInfoConfig* build_info) {
  return Default().Configure(loop, stop, tasks, config, build_info);
}

ShutdownFunc ServeMetrics(async::Dispatcher& loop, async::TaskCounter& tasks) {
  return Default().ServeMetrics(loop, tasks);
}

void RecordUDPMetrics(chainmonitoring::tsb::Prefix prefix, const std::string& direction,
                      const std::string& device, const std::string& address,
                      const std::string& frame_name, const std::string& result) {
  Default().RecordUDPMetrics(prefix, direction, device, address, frame_name, result);
}

Record AMQPSendMessageRecorder() { return Default().AMQPSendMessageRecorder(); }
Record AMQPReceiveMessageRecorder() { return Default().AMQPReceiveMessageRecorder(); }

}  // namespace dpx::metrics
