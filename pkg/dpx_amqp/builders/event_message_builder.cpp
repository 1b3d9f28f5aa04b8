/*
 * Builds two kinds of table, an event and the position nested in it. The position is finished
 * first with GNSSBuilder and then handed to WithGNSS. Times go through FormatTime and are stored
 * as text, while the coordinates stay numbers. Build does not ask for a complete set of keys: it
 * returns those that were set.
 */
#include "pkg/dpx_amqp/builders/event_message_builder.h"

#include <utility>

namespace dpx::dpx_amqp::builders {

GNSSBuilder NewGNSSBuilder() { return {}; }
EventMessageBuilder NewEventMessageBuilder() { return {}; }

GNSSBuilder& GNSSBuilder::WithLatitude(float latitude) {
  // Stored from a float, so it is sent as a 32-bit AMQP float; widening the parameter to double
  // would change the type on the wire.
  table_["latitude"] = latitude;
  return *this;
}

GNSSBuilder& GNSSBuilder::WithLongitude(float longitude) {
  table_["longitude"] = longitude;
  return *this;
}

GNSSBuilder& GNSSBuilder::WithMeasuredTimestamp(std::chrono::system_clock::time_point t) {
  table_["measured"] = FormatTime(t);
  return *this;
}

Table GNSSBuilder::Build() { return std::exchange(table_, {}); }

EventMessageBuilder& EventMessageBuilder::WithEventCode(const std::string& code) {
  table_["code"] = code;
  return *this;
}

EventMessageBuilder& EventMessageBuilder::WithReportedBy(const std::string& reported_by) {
  table_["reported_by"] = reported_by;
  return *this;
}

EventMessageBuilder& EventMessageBuilder::WithCategory(const std::string& category) {
  table_["category"] = category;
  return *this;
}

EventMessageBuilder& EventMessageBuilder::WithCreatedTimestamp(
    std::chrono::system_clock::time_point t) {
  table_["created"] = FormatTime(t);
  return *this;
}

EventMessageBuilder& EventMessageBuilder::WithOpenedTimestamp(
    std::chrono::system_clock::time_point t) {
  table_["opened"] = FormatTime(t);
  return *this;
}

EventMessageBuilder& EventMessageBuilder::WithClosedTimestamp(
    std::chrono::system_clock::time_point t) {
  table_["closed"] = FormatTime(t);
  return *this;
}

EventMessageBuilder& EventMessageBuilder::WithGNSS(const Table& gnss) {
  // Wrapping encodes the table as it is now, so later changes to the caller's table do not reach
  // the event.
  table_["gnss"] = proton::value(gnss);
  return *this;
}

Table EventMessageBuilder::Build() { return std::exchange(table_, {}); }

}  // namespace dpx::dpx_amqp::builders
