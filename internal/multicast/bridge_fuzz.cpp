// Fuzzes the check of bridged frame messages: random bytes decoded as an AMQP
// message (what the broker would hand over), then ValidateMessage.
//
// Properties beyond "no crash, no leak" (an exception escaping the check
// counts as a crash: the listener does not expect one): an accepted message
// has a non-empty text frame name and its payload is exactly the binary
// value of its body. (Proton converts the properties when they are first
// read and is left half-converted when that fails, so a message is checked
// once, as the listener does.)
#include <proton/binary.hpp>
#include <proton/error.hpp>
#include <proton/message.hpp>
#include <proton/types.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/multicast/bridge.h"
#include "tests/fuzz/property.h"

namespace {

using dpx::fuzz::Check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  proton::message message;
  try {
    message.decode(std::vector<char>(data, data + size));
  } catch (const proton::error&) {
    return 0;  // not a message: the broker would not deliver it
  }
  auto frame = dpx::multicast::ValidateMessage(message);
  if (!frame.ok()) return 0;
  Check(!frame->FrameName.empty(), "an accepted message has a frame name");
  Check(message.properties().get("frameName").type() == proton::STRING &&
            proton::get<std::string>(message.properties().get("frameName")) == frame->FrameName,
        "the frame name is the message's frameName text");
  const proton::value& body = message.body();
  Check(body.type() == proton::BINARY, "an accepted message has a binary body");
  auto bytes = proton::get<proton::binary>(body);
  Check(std::vector<std::uint8_t>(bytes.begin(), bytes.end()) == frame->Payload,
        "the payload is the body's bytes");
  return 0;
}
