// The time source under the event loop's names: async::TimeSource is
// timesource::TimeSource (see pkg/timesource/time_source.h).
#pragma once

#include "pkg/timesource/time_source.h"

namespace dpx::async {

using TimeSource = timesource::TimeSource;
using timesource::RealTimeSource;

}  // namespace dpx::async
