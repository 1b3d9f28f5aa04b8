/*
 * Counts labels through both overloads and compares the whole default store, which the process
 * shares, so the test resets it before and after.
 */
#include "internal/common/amqp.h"

#include <gtest/gtest.h>

#include "pkg/chainmonitoring/chainmonitoring.h"

namespace dpx::common {
namespace {

// Flattens the store to one string per marshalled line, prefixed with its check, so one comparison
// also catches unexpected entries.
std::vector<std::string> ChainLines() {
  std::vector<std::string> out;
  (void)chainmonitoring::DefaultStore().ForEachMetric(
      [&](const std::string& check, chainmonitoring::StoredMetric& m) {
        for (auto& l : m.MarshalLines()) out.push_back(check + " " + l);
        return errors::Error();
      });
  return out;
}

TEST(AMQPIncrementRate, CountsEachOutcomeUnderToQUILAMQP) {
  chainmonitoring::DefaultStore().Reset();
  const std::string ok = "events_sent_ok";
  AMQPIncrementRate(&ok);
  AMQPIncrementRate(&ok);
  // A literal converts to string_view, not to a std::string pointer, so this call takes the other
  // overload.
  AMQPIncrementRate("events_sent_nok");
  AMQPIncrementRate(nullptr);  // an absent label changes nothing
  EXPECT_EQ(ChainLines(), (std::vector<std::string>{
                              "{{.Service}} multi,rate ToQUIL_AMQP,events_sent_nok 1",
                              "{{.Service}} multi,rate ToQUIL_AMQP,events_sent_ok 2",
                          }));
  chainmonitoring::DefaultStore().Reset();
}

}  // namespace
}  // namespace dpx::common
