// The process entry of dpx_ztr: identity, configuration and logging, then
// the service (service.h), which starts every component in a fixed order,
// waits for a termination signal and shuts down in a fixed order.
//
// The service object is the only place that creates shared objects (queues,
// stop signals, task counters, readiness conditions) and starts components;
// every component gets what it needs as arguments.
#include <string>

#include "cmd/dpx_ztr/build_info.h"
#include "cmd/dpx_ztr/service.h"
#include "internal/config/service_config.h"
#include "pkg/logging/init.h"
#include "pkg/logging/logger.h"
#include "pkg/rollingstock/rollingstock.h"

int main(int argc, char** argv) {
  using namespace dpx;
  // Before any thread exists, so that every thread inherits the mask.
  BlockTerminationSignals();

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
  if (auto err = cfg.Validate()) logging::Fatal("Configuration is incomplete", {{"error", err}});

  Service service(std::move(cfg), *rsu_type, *rsu_number);
  service.Start();
  service.WaitForTermination();
  service.Shutdown();
  return 0;
}
