// The `vt` section of the service configuration: where the on-board message
// sink VT listens, and the time limit of one request.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "pkg/errors/result.h"

namespace dpx::vantor::client {

struct Config {
  std::string host;  // required
  int port = 0;      // required, not 0
  // Time limit of one whole request; 1 s when absent.
  std::optional<std::chrono::nanoseconds> timeout;
  // Accepted in the file; nothing depends on it.
  std::optional<std::chrono::nanoseconds> max_vt_startup_wait_time;

  // The base URL "http://<host>:<port>", checked: "host cannot be empty",
  // "port cannot be zero", or why the URL does not parse.
  errors::Result<std::string> GetURL() const;
};

}  // namespace dpx::vantor::client
