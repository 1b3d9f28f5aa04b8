// Counting of shore sends in chain monitoring.
#pragma once

#include <string>
#include <string_view>

namespace dpx::common {

// Counts one AMQP send under ToQUIL_AMQP with the outcome label as subtitle
// ("events_sent_ok", "measurements_sent_nok", ...). An absent label (nullptr)
// changes nothing. Independent of the metrics configuration.
void AMQPIncrementRate(const std::string* label);
void AMQPIncrementRate(std::string_view label);

}  // namespace dpx::common
