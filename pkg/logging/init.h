// InitLogger configures the process-wide logger from the `logging` section.
#pragma once

#include "pkg/logging/config.h"

namespace dpx::logging {

// Replaces the built-in set-up (standard error, text) by standard output in
// the configured form and level, plus one rotating JSON file per log-file
// entry. Never fails: unparsable levels are reported as warnings and fall
// back to error (standard output) or info (files).
void InitLogger(const Config& config);

}  // namespace dpx::logging
