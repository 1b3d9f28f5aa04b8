// Shared pieces of the shore payload builders: the table type, the time text,
// the "designation" property and the shore addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/kdamqp/message_builder.h"

namespace dpx::dpx_amqp::builders {

// A payload table: text key to AMQP value (an AMQP map on the wire).
using Table = kdamqp::Table;
using List = kdamqp::List;

// The priority every shore message carries.
inline constexpr std::uint8_t kNormalMessagePriority = 4;

// UTC, RFC 3339, exactly three fraction digits and "Z":
// 2024-03-07T04:06:07.089Z.
std::string FormatTime(std::chrono::system_clock::time_point t);

// The rolling-stock number read as a base-10 number for the "designation"
// property: text that is not a number gives 0, a number above 65535 gives
// 65535.
std::uint16_t Designation(std::string_view rsu);

std::string GetMeasurementsAddress(std::string_view rsu);
std::string GetEventsAddress(std::string_view rsu);
std::string GetCountersAddress(std::string_view rsu);

}  // namespace dpx::dpx_amqp::builders
