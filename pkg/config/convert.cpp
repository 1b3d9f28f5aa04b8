/*
 * Turns a boolean text into a value by exact comparison with two fixed word lists, so "tRUE" is an
 * error.
 */
#include "pkg/config/convert.h"

namespace dpx::config {

errors::Result<bool> ParseBool(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return errors::Errorf("invalid boolean \"{}\"", text);
}

}  // namespace dpx::config
