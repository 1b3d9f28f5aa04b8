// The metrics facade: one call per traffic event, sent to each back-end that
// is switched on (Prometheus, chain monitoring), the AMQP timings and the
// build_info metric.
//
// There is one process-wide facade (Default()), because recorders are called
// from deep inside components; the free functions below act on it. The entry
// calls Configure once, before the recording components start, and
// ServeMetrics later; everything else is safe from any task at any time.
// Before Configure, recording does nothing except the AMQP timers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/errors/error.h"
#include "pkg/metrics/config/config.h"
#include "pkg/metrics/prometheus.h"

namespace dpx::metrics {

struct BuildInfoConfig {
  bool enabled = false;
  std::string app_name;
  std::string version;
  std::string build_date;
  std::chrono::system_clock::time_point start_time;
};

// Enabled, with the start time now.
BuildInfoConfig NewBuildInfoConfig(std::string app_name, std::string version,
                                   std::string build_date);

// Completes one timing: called with the address (or topic) and "ok"/"nok".
using Record = std::function<void(const std::string& address, const std::string& result)>;

// The shutdown function of the scrape endpoint.
using ShutdownFunc = std::function<void()>;

inline constexpr std::chrono::seconds kDefaultBuildInfoMonitorPeriod{60};

class Facade {
 public:
  // Registers the always-present AMQP/MQTT timing vectors in `registry`.
  explicit Facade(prometheus::Registry& registry,
                  std::chrono::nanoseconds build_info_period = kDefaultBuildInfoMonitorPeriod);
  Facade(const Facade&) = delete;
  Facade& operator=(const Facade&) = delete;

  // Errors: "config cannot be nil", "no metrics types enabled", "port cannot
  // be zero when prometheus is enabled". With Prometheus enabled the traffic
  // vectors are registered and, when build_info is given and enabled, a
  // timer on `loop` (counted in `tasks` until it fired or the stop came)
  // sets build_info one period after the call.
  errors::Error Configure(async::Dispatcher& loop, const async::StopSignal& stop,
                          async::TaskCounter& tasks, const Config* config,
                          const BuildInfoConfig* build_info);

  // Serves "/metrics" on all interfaces at the configured port when
  // Prometheus is enabled, accepting on `loop`; otherwise returns a function
  // that does nothing. The function is called before the loop stops.
  ShutdownFunc ServeMetrics(async::Dispatcher& loop, async::TaskCounter& tasks);

  // direction "rx" (udp_receive_count) or "tx" (udp_send_count).
  void RecordUDPMetrics(chainmonitoring::tsb::Prefix prefix, const std::string& direction,
                        const std::string& device, const std::string& address,
                        const std::string& frame_name, const std::string& result);
  void RecordHTTPMetrics(const std::string& path, const std::string& method,
                         const std::string& source, const std::string& status,
                         std::chrono::steady_clock::time_point start);
  // The same, with the chain-monitoring title made from `title_source`
  // instead of `source`, for a source text that a title cannot hold.
  void RecordHTTPMetrics(const std::string& path, const std::string& method,
                         const std::string& source, const std::string& title_source,
                         const std::string& status, std::chrono::steady_clock::time_point start);

  // Take one just before a send (receive); call it with the address and the
  // result after. Observes whether or not the facade is configured.
  Record AMQPSendMessageRecorder();
  Record AMQPReceiveMessageRecorder();

  // The scrape port when configured with Prometheus enabled, else 0.
  int PrometheusPort() const;
  bool Configured() const;

  // The Prometheus text exposition of the registry.
  std::string Exposition() const;
  prometheus::Registry& registry() { return registry_; }

 private:
  struct Backends;
  std::shared_ptr<const Backends> Current() const;

  prometheus::Registry& registry_;
  const std::chrono::nanoseconds build_info_period_;
  std::shared_ptr<prometheus::HistogramVec> amqp_process_duration_;
  std::shared_ptr<prometheus::HistogramVec> amqp_send_duration_;
  std::shared_ptr<prometheus::HistogramVec> amqp_receive_duration_;
  std::shared_ptr<prometheus::HistogramVec> mqtt_process_duration_;
  std::shared_ptr<prometheus::HistogramVec> mqtt_send_duration_;
  std::shared_ptr<prometheus::HistogramVec> mqtt_receive_duration_;

  mutable std::mutex mu_;
  std::shared_ptr<const Backends> backends_;  // null until configured
};

// The process-wide facade over prometheus::DefaultRegistry().
Facade& Default();

// The entry: Configure (error: fatal "could not configure metrics") after the
// chain-monitoring spooler was configured; ServeMetrics with the service's
// loop and task counter, its shutdown function called during shutdown.
errors::Error Configure(async::Dispatcher& loop, const async::StopSignal& stop,
                        async::TaskCounter& tasks, const Config* config,
                        const BuildInfoConfig* build_info);
ShutdownFunc ServeMetrics(async::Dispatcher& loop, async::TaskCounter& tasks);

// The hook of the UDP listener.
void RecordUDPMetrics(chainmonitoring::tsb::Prefix prefix, const std::string& direction,
                      const std::string& device, const std::string& address,
                      const std::string& frame_name, const std::string& result);

Record AMQPSendMessageRecorder();
Record AMQPReceiveMessageRecorder();

// The build_info help text and the name of its toolchain label.
extern const char* const kBuildInfoHelp;
extern const char* const kToolchainVersionLabel;
// The compiler that built the service, e.g. "g++ 12.2.0".
std::string ToolchainVersion();

}  // namespace dpx::metrics
