// The rules priority-alarm events are forwarded by: event codes, states and
// time stamps.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/alarms/uic50405/uic50405.h"

namespace dpx::alarms {

// "<id>_<vehicle>", the vehicle's mapped name when the mapping has a
// non-empty one for it.
std::string EventCode(const Evt& event, const std::map<std::string, std::string>& vehicle_map);

// "1" opens an event; every other state closes it.
bool IsOpened(const Evt& event);

// Devices write their time stamps in UTC without the zone marker; the text
// with "Z" appended unless it already ends in one.
std::string AddTimezoneMarker(std::string_view text);

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 with any number of fraction digits, or none: how the time stamps
// of an event are read, for VT and the shore alike.
std::optional<SysTime> ParseAnyFraction(std::string_view text);

// The event as logs show it: {Id:E1 Lv:A Veh:2405 St:1 Gts:...}.
std::string FormatEvt(const Evt& event);

}  // namespace dpx::alarms
