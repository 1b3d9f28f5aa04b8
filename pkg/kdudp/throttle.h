// The log throttle of the receive loop's warnings; the shared one of
// pkg/logging, under the name the UDP code has always used.
#pragma once

#include "pkg/logging/throttle.h"

namespace dpx::kdudp {

using LogThrottle = logging::LogThrottle;

}  // namespace dpx::kdudp
