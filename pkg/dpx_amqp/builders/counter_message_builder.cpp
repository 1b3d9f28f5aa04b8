/*
 * Fills one table under fixed keys; the setters may come in any order, a repeated one overwrites
 * its key, and one not called leaves its key out.
 */
#include "pkg/dpx_amqp/builders/counter_message_builder.h"

#include <utility>

namespace dpx::dpx_amqp::builders {

CounterMessageBuilder NewCounterMessageBuilder() { return {}; }

CounterMessageBuilder& CounterMessageBuilder::WithEnumeration(const std::string& id) {
  table_["enumeration"] = id;
  return *this;
}

CounterMessageBuilder& CounterMessageBuilder::WithCreatedTimestamp(
    std::chrono::system_clock::time_point t) {
  table_["created"] = FormatTime(t);
  return *this;
}

CounterMessageBuilder& CounterMessageBuilder::WithCountersList(const List& counters) {
  table_["counters"] = proton::value(counters);
  return *this;
}

// The exchange leaves a fresh table behind, so the builder can be used again.
Table CounterMessageBuilder::Build() { return std::exchange(table_, {}); }

}  // namespace dpx::dpx_amqp::builders
