// JSON text as the peers of this service expect it: "<", ">" and "&" and the
// line separators U+2028 and U+2029 escaped, as the encoders of the other
// on-board services write them.
#pragma once

#include <string>
#include <string_view>

namespace dpx::kdhttp {

// `json` must be valid JSON text; those characters can occur only inside
// strings there, so the replacement keeps the meaning.
std::string EscapeJSONText(std::string_view json);

}  // namespace dpx::kdhttp
