// The frame message: one received frame, the same type from reception
// through the filters into the store and out to the store's readers.
#pragma once

#include "internal/store/store.h"

namespace dpx::multicast {

using Message = store::Message;

}  // namespace dpx::multicast
