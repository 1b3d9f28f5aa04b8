/*
 * Copies JSON text byte by byte, replacing the characters to be escaped and leaving other UTF-8
 * text unchanged.
 */
#include "pkg/kdhttp/json_escape.h"

namespace dpx::kdhttp {

std::string EscapeJSONText(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 in UTF-8 and U+2029 is E2 80 A9, so only the last byte differs.
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace dpx::kdhttp
