/*
 * Works in two stages: EnumerationBuilder makes the table of one enumeration, and
 * MeasurementMessageBuilder gathers such tables into the list that forms the message body.
 */
#include "pkg/dpx_amqp/builders/measurement_message_builder.h"

#include <utility>

namespace dpx::dpx_amqp::builders {

EnumerationBuilder NewEnumerationBuilder() { return {}; }
MeasurementMessageBuilder NewMeasurementMessageBuilder() { return {}; }

EnumerationBuilder& EnumerationBuilder::WithEnumeration(const std::string& id) {
  table_["enumeration"] = id;
  return *this;
}

EnumerationBuilder& EnumerationBuilder::WithCreatedTimestamp(
    std::chrono::system_clock::time_point t) {
  table_["created"] = FormatTime(t);
  return *this;
}

EnumerationBuilder& EnumerationBuilder::WithMeasurements(const List& measurements) {
  table_["measurements"] = proton::value(measurements);
  return *this;
}

Table EnumerationBuilder::Build() { return std::exchange(table_, {}); }

MeasurementMessageBuilder& MeasurementMessageBuilder::AddEnumeration(const Table& enumeration) {
  // Appended without a look at the earlier entries, so the call order is kept and an enumeration
  // added twice appears twice.
  list_.emplace_back(enumeration);
  return *this;
}

List MeasurementMessageBuilder::Build() { return std::exchange(list_, {}); }

}  // namespace dpx::dpx_amqp::builders
