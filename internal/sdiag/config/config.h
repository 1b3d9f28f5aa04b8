// The `sdiag` section of the service configuration: where the train's
// diagnostic server SDiag listens.
#pragma once

#include <string>

#include "pkg/errors/error.h"

namespace dpx::sdiag {

struct Config {
  std::string host;
  int port = 0;
  // The base URL "http://<host>:<port>"; not read from the file, filled by
  // ValidateAndFillURL.
  std::string url;

  // Builds and checks the base URL; "cannot parse sdiag base url: %w" when it
  // does not parse.
  errors::Error ValidateAndFillURL();
};

}  // namespace dpx::sdiag
