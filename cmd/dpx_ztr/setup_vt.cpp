/*
 * Hands the VT switch, settings and readiness registry to the VT client package and returns its
 * result or error unchanged.
 */
#include "cmd/dpx_ztr/setup_vt.h"

namespace dpx {

errors::Result<vantor::client::VTClientSetup> SetupVtClient(
    bool vt_client_disabled, const vantor::client::Config& vt,
    kdhttp::ReadinessConditionRegistry& api_handler) {
  return vantor::client::SetupVTClient(vt_client_disabled, vt, api_handler);
}

}  // namespace dpx
