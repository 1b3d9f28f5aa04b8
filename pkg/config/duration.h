// Durations as the configuration writes them: "3s", "15m", "1h30m", "500ms",
// "1.5h", "-2m". Units are ns, us (also µs), ms, s, m and h; a bare integer is
// a number of nanoseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/errors/result.h"

namespace dpx::config {

using Duration = std::chrono::nanoseconds;

// Errors read "invalid duration \"<text>\"" (with a reason for overflow and
// unknown units).
errors::Result<Duration> ParseDuration(std::string_view text);

// The shortest text ParseDuration reads back: "0s", "1.5s", "500ms", "1m0s",
// "1h30m0s" (the form that logs and error texts show).
std::string FormatDuration(Duration d);

}  // namespace dpx::config
