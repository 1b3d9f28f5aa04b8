// Performance-counter payloads.
#pragma once

#include <chrono>
#include <string>

#include "pkg/dpx_amqp/builders/common.h"

namespace dpx::dpx_amqp::builders {

class CounterMessageBuilder {
 public:
  CounterMessageBuilder& WithEnumeration(const std::string& id);
  CounterMessageBuilder& WithCreatedTimestamp(std::chrono::system_clock::time_point t);
  CounterMessageBuilder& WithCountersList(const List& counters);
  // Hands the table over; the builder is empty afterwards.
  Table Build();

 private:
  Table table_;
};

CounterMessageBuilder NewCounterMessageBuilder();

}  // namespace dpx::dpx_amqp::builders
