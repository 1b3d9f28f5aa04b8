// The simulated time source under the event loop's names (see
// pkg/timesource/testing/simulated_time_source.h).
#pragma once

#include "pkg/async/time_source.h"
#include "pkg/timesource/testing/simulated_time_source.h"

namespace dpx::async::testing {

using SimulatedTimeSource = timesource::testing::SimulatedTimeSource;

}  // namespace dpx::async::testing
