#include "cmd/dpx_ztr/service.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <optional>

#include "cmd/dpx_ztr/build_info.h"
#include "cmd/dpx_ztr/setup_jru.h"
#include "cmd/dpx_ztr/setup_outbox.h"
#include "internal/measurements/setup_amqp_transmissions.h"
#include "internal/measurements/vt_sender.h"
#include "internal/multicast/handler.h"
#include "internal/status/status.h"
#include "pkg/async/repeat.h"
#include "pkg/chainmonitoring/spooler.h"
#include "pkg/ethpd/decoder.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/logging/logger.h"
#include "pkg/sdnotify/sdnotify.h"

namespace dpx {
namespace {

constexpr const char* kServiceName = build::kAppName;
// How often the outbox's figures reach chain monitoring.
constexpr std::chrono::seconds kOutboxPublishInterval{5};

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockTerminationSignals() {
  sigset_t set = TerminationSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Service::Service(config::ServiceConfig cfg, std::string rsu_type, std::string rsu_number)
    : cfg_(std::move(cfg)), rsu_type_(std::move(rsu_type)), rsu_number_(std::move(rsu_number)) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Service::~Service() {
  Shutdown();
  if (wake_fd_ >= 0) close(wake_fd_);
}

Service::StartResult Service::Start() {
  if (auto failed = StartMonitoring()) return failed;
  logging::Debug(fmt::format("vt client disabled: {}", cfg_.features.vt_client_disabled));
  logging::Debug(fmt::format("amqp client disabled: {}", cfg_.features.amqp_client_disabled));
  logging::Debug(
      fmt::format("multicast bridge disabled: {}", cfg_.features.multicast_bridge_disabled));
  if (auto failed = CreateRouter()) return failed;
  if (auto failed = ConnectConsumers()) return failed;
  StartOutbox();
  if (auto failed = StartFrameAcquisition()) return failed;
  if (auto failed = StartServing()) return failed;
  logging::Info(fmt::format("Started {} on RSU {} {}", kServiceName, rsu_type_, rsu_number_));
  StartAlarmHandler();
  if (auto failed = CreatePeriodicTasks()) return failed;
  StartVargroupManager();
  StartPeriodicTasks();
  service_condition_->SetConditionState(true);
  logging::Info(fmt::format("Started {}:{} built at {} on RSU {} {}", kServiceName, build::kVersion,
                            build::kBuildDate, rsu_type_, rsu_number_));
  NotifyServiceManager();
  return std::nullopt;
}

// Under systemd (Type=notify): ready now, and watchdog pings for as long as
// the service's own loops turn. Without systemd this does nothing.
void Service::NotifyServiceManager() {
  sdnotify::Ready();
  auto timeout = sdnotify::WatchdogTimeout();
  if (!timeout) return;
  // The HTTP server answers its own /livez; the receive loop answers a ping.
  // A loop that is merely busy still answers within the limit.
  const int port = cfg_.events.listen_port;
  std::vector<sdnotify::Probe> probes = {
      {"udp receive loop",
       [receiver = receiver_](std::chrono::milliseconds limit) { return receiver->Alive(limit); }},
      {"http server",
       [port](std::chrono::milliseconds limit) {
         httplib::Client client("127.0.0.1", port);
         client.set_connection_timeout(limit);
         client.set_read_timeout(limit);
         client.set_write_timeout(limit);
         auto answer = client.Get("/livez");
         return answer && answer->status == 200;
       }},
  };
  watchdog_ = std::make_unique<sdnotify::Watchdog>(*timeout, std::move(probes));
  watchdog_->Start(loop_, service_stop_, service_tasks_);
}

// The alarm handler takes the uploaded documents off the alarm queue and
// forwards their events to VT and the shore.
void Service::StartAlarmHandler() {
  SetupAlarmHandler(loop_, service_stop_, service_tasks_, cfg_, rsu_number_,
                    pipeline_->VersionFilter(), alarms_.queue, vt_.client, shore_.connection,
                    outbox_, alarms_.condition, alarms_.internal_events,
                    alarms::NewInMemoryTracker(cfg_.events.duplicate_ttl, loop_.TimeSource()));
}

// The outbox, and the drainer of the JRU telegrams: what an earlier run left
// is sent as soon as the connection is up, before the baseline is known.
// (The events' drainers start with the alarm handler.)
void Service::StartOutbox() {
  outbox_ = OpenOutbox(cfg_, loop_);
  // Its figures: Prometheus reads them at each scrape, chain monitoring
  // every few seconds, /infoz at each request.
  outbox_metrics_ = std::make_unique<outbox::MetricsPublisher>(
      *outbox_, metrics::prometheus::DefaultRegistry(), loop_.TimeSource());
  async::Repeat(loop_, service_stop_, service_tasks_, kOutboxPublishInterval,
                [metrics = outbox_metrics_.get()] { metrics->Publish(); }, {.run_at_start = true});
  router_->AddInfo("outbox", [box = outbox_] { return outbox::InfoJSON(*box); });
  if (!cfg_.features.amqp_client_disabled) {
    jru::StartDrainer(loop_, service_stop_, service_tasks_, outbox_, shore_.connection,
                      rsu_number_);
  }
}

// The vargroup manager makes sure SDiag holds the counters' vargroup, then
// opens the start gate of "counters".
void Service::StartVargroupManager() {
  SetupVargroupManager(
      loop_, service_stop_, service_tasks_, cfg_, sdiag_client_,
      [counters = sdiag_tasks_.counters] { counters->OpenGate(); }, counters_enums_);
}

// Chain-monitoring spool files and the metrics facade.
Service::StartResult Service::StartMonitoring() {
  if (auto err = chainmonitoring::Configure(cfg_.chainmonitoring)) {
    return StartupFailure{"failed to configure chainmonitoring", err};
  }
  if (auto err = chainmonitoring::Start(loop_, service_stop_, &service_tasks_)) {
    logging::Warning("failed to start chainmonitoring", {{"error", err}});
  }
  auto build_info = metrics::NewBuildInfoConfig(kServiceName, build::kVersion, build::kBuildDate);
  if (auto err =
          metrics::Configure(loop_, service_stop_, service_tasks_, &cfg_.metrics, &build_info)) {
    return StartupFailure{"could not configure metrics", err};
  }
  return std::nullopt;
}

// The HTTP API with its health endpoints and the priority-alarm upload;
// "service" is ready once every periodic task has started.
Service::StartResult Service::CreateRouter() {
  auto router = kdhttp::NewRouter(kServiceName);
  if (!router) return StartupFailure{"Cannot initialize health http router", router.error()};
  router_ = *router;
  auto alarms = SetupAlarmAPI(service_stop_, cfg_, *router_);
  if (!alarms) return StartupFailure{"Cannot initialize health http router", alarms.error()};
  alarms_ = std::move(alarms).value();
  service_condition_ = router_->NewReadinessCondition("service");
  return std::nullopt;
}

// VT on board, the AMQP connection to the shore, the SDiag client.
Service::StartResult Service::ConnectConsumers() {
  auto vt = vantor::client::SetupVTClient(cfg_.features.vt_client_disabled, cfg_.vt, *router_);
  if (!vt) return StartupFailure{"Cannot create VT client", vt.error()};
  vt_ = std::move(vt).value();
  shore_ = SetupAMQPClient(service_stop_, service_tasks_, cfg_, *router_, &loop_);
  sdiag_client_ = SetupSdiagClient(cfg_);
  return std::nullopt;
}

// Enumeration files, the pipeline and the receive loop, the baseline
// detection, and the wait for the baseline version with its starters.
Service::StartResult Service::StartFrameAcquisition() {
  // Frame definitions of the operator's own are checked now, not only when
  // the baseline becomes known.
  if (auto err = CheckFrameDefinitions(cfg_)) {
    return StartupFailure{"Cannot load frame definitions", err};
  }
  enums_ = LoadAMQPEnums(cfg_);
  counters_enums_ = CountersEnumerations(enums_, cfg_);
  pipeline_ = std::make_shared<multicast::Pipeline>(SetupEthpdFilters(), frames_,
                                                    baseline_versions_, baseline_wait_.Notifier());
  receiver_->Start(listener_stop_, listener_tasks_);
  const std::string bridge = BridgeAddress(cfg_, rsu_number_);
  detector_ = std::make_unique<multicast::BaselineVersionDetector>(
      pipeline_, BuildBaselineVersionFrameSource(cfg_, shore_.connection, bridge, receiver_));
  detector_->Start(service_stop_);

  measurements_ =
      NewMeasurementsSetupParams(cfg_, enums_, receiver_, pipeline_, measurements_setup_errors_);
  measurements_.on_error = [this](const errors::Error& err) {
    {
      std::lock_guard lock(setup_error_mu_);
      if (!setup_error_) setup_error_ = err;
    }
    std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  };
  measurements_.start_bridge_listener = BridgeListenerStarter(
      listener_stop_, listener_tasks_, shore_.connection, pipeline_, bridge, cfg_);
  measurements_.start_retrievers = [this](const multicast::RetrieverStart& s) {
    for (auto& retriever :
         measurements::SetupAMQPTransmissions(cfg_, s.decoder, shore_.connection, s.measurements,
                                              frames_, s.frames, s.config, rsu_number_)) {
      retriever->Start(loop_, service_stop_, service_tasks_);
    }
  };

  std::vector<baseline::Starter> starters = {
      [this](baseline::Version version) { StartMeasurements(version); },
      // JRU forwarding, for baselines from 5.0 on; its UDP sources join the
      // receive loop, its sender runs on the loop's workers.
      JRUStarter(
          loop_,
          [this](std::unique_ptr<jru::Handler> h) {
            std::lock_guard lock(jru_mu_);
            jru_ = std::move(h);
          },
          shore_.connection, outbox_, rsu_number_, bridge, cfg_, receiver_),
  };
  baseline_wait_.Start(std::move(starters), service_stop_, starter_tasks_);
  return std::nullopt;
}

void Service::StartMeasurements(baseline::Version version) {
  multicast::MeasurementsSetup(measurements_, version);
}

// The status page on the API port, fed by the flow board, and the board's
// metrics. The outbox whose backlog the page shows may be null ("no outbox").
Service::StartResult Service::StartStatusPage(const outbox::Outbox* outbox) {
  if (auto err = flowboard::RegisterMetrics(flowboard::Default())) {
    logging::Warning("flow metrics not registered", {{"error", err}});
  }
  status::Options options = status::OptionsFromConfig(cfg_, kServiceName, rsu_type_, rsu_number_,
                                                      build::kVersion, build::kBuildDate);
  options.conditions = router_->Conditions();
  if (auto err = status::RegisterReadinessMetrics(options.conditions)) {
    logging::Warning("readiness metrics not registered", {{"error", err}});
  }
  options.outbox = outbox;
  options.time = &loop_.TimeSource();
  status_page_ = std::make_shared<status::Page>(std::move(options));
  if (auto err = status::RegisterRoutes(*router_, status_page_)) {
    return StartupFailure{"Cannot register the status page", err};
  }
  status_page_->Start(loop_, service_stop_, service_tasks_);
  return std::nullopt;
}

// The status page, the Prometheus endpoint and the HTTP API.
Service::StartResult Service::StartServing() {
  if (auto failed = StartStatusPage(outbox_.get())) return failed;
  stop_metrics_ = metrics::ServeMetrics(loop_, service_tasks_);
  stop_http_ = async::StartServer(loop_, service_tasks_, "", cfg_.events.listen_port, alarms_.api);
  return std::nullopt;
}

// The periodic tasks exist before the vargroup manager starts, so that it
// can open the gate of "counters" whenever the vargroup turns out to exist.
Service::StartResult Service::CreatePeriodicTasks() {
  auto sdiag_tasks = SdiagPeriodicTasks(cfg_, rsu_number_, vt_.client, shore_.connection,
                                        counters_enums_, sdiag_client_, alarms_.internal_events);
  if (!sdiag_tasks) return StartupFailure{"cannot create periodic task", sdiag_tasks.error()};
  sdiag_tasks_ = std::move(sdiag_tasks).value();
  periodic_tasks_.push_back(sdiag_tasks_.open_events);
  periodic_tasks_.push_back(sdiag_tasks_.counters);
  auto vt_measurements = measurements::NewVTMeasurementsSender(
      measurements::NewVTMeasurementsSenderTask(std::make_shared<multicast::StoreStorage>(frames_),
                                                pipeline_->VersionFilter(), vt_.client, rsu_number_,
                                                cfg_.measurements.ethpd_source, loop_.TimeSource()),
      cfg_.measurements.ethpd_interval, cfg_.features.vt_client_disabled);
  if (!vt_measurements) {
    return StartupFailure{"cannot create periodic task", errors::Error(vt_measurements.error())};
  }
  periodic_tasks_.push_back(*vt_measurements);
  return std::nullopt;
}

// Their ticks are timers on the loop and their runs go to its workers; a
// closed start gate holds up nobody.
void Service::StartPeriodicTasks() {
  for (const auto& task : periodic_tasks_) task->Start(loop_, service_stop_, service_tasks_);
}

void Service::WaitForTermination() {
  sigset_t set = TerminationSignals();
  const int sigfd = signalfd(-1, &set, SFD_CLOEXEC);
  pollfd fds[2] = {{sigfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents & POLLIN) {
      logging::Info("received termination signal, shutting down...");
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::optional<errors::Error> err;
      {
        std::lock_guard lock(setup_error_mu_);
        err = setup_error_;
      }
      logging::Fields fields{{"error", err ? *err : errors::New("unknown")}};
      // A spoofed status frame naming a baseline without definitions ends
      // the service: say who sent it.
      if (err && errors::Is(*err, ethpd::ErrNoDefinitionsForVersion)) {
        fields.emplace_back("sender", pipeline_->VersionSender());
      }
      logging::Error("failed to setup measurements", fields);
      break;
    }
  }
  // Signals that come from now on stay pending on the blocked mask: taken by
  // nobody, they cannot end the shutdown early.
  if (sigfd >= 0) close(sigfd);
}

void Service::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  sdnotify::Stopping();
  // Frame reception first: what was read has already reached the store.
  listener_stop_.Cancel();
  listener_tasks_.Wait();
  // Then everything else.
  service_stop_.Cancel();
  if (stop_http_) stop_http_();
  if (stop_metrics_) stop_metrics_();
  service_tasks_.Wait();
  starter_tasks_.Wait();
  // No starter runs any more: the JRU forwarding, if it was started, is
  // here. Its sender ends before the outbox closes.
  {
    std::lock_guard lock(jru_mu_);
    if (jru_) jru_->Stop();
  }
  // Producers and drainers have ended: what is stored stays for the next
  // start.
  outbox_metrics_.reset();
  if (outbox_) outbox_->Close();
  if (alarms_.condition) alarms_.condition->SetConditionState(false);
  if (service_condition_) service_condition_->SetConditionState(false);
  logging::Info(fmt::format("{} service shutdown", kServiceName));
  if (shore_.close) shore_.close();
  if (vt_.stop) vt_.stop();
  chainmonitoring::Stop();
  // Last: everything that had timers or work on the loop has ended.
  loop_.Stop();
  logging::FlushAll();
}

}  // namespace dpx
