#include "cmd/dpx_ztr/setup_vt.h"

#include "pkg/logging/logger.h"

namespace dpx {

vantor::client::VTClientSetup setupVTClient(bool vt_client_disabled,
                                            const vantor::client::Config& vt,
                                            kdhttp::ReadinessConditionRegistry& api_handler) {
  auto setup = vantor::client::SetupVTClient(vt_client_disabled, vt, api_handler);
  if (!setup.ok()) logging::Fatal("Cannot create VT client", {{"error", setup.error()}});
  return std::move(setup).value();
}

}  // namespace dpx
