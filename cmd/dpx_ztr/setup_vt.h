// The entry's VT step: the client of the on-board message sink.
//
//   auto vt = SetupVTClient(cfg.features.vt_client_disabled, cfg.vt, *api_handler).value();
//   ...                 // vt.client is nullptr when VT is disabled
//   vt.stop();          // on the normal way out, after the AMQP connection closed
#pragma once

#include "pkg/errors/result.h"
#include "pkg/kdhttp/condition.h"
#include "pkg/vantor/client/client.h"

namespace dpx {

// No client when disabled; otherwise registers the readiness condition "VT"
// with `api_handler`, creates the client and sets "VT" ready; stop() sets it
// not ready again. A client that cannot be created is an error.
errors::Result<vantor::client::VTClientSetup> SetupVtClient(
    bool vt_client_disabled, const vantor::client::Config& vt,
    kdhttp::ReadinessConditionRegistry& api_handler);

}  // namespace dpx
