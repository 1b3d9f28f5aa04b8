// The process entry of dpx_ztr: identity, configuration, logging and
// monitoring, then every component in a fixed order, then the wait for a
// termination signal and the shutdown in a fixed order.
//
// This is the only place that creates shared objects (queues, stop signals,
// task counters, readiness conditions) and starts components; every
// component gets what it needs as arguments.
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cmd/dpx_ztr/build_info.h"
#include "cmd/dpx_ztr/setup_amqp.h"
#include "cmd/dpx_ztr/setup_jru.h"
#include "cmd/dpx_ztr/setup_measurements.h"
#include "cmd/dpx_ztr/setup_vt.h"
#include "internal/baseline/version.h"
#include "internal/config/service_config.h"
#include "internal/measurements/vt_sender.h"
#include "internal/multicast/detector.h"
#include "internal/store/store.h"
#include "pkg/async/periodic_task.h"
#include "pkg/async/queue.h"
#include "pkg/async/server.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/chainmonitoring/spooler.h"
#include "pkg/kdhttp/router.h"
#include "pkg/logging/init.h"
#include "pkg/logging/logger.h"
#include "pkg/metrics/metrics.h"
#include "pkg/rollingstock/rollingstock.h"

namespace dpx {
namespace {

constexpr const char* kServiceName = build::kAppName;

// What ends the final wait: a termination signal or a failed measurement
// start-up.
using WakeReason = std::variant<int, errors::Error>;

// Termination signals are blocked in every thread from the very start (the
// mask is inherited by every thread created later) and taken by one thread
// with sigwait, so no handler ever runs inside a component.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Delivers SIGINT and SIGTERM to the queue for the life of the process.
// Signals that find the queue full (during shutdown) are taken and dropped.
void SubscribeSignals(std::shared_ptr<async::Queue<WakeReason>> sigs) {
  async::Go([sigs] {
    async::SetThreadName("signals");
    sigset_t set = TerminationSignals();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      (void)sigs->TrySend(sig);
    }
  });
}

int Run(int argc, char** argv) {
  sigset_t signals = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Identity. The number is read before the type is compared, so a missing
  // number is fatal even on a foreign train.
  auto rsu_type = rollingstock::GetRollingStockRSUType();
  if (!rsu_type) logging::Fatal("rsu type fetch error", {{"error", rsu_type.error()}});
  auto rsu_number = rollingstock::GetRollingStockNumber();
  if (!rsu_number)
    logging::Fatal("rollingstock number fetch error", {{"error", rsu_number.error()}});
  if (*rsu_type != "ZTR") {
    logging::Info("This service is not available for traintype " + *rsu_type);
    return 0;
  }

  logging::SetReportCaller(true);

  async::StopSignal service_stop;
  async::TaskCounter service_tasks;
  async::StopSignal listener_stop = service_stop.Derive();
  async::TaskCounter listener_tasks;

  // Configuration: file, then environment, then validation (after logging, so
  // that the findings are logged in the configured form).
  config::ServiceConfig cfg = config::NewServiceConfig();
  if (auto err = config::LoadIntoForService(cfg, kServiceName, config::CustomEnvToConfigMapping(),
                                            argc, argv)) {
    logging::Fatal("Cannot load configuration", {{"error", err}});
  }
  logging::InitLogger(cfg.logging);
  if (auto err = cfg.Validate()) logging::Fatal("Configuration is incomplete", {{"error", err}});

  // Monitoring of the service itself.
  if (auto err = chainmonitoring::Configure(cfg.chainmonitoring)) {
    logging::Fatal("failed to configure chainmonitoring", {{"error", err}});
  }
  if (auto err = chainmonitoring::Start(service_stop, &service_tasks)) {
    logging::Warning("failed to start chainmonitoring", {{"error", err}});
  }
  auto build_info = metrics::NewBuildInfoConfig(kServiceName, build::kVersion, build::kBuildDate);
  if (auto err = metrics::Configure(service_stop, service_tasks, &cfg.metrics, &build_info)) {
    logging::Fatal("could not configure metrics", {{"error", err}});
  }

  logging::Debug(fmt::format("vt client disabled: {}", cfg.features.vt_client_disabled));
  logging::Debug(fmt::format("amqp client disabled: {}", cfg.features.amqp_client_disabled));
  logging::Debug(
      fmt::format("multicast bridge disabled: {}", cfg.features.multicast_bridge_disabled));

  // The queues between the components.
  auto baseline_versions = std::make_shared<baseline::VersionQueue>(1);
  auto measurements_setup_errors = std::make_shared<multicast::ErrorQueue>(1);

  // The HTTP API with its health endpoints and readiness conditions.
  auto router = kdhttp::NewRouter(kServiceName);
  if (!router) logging::Fatal("Cannot initialize health http router", {{"error", router.error()}});
  auto service_condition = (*router)->NewReadinessCondition("service");

  // Consumers: VT on board, the shore by AMQP.
  auto vt = setupVTClient(cfg.features.vt_client_disabled, cfg.vt, **router);
  AMQPClient shore = setupAMQPClient(service_stop, service_tasks, cfg, **router);
  // Null when AMQP is disabled or could not be set up: its users then treat
  // the shore as unavailable.
  kdamqp::ConnectionPtr amqp = shore.connection;

  // Frame acquisition: the filter stage runs for the life of the process;
  // the detector waits for the first status frame, and only then are the
  // frames decoded and stored.
  LoadedEnumerationsPtr enums = loadAMQPEnums(cfg);
  (void)countersEnumerations(enums, cfg);
  auto frames = store::New();
  auto pipeline =
      std::make_shared<multicast::Pipeline>(setupEthpdFilters(), frames, baseline_versions);
  auto version_filter = pipeline->VersionFilter();
  auto receiver = kdudp::NewReceiver();
  receiver->Start(listener_stop, listener_tasks);
  const std::string bridge = bridgeAddress(cfg, *rsu_number);
  auto detector = std::make_shared<multicast::BaselineVersionDetector>(
      pipeline, buildBaselineVersionFrameSource(cfg, amqp, bridge, receiver));
  detector->Start(service_stop);
  auto setup = measurementsSetupParams(cfg, enums, receiver, pipeline, measurements_setup_errors);
  setup.start_bridge_listener =
      bridgeListenerStarter(listener_stop, listener_tasks, amqp, pipeline, bridge, cfg);
  baseline::Starter jru =
      jruStarter(service_stop, service_tasks, amqp, *rsu_number, bridge, cfg, receiver);
  async::Go([baseline_versions, setup, jru, &service_stop] {
    baseline::WaitForVersion(
        baseline_versions,
        {[setup](baseline::Version version) { measurementsSetup(setup, version); }, jru},
        service_stop);
  });

  // Serving.
  metrics::ShutdownFunc stop_metrics = metrics::ServeMetrics(service_tasks);
  async::ShutdownFunc stop_http =
      async::StartServer(service_tasks, "", cfg.events.listen_port, *router);
  logging::Info(fmt::format("Started {} on RSU {} {}", kServiceName, *rsu_type, *rsu_number));

  // The periodic tasks, each started from a task of its own so that a closed
  // start gate holds up nobody else.
  std::vector<std::shared_ptr<async::PeriodicTask>> app_tasks;
  auto vt_measurements = measurements::NewVTMeasurementsSender(
      measurements::NewVTMeasurementsSenderTask(std::make_shared<multicast::StoreStorage>(frames),
                                                version_filter, vt.client, *rsu_number,
                                                cfg.measurements.ethpd_source),
      cfg.measurements.ethpd_interval, cfg.features.vt_client_disabled);
  if (!vt_measurements) {
    logging::Fatal("cannot create periodic task",
                   {{"error", errors::Error(vt_measurements.error())}});
  }
  app_tasks.push_back(*vt_measurements);
  for (const auto& task : app_tasks) {
    async::Go([task, &service_stop, &service_tasks] { task->Start(service_stop, service_tasks); });
  }
  service_condition->SetConditionState(true);
  logging::Info(fmt::format("Started {}:{} built at {} on RSU {} {}", kServiceName, build::kVersion,
                            build::kBuildDate, *rsu_type, *rsu_number));

  // Wait for a termination signal or a failed measurement start-up, whichever
  // comes first.
  auto wake = async::NewQueue<WakeReason>(1);
  SubscribeSignals(wake);
  async::Go([measurements_setup_errors, wake] {
    auto [err, status] = measurements_setup_errors->Receive();
    if (status == async::QueueStatus::kOk) (void)wake->TrySend(*err);
  });
  WakeReason reason = *wake->Receive().first;
  if (std::holds_alternative<int>(reason)) {
    logging::Info("received termination signal, shutting down...");
  } else {
    logging::Error("failed to setup measurements", {{"error", std::get<errors::Error>(reason)}});
  }

  // Listeners first, so that frames already read drain through the pipeline;
  // then everything else.
  listener_stop.Cancel();
  listener_tasks.Wait();
  service_stop.Cancel();
  stop_http();
  stop_metrics();
  service_tasks.Wait();
  service_condition->SetConditionState(false);
  logging::Info(fmt::format("{} service shutdown", kServiceName));
  shore.close();
  vt.stop();
  chainmonitoring::Stop();
  logging::FlushAll();
  return 0;
}

}  // namespace
}  // namespace dpx

int main(int argc, char** argv) {
  int status = dpx::Run(argc, argv);
  // Tasks that run for the life of the process (the filter stage, the signal
  // taker, a periodic task still waiting at its gate) are never joined; ending
  // here without running destructors keeps them from touching objects that
  // static destruction would tear down under them. Everything that must be
  // written has been written and flushed by now.
  dpx::logging::FlushAll();
  std::_Exit(status);
}
