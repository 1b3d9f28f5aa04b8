// The spooler writes the chain-monitoring store into the Checkmk agent's
// spool directory every flush interval: a metrics file
// ("<<<kd_generic_metrics>>>") and a statistics file ("<<<stats>>>"), each
// replaced as a whole so that the agent sees either the old or the new file.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/chainmonitoring/config/config.h"
#include "pkg/chainmonitoring/metrics.h"
#include "pkg/chainmonitoring/store.h"
#include "pkg/errors/error.h"

namespace dpx::chainmonitoring {

// The check name used before the spooler has a valid configuration; written
// to the spool file under the configured service name.
inline constexpr const char* kServicePlaceholder = "{{.Service}}";
inline constexpr const char* kDefaultSpoolDirectory = "/var/lib/check_mk_agent/spool";
inline constexpr std::chrono::seconds kDefaultFlushInterval{5};

// "config cannot be nil" for no configuration, "empty or invalid service
// name '<service>'" for a service outside the title alphabet.
errors::Error Validate(const Config* config);

struct SpoolerOptions {
  // Time stamps of the statistics lines (never null).
  const async::TimeSource* time = &async::RealTimeSource();
  // Used when the configured spool directory is empty or does not exist.
  std::string default_spool_directory = kDefaultSpoolDirectory;
  // Where the temporary files are made. Empty: beside the spool file, as a
  // hidden file (ignored by the agent), so that the replacement is always an
  // atomic rename. Elsewhere, on another file system, the spool file is
  // overwritten by copying instead.
  std::string temp_directory;
};

class Spooler {
 public:
  explicit Spooler(Store& store, SpoolerOptions options = {});
  // Stops a running flushing task and waits for it: the loop it was started
  // on must still run.
  ~Spooler();
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  // Validates and stores the configuration; on error the earlier one stays.
  errors::Error Configure(const Config& config);
  // Starts the flushing task (counted in `tasks`) unless the configuration
  // disables it: a timer on `loop` every flush interval, the first one flush
  // interval after Start, whose flushes (file writes) run on the loop's
  // workers.
  errors::Error Start(async::Dispatcher& loop, const async::StopSignal& stop,
                      async::TaskCounter* tasks);
  // Stops the flushing task; does not wait for it (the task counter does).
  void Stop();

  // The check name: the configured service, or "{{.Service}}".
  std::string GetService();
  // The window of new histograms.
  std::chrono::nanoseconds GetAggregationInterval();

  // One flush as the flushing task does it, with the unchanged-error
  // throttling of its log lines.
  void FlushAndLog();
  // One flush; its error is returned, not logged.
  errors::Error Flush();

  // The effective file paths of the current configuration.
  std::string MetricsFilePath();
  std::string StatsFilePath();

 private:
  // All below require mu_.
  bool ValidLocked() const;
  std::string ServiceLocked() const;
  std::chrono::nanoseconds FlushIntervalLocked() const;
  std::chrono::nanoseconds AggregationIntervalLocked() const;
  std::string SpoolDirectoryLocked() const;
  std::string SpoolFileNameLocked() const;
  void LogConfigLocked() const;
  errors::Error FlushLocked();
  errors::Error FlushMetricsLocked();
  errors::Error FlushStatsLocked();
  void LogErrorIfNeededLocked(const errors::Error& err);

  Store& store_;
  const SpoolerOptions options_;
  std::mutex mu_;  // held during every flush
  std::optional<Config> config_;
  std::string previous_error_;
  std::optional<async::StopSignal> cancel_;
  // Flushing tasks still running; the destructor waits for them.
  async::TaskCounter running_;
};

// The process-wide spooler (DefaultSpooler() in chainmonitoring.h). The
// entry calls Configure (error: fatal "failed to configure chainmonitoring"),
// then Start (error: warning "failed to start chainmonitoring"), and Stop at
// the very end of shutdown.
errors::Error Configure(const Config& config);
errors::Error Start(async::Dispatcher& loop, const async::StopSignal& stop,
                    async::TaskCounter* tasks);
void Stop();

// Moves source to destination by renaming; where that fails (another file
// system), copies the bytes into destination instead.
errors::Error MoveOrCopyFile(const std::string& source, const std::string& destination);

// A duration as text. From one second up: hours when there are any, then
// minutes when there are hours or minutes, then seconds with their fraction
// ("5s", "1.5s", "1m0s", "1h30m0s"). Below a second, one unit: ms, µs or ns
// ("250ms", "1.5µs").
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace dpx::chainmonitoring
