/*
 * Turns the text fields of an alarm event into the code, state and time it is forwarded with, and
 * into a line for the logs. The functions are independent of each other and keep no state.
 */
#include "internal/alarms/alarms.h"

#include <fmt/format.h>

#include "pkg/logging/logger.h"
#include "pkg/vantor/pseudotime/pseudotime.h"

namespace dpx::alarms {

std::string EventCode(const Evt& event, const std::map<std::string, std::string>& vehicle_map) {
  auto it = vehicle_map.find(event.Veh);
  // Both branches name existing strings, so the reference binds without a copy.
  const std::string& vehicle =
      it != vehicle_map.end() && !it->second.empty() ? it->second : event.Veh;
  return event.Id + "_" + vehicle;
}

bool IsOpened(const Evt& event) { return event.St == "1"; }

std::string AddTimezoneMarker(std::string_view text) {
  // The empty check comes first because back() is undefined on an empty text, which becomes "Z".
  if (!text.empty() && text.back() == 'Z') {
    logging::Debug("Fix no longer required, timestamp has Z marker");
    return std::string(text);
  }
  return std::string(text) + "Z";
}

std::optional<SysTime> ParseAnyFraction(std::string_view text) {
  auto t = vantor::pseudotime::PseudoIso8601Time::Parse(text);
  // The parser's reason is dropped; callers learn just that the text was unreadable.
  if (!t.ok()) return std::nullopt;
  return t->Time();
}

std::string FormatEvt(const Evt& e) {
  // Doubled braces print as single ones.
  return fmt::format(
      "{{Id:{} Lv:{} Tp:{} Veh:{} St:{} Gts:{} Ets:{} Desc:{} Nb:{} GPS:{{{} {} {}}}}}", e.Id, e.Lv,
      e.Tp, e.Veh, e.St, e.Gts, e.Ets, e.Desc, e.Nb, e.GPS.Lat, e.GPS.Lon, e.GPS.Val);
}

}  // namespace dpx::alarms
