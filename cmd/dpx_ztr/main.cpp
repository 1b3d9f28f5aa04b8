// The process entry of dpx_ztr: identity, configuration and logging, then
// the service (service.h), which starts every component in a fixed order,
// waits for a termination signal and shuts down in a fixed order.
//
// The service object is the only place that creates shared objects (queues,
// stop signals, task counters, readiness conditions) and starts components;
// every component gets what it needs as arguments.
#include <fmt/format.h>
#include <malloc.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/dpx_ztr/build_info.h"
#include "cmd/dpx_ztr/check_config.h"
#include "cmd/dpx_ztr/service.h"
#include "internal/config/service_config.h"
#include "pkg/logging/init.h"
#include "pkg/logging/logger.h"
#include "pkg/rollingstock/rollingstock.h"

int main(int argc, char** argv) {
  using namespace dpx;
  // Help, the version and a configuration check print and end; they need no
  // identity and start nothing. A malformed command line ends here too.
  const std::vector<std::string> args(argv, argv + argc);
  const config::CommandLine command_line = config::ParseCommandLine(build::kAppName, args);
  if (command_line.version) {
    std::fputs(VersionText().c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (command_line.outcome != config::CommandLine::Outcome::kRun) {
    config::GetConfigFilePathFromFlag(build::kAppName, args);  // prints, then exits 0 or 2
  }
  if (command_line.check_config) return RunConfigurationCheck(args);

  // Before any thread exists, so that every thread inherits the mask.
  BlockTerminationSignals();
  // One malloc arena for every thread instead of one per thread that
  // allocates: the threads' small allocations go through their own caches
  // anyway, and the frame definitions, parsed off the main thread, no longer leave
  // megabytes of a second arena resident (about 1.6 MiB less RSS at nominal
  // load).
  mallopt(M_ARENA_MAX, 1);

  // Identity. The number is read before the type is compared, so a missing
  // number is fatal even on a foreign train.
  auto rsu_type = rollingstock::GetRollingStockRSUType();
  if (!rsu_type) logging::Fatal("rsu type fetch error", {{"error", rsu_type.error()}});
  auto rsu_number = rollingstock::GetRollingStockNumber();
  if (!rsu_number)
    logging::Fatal("rollingstock number fetch error", {{"error", rsu_number.error()}});
  if (*rsu_type != "ZTR") {
    logging::Info("This service is not available for traintype " + *rsu_type);
    logging::FlushAll();
    return 0;
  }

  logging::SetReportCaller(true);

  // Configuration: file, then environment, then validation (after logging, so
  // that the findings are logged in the configured form).
  config::ServiceConfig cfg = config::NewServiceConfig();
  if (auto err = config::LoadIntoForService(cfg, build::kAppName,
                                            config::CustomEnvToConfigMapping(), argc, argv)) {
    logging::Fatal("Cannot load configuration", {{"error", err}});
  }
  logging::InitLogger(cfg.logging);
  // A key that nothing reads is most often a typing mistake whose default is
  // now in force. Said once at start, for a bounded number of keys.
  constexpr std::size_t kMaxUnknownKeysLogged = 20;
  for (std::size_t i = 0; i < cfg.origin.unknown.size() && i < kMaxUnknownKeysLogged; ++i) {
    logging::Warning("Unknown configuration key, ignored: " +
                     cfg.origin.Where(cfg.origin.unknown[i]));
  }
  if (cfg.origin.unknown.size() > kMaxUnknownKeysLogged) {
    logging::Warning(fmt::format("{} more unknown configuration keys ignored",
                                 cfg.origin.unknown.size() - kMaxUnknownKeysLogged));
  }
  if (auto err = cfg.Validate()) logging::Fatal("Configuration is incomplete", {{"error", err}});

  Service service(std::move(cfg), *rsu_type, *rsu_number);
  if (auto failed = service.Start()) {
    logging::Fatal(failed->message, {{"error", failed->error}});
  }
  service.WaitForTermination();
  service.Shutdown();
  return 0;
}
