/*
 * Builds metric titles from a direction prefix and any number of name parts.
 */
#include "pkg/chainmonitoring/tsb/tsb.h"

namespace dpx::chainmonitoring::tsb {

std::string_view ToString(Prefix p) {
  switch (p) {
    case Prefix::kFromRS:
      return "FromRS";
    case Prefix::kToRS:
      return "ToRS";
    case Prefix::kFromQuil:
      return "FromQUIL";
    case Prefix::kToQuil:
      return "ToQUIL";
  }
  // Reached only for a value outside the enumerators; GetName then starts with the underscore.
  return "";
}

std::string GetName(Prefix p, std::initializer_list<std::string_view> names) {
  std::string out(ToString(p));
  for (std::string_view n : names) {
    // Written before each name, so no names means no trailing underscore.
    out += '_';
    out += n;
  }
  return out;
}

}  // namespace dpx::chainmonitoring::tsb
