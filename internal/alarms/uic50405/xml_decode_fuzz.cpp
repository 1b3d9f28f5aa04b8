// Fuzz target of XMLDecode: any bytes must give a record or an error, within
// the decoding limits, never a crash.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/alarms/uic50405/uic50405.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto whole = dpx::alarms::XMLDecode(bytes);
  // Fed in small pieces the result must be the same.
  dpx::alarms::Decoder d;
  bool done = false;
  for (std::size_t at = 0; at < size && !done; at += 7) {
    auto r = d.Feed({bytes.data() + at, std::min<std::size_t>(7, size - at)});
    if (!r.ok()) break;
    done = *r;
  }
  auto pieces = d.Finish();
  if (whole.ok() != pieces.ok()) __builtin_trap();
  return 0;
}
