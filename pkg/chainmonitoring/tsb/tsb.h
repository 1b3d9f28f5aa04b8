// Direction prefixes for chain-monitoring titles.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace dpx::chainmonitoring::tsb {

enum class Prefix : int {
  kFromRS = 0,    // "FromRS": data received from the train systems
  kToRS = 1,      // "ToRS": requests sent to the train systems
  kFromQuil = 2,  // "FromQUIL": data received from the on-board platform
  kToQuil = 3,    // "ToQUIL": data sent to the on-board platform (VT, AMQP)
};

std::string_view ToString(Prefix p);

// The prefix text followed by each name, joined with "_":
// GetName(Prefix::kToQuil, {"AMQP"}) is "ToQUIL_AMQP".
std::string GetName(Prefix p, std::initializer_list<std::string_view> names);

template <typename... Names>
std::string GetName(Prefix p, const Names&... names) {
  return GetName(p, std::initializer_list<std::string_view>{std::string_view(names)...});
}

}  // namespace dpx::chainmonitoring::tsb
