// The running dpx_ztr service: owns everything the entry creates, as members
// in start-up order, and starts and stops it in a fixed order.
//
//   Service service(std::move(cfg), rsu_type, rsu_number);
//   if (auto failed = service.Start()) ...  // the entry ends the process
//   service.WaitForTermination();   // SIGINT, SIGTERM or a failed measurement start-up
//   service.Shutdown();             // listeners first, then everything else
//
// Every task the service starts counts in one of its task counters, and
// Shutdown waits for all of them, so nothing outlives the object.
//
// Threads, and why each exists (at nominal load, frames by UDP: eight):
// - main: start-up, then waits for SIGINT/SIGTERM on a signalfd.
// - "control-loop": the timers of everything periodic or delayed (the
//   periodic tasks, the AMQP measurement retrievers' ticks, the watchdog's
//   ticks, the spooler's flush, the outbox figures, the status samples, the
//   build_info gauge, the vargroup manager's retries, the AMQP connection's
//   back-off between reconnection attempts, the outbox store's commit and
//   checkpoint, the drainers' back-off and their wait for a peer), the
//   drainers themselves (each a small state machine woken by an append to
//   its stream), the start of the starters once the baseline version is
//   known, and the accepting of the API's and the metrics' HTTP servers
//   (their listening sockets are watched on the loop, connections accepted
//   without blocking and handed to "http-conn"; while every worker is busy,
//   the loop answers from the reserve).
// - "work-1", "work-2": the loop's runs that may wait for a peer, two at a
//   time at most: VT and SDiag calls, a retriever's measurements message
//   (the broker's settlement, up to the send time-out), spool files, a
//   reconnection attempt (up to the connect time-out), the VT drainer's
//   requests, the attach of a new AMQP link.
// - "work-local": the loop's short runs that wait for no peer, one at a
//   time, so that a silent peer holding the other two cannot delay them:
//   the outbox store's commit, checkpoint and WAL sync, the drainers' reads
//   and removals, the alarm handler's and the JRU sender's jobs (each takes
//   everything its queue holds: documents' events, wiped telegrams, into
//   the outbox), the watchdog's rounds.
// - "udp-receiver": every UDP socket on one epoll loop, straight into the
//   pipeline and the store.
// - "amqp-proton": Proton's container, the one thread that touches it; the
//   drainers' messages to the shore leave there and their settlements come
//   back there, without a thread waiting for them.
// - "http-conn": the workers of the API's and the metrics' HTTP servers, one
//   per connection being served (started as needed, ending when idle).
// With the multicast bridge, its listeners each wait on their link in a
// thread of their own: "ethpd-bridge" for the frames, one "jru-bridge" per
// JRU source (they belong to the JRU forwarding, which the service holds
// once the baseline is known).
// The number of periodic tasks, AMQP measurement retrievers and outbox
// streams does not change the number of threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/dpx_ztr/setup_alarms.h"
#include "cmd/dpx_ztr/setup_amqp.h"
#include "cmd/dpx_ztr/setup_measurements.h"
#include "cmd/dpx_ztr/setup_sdiag.h"
#include "internal/baseline/version.h"
#include "internal/config/service_config.h"
#include "internal/jru/handler.h"
#include "internal/multicast/detector.h"
#include "internal/multicast/measurements_setup.h"
#include "internal/multicast/pipeline.h"
#include "internal/outbox/metrics.h"
#include "internal/outbox/outbox.h"
#include "internal/status/status.h"
#include "internal/store/store.h"
#include "pkg/async/event_loop.h"
#include "pkg/async/periodic_task.h"
#include "pkg/async/server.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/error.h"
#include "pkg/kdhttp/router.h"
#include "pkg/kdudp/receiver.h"
#include "pkg/metrics/metrics.h"
#include "pkg/sdnotify/sdnotify.h"
#include "pkg/vantor/client/client.h"

namespace dpx {

// A start-up step that failed: the line the service ends with ("Cannot
// create VT client", ...) and the error behind it.
struct StartupFailure {
  std::string message;
  errors::Error error;
};

class Service {
 public:
  using StartResult = std::optional<StartupFailure>;

  Service(config::ServiceConfig cfg, std::string rsu_type, std::string rsu_number);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The start-up steps, in order, until one fails; the entry decides what a
  // failure means (it ends the process with the failure's line). What had
  // started by then is not stopped.
  StartResult Start();
  // Blocks until SIGINT or SIGTERM (which must be blocked in every thread,
  // see BlockTerminationSignals) or the first measurement start-up error,
  // and logs which it was. Later signals stay blocked and are ignored.
  void WaitForTermination();
  // The shutdown steps, in order; once.
  void Shutdown();

