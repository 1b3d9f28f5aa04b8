/*
 * Gathers open events by code and turns them into the "events" list only in Build, next to the
 * plain keys that the setters write directly.
 */
#include "pkg/dpx_amqp/builders/openevents_message_builder.h"

#include <utility>

namespace dpx::dpx_amqp::builders {

OpenEventMessageBuilder NewOpenEventMessageBuilder() { return {}; }

OpenEventMessageBuilder& OpenEventMessageBuilder::WithCreatedTimestamp(
    std::chrono::system_clock::time_point t) {
  table_["created"] = FormatTime(t);
  return *this;
}

OpenEventMessageBuilder& OpenEventMessageBuilder::WithReportedBy(const std::string& reported_by) {
  table_["reported_by"] = reported_by;
  return *this;
}

OpenEventMessageBuilder& OpenEventMessageBuilder::AddOpenEvent(const std::string& code,
                                                               const std::string& opened) {
  // An empty text replaces an earlier time too, so that entry then loses its "opened".
  events_[code] = opened;
  return *this;
}

Table OpenEventMessageBuilder::Build() {
  List events;
  events.reserve(events_.size());
  // The map is sorted, so entries come out by code and not in the order they were added.
  for (const auto& [code, opened] : events_) {
    Table e{{"code", proton::value(code)}};
    if (!opened.empty()) e["opened"] = opened;
    events.emplace_back(e);
  }
  Table out = std::exchange(table_, {});
  // Written even without events, so "events" is present as an empty list.
  out["events"] = proton::value(events);
  // The list was copied from events_, so it has to be emptied separately.
  events_.clear();
  return out;
}

}  // namespace dpx::dpx_amqp::builders
