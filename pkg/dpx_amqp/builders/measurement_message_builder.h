// Measurement payloads: one table per enumeration file, sent as a list.
#pragma once

#include <chrono>
#include <string>

#include "pkg/dpx_amqp/builders/common.h"

namespace dpx::dpx_amqp::builders {

class EnumerationBuilder {
 public:
  EnumerationBuilder& WithEnumeration(const std::string& id);
  EnumerationBuilder& WithCreatedTimestamp(std::chrono::system_clock::time_point t);
  EnumerationBuilder& WithMeasurements(const List& measurements);
  // Hands the table over; the builder is empty afterwards.
  Table Build();

 private:
  Table table_;
};

class MeasurementMessageBuilder {
 public:
  MeasurementMessageBuilder& AddEnumeration(const Table& enumeration);
  // The tables added, in order; the builder is empty afterwards.
  List Build();

 private:
  List list_;
};

EnumerationBuilder NewEnumerationBuilder();
MeasurementMessageBuilder NewMeasurementMessageBuilder();

}  // namespace dpx::dpx_amqp::builders