 private:
  // Start-up steps, each named after what it starts.
  StartResult StartMonitoring();
  StartResult CreateRouter();
  StartResult ConnectConsumers();
  void StartOutbox();
  StartResult StartFrameAcquisition();
  StartResult StartServing();
  StartResult StartStatusPage(const outbox::Outbox* outbox);
  void StartAlarmHandler();
  StartResult CreatePeriodicTasks();
  void StartVargroupManager();
  void StartPeriodicTasks();
  void NotifyServiceManager();
  // The first starter: everything that needs the baseline version.
  void StartMeasurements(baseline::Version version);

  // The control loop: timers for everything periodic or delayed, and the
  // workers for their blocking calls. Created first and destroyed last, so
  // that everything that takes `Dispatcher&` has stopped before it does.
  async::EventLoop loop_;

  // Identity and configuration, fixed for the run.
  const config::ServiceConfig cfg_;
  const std::string rsu_type_;
  const std::string rsu_number_;

  // Stopping: the listener signal reaches only the frame reception; the
  // service signal everything else. Starter tasks (the wait for the
  // baseline version on the loop and the starters) have a counter of their
  // own.
  async::StopSignal service_stop_;
  async::TaskCounter service_tasks_;
  async::StopSignal listener_stop_ = service_stop_.Derive();
  async::TaskCounter listener_tasks_;
  async::TaskCounter starter_tasks_;

  // The queues between components.
  std::shared_ptr<baseline::VersionQueue> baseline_versions_ =
      std::make_shared<baseline::VersionQueue>(1);
  // Starts the starters on the loop once the pipeline has put the version on
  // the queue.
  baseline::VersionWait baseline_wait_{loop_, baseline_versions_};
  std::shared_ptr<multicast::ErrorQueue> measurements_setup_errors_ =
      std::make_shared<multicast::ErrorQueue>(1);
  // Written when a measurement start-up error is queued; the error is kept
  // here for the log, the queue is left as it is.
  int wake_fd_ = -1;
  std::mutex setup_error_mu_;
  std::optional<errors::Error> setup_error_;
  // The JRU forwarding, once its starter has run (baselines from 5.0 on).
  std::mutex jru_mu_;
  std::unique_ptr<jru::Handler> jru_;

  // The HTTP API with its health endpoints and readiness conditions.
  std::shared_ptr<kdhttp::Router> router_;
  std::shared_ptr<kdhttp::ReadinessCondition> service_condition_;
  // The priority-alarm upload routes with the alarm queue between them and
  // the alarm handler, and the "priority_alarms_handler" condition.
  AlarmsSetup alarms_;

  // Consumers: VT on board, the shore by AMQP (null connection when AMQP is
  // disabled or could not be set up).
  vantor::client::VTClientSetup vt_;
  AMQPClient shore_;
  // Alarm events and JRU telegrams wait here until VT or the shore took
  // them; closed after every producer and drainer ended.
  std::shared_ptr<outbox::Outbox> outbox_;
  std::unique_ptr<outbox::MetricsPublisher> outbox_metrics_;
  // SDiag, shared by the vargroup manager and the "openevents" and
  // "counters" tasks.
  sdiag::ClientPtr sdiag_client_;

  // Frame acquisition: enumeration files, store, pipeline, the receive loop
  // and the baseline detection; the measurement start-up's parameters.
  LoadedEnumerationsPtr enums_;
  dpx_amqp::enumeration_files::EnumerationList counters_enums_;
  std::shared_ptr<store::Store> frames_ = store::New();
  std::shared_ptr<multicast::Pipeline> pipeline_;
  std::shared_ptr<kdudp::Receiver> receiver_ = kdudp::NewReceiver();
  std::unique_ptr<multicast::BaselineVersionDetector> detector_;
  multicast::MeasurementsSetupParams measurements_;

  // What operators look at: "/" and "/statusz".
  std::shared_ptr<status::Page> status_page_;

  // Serving, and telling the service manager how the service is.
  std::unique_ptr<sdnotify::Watchdog> watchdog_;
  metrics::ShutdownFunc stop_metrics_;
  async::ShutdownFunc stop_http_;

  // The periodic tasks: "openevents", "counters" (whose start gate the
  // vargroup manager opens once the vargroup exists),
  // "vt-measurements-sender".
  SdiagTasks sdiag_tasks_;
  std::vector<std::shared_ptr<async::PeriodicTask>> periodic_tasks_;

  bool shut_down_ = false;
};

// Blocks SIGINT and SIGTERM in the calling thread and every thread created
// after it, so that only WaitForTermination takes them.
void BlockTerminationSignals();

}  // namespace dpx
