/*
 * Counts AMQP outcomes by label in a chain monitoring rate; the pointer overload filters out
 * nullptr and hands the rest to the string_view overload.
 */
#include "internal/common/amqp.h"

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/tsb/tsb.h"

namespace dpx::common {

void AMQPIncrementRate(const std::string* label) {
  if (label == nullptr) return;
  AMQPIncrementRate(std::string_view(*label));
}

void AMQPIncrementRate(std::string_view label) {
  using chainmonitoring::tsb::Prefix;
  // Built once, on the first call, and reused by later ones.
  static const std::string title = chainmonitoring::tsb::GetName(Prefix::kToQuil, "AMQP");
  if (auto rate = chainmonitoring::Rate(title, std::string(label))) rate->Increment();
}

}  // namespace dpx::common
