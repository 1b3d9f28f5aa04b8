// The `sdiag` section of the service configuration: where the train's
// diagnostic server SDiag listens.
#pragma once

#include <string>
#include <string_view>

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

// Every SDiag request is timed under its URL path, which must therefore be a
// path pattern: "/"-separated segments of letters, digits and "_". Checks the
// configured path `path` of the key `key`; the finding names both.
errors::Error ValidatePath(std::string_view key, const std::string& path);

// A vargroup name becomes a path segment of the values request: letters,
// digits and "_" only.
errors::Error ValidateVargroupName(std::string_view key, const std::string& name);

}  // namespace dpx::sdiag
