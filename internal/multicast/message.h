// The frame message that travels from reception through the filter stage to
// the message handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/async/queue.h"

namespace dpx::multicast {

struct Message {
  std::string Frame;   // frame name, as in the frame definitions
  std::string Source;  // the definition's "group:port" (UDP) or source system (bridge)
  std::chrono::system_clock::time_point Received;
  std::vector<std::uint8_t> Message;  // the payload, exactly the frame's size
};

// The pre-filter queue (capacity 0) and the frame-message queue (capacity 42).
using MessageQueue = async::Queue<Message>;
using MessageQueuePtr = std::shared_ptr<MessageQueue>;

}  // namespace dpx::multicast
