// Priority-alarm event payloads and their GNSS position.
#pragma once

#include <chrono>
#include <string>

#include "pkg/dpx_amqp/builders/common.h"

namespace dpx::dpx_amqp::builders {

// Collects the position part of an event. Its result is a plain table, meant as the argument of
// EventMessageBuilder::WithGNSS.
class GNSSBuilder {
 public:
  GNSSBuilder& WithLatitude(float latitude);
  GNSSBuilder& WithLongitude(float longitude);
  GNSSBuilder& WithMeasuredTimestamp(std::chrono::system_clock::time_point t);
  // Hands the table over; the builder is empty afterwards.
  Table Build();

 private:
  Table table_;
};

// Collects one event. Each setter owns one key, so calling it again replaces the value.
class EventMessageBuilder {
 public:
  EventMessageBuilder& WithEventCode(const std::string& code);
  EventMessageBuilder& WithReportedBy(const std::string& reported_by);
  EventMessageBuilder& WithCategory(const std::string& category);
  EventMessageBuilder& WithCreatedTimestamp(std::chrono::system_clock::time_point t);
  EventMessageBuilder& WithOpenedTimestamp(std::chrono::system_clock::time_point t);
  // "closed" is in the payload only if this was called.
  EventMessageBuilder& WithClosedTimestamp(std::chrono::system_clock::time_point t);
  EventMessageBuilder& WithGNSS(const Table& gnss);
  // Hands the table over, including a nested "gnss"; the builder is empty afterwards.
  Table Build();

 private:
  Table table_;
};

GNSSBuilder NewGNSSBuilder();
EventMessageBuilder NewEventMessageBuilder();

}  // namespace dpx::dpx_amqp::builders
