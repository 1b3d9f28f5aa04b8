/*
 * Checks the reconnection waits, first with fixed draws that make each wait exact, then with the
 * system's random source, where only the range and spread can be checked.
 */
#include "pkg/kdamqp/backoff.h"

#include <gtest/gtest.h>

#include <set>

namespace dpx::kdamqp {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectBackoff, WaitsAreCentredOnTheStepsAndMoveByTheJitter) {
  struct Case {
    double random;
    std::vector<std::chrono::milliseconds> waits;  // after 0, 1, 2, 3 and 4 failures
  };
  // With a draw of 0.75 and a jitter of 0.1, the first step gives 500 * (1 + 0.1 * 0.5) = 525 ms.
  // The fifth wait repeats the fourth because the step stays at the last one.
  std::vector<Case> cases = {
      {0.5, {500ms, 1000ms, 2000ms, 5000ms, 5000ms}},
      {0.0, {450ms, 900ms, 1800ms, 4500ms, 4500ms}},
      {1.0, {550ms, 1100ms, 2200ms, 5500ms, 5500ms}},
      {0.75, {525ms, 1050ms, 2100ms, 5250ms, 5250ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.random);
    ReconnectBackoff backoff([&] { return c.random; });
    for (std::size_t failures = 0; failures < c.waits.size(); ++failures) {
      EXPECT_EQ(backoff.NextWait(), c.waits[failures]) << failures << " failures";
      backoff.Failed();
    }
  }
}

TEST(ReconnectBackoff, SuccessStartsAgainFromTheFirstStep) {
  ReconnectBackoff backoff([] { return 0.5; });
  backoff.Failed();
  backoff.Failed();
  EXPECT_EQ(backoff.Step(), 2000ms);
  backoff.Succeeded();
  EXPECT_EQ(backoff.Step(), 500ms);
  EXPECT_EQ(backoff.NextWait(), 500ms);
}

TEST(ReconnectBackoff, TheSystemSourceSpreadsWaitsOverTheWholeRange) {
  ReconnectBackoff backoff(NewRandomSource());
  // Three failures reach the 5000 ms step, whose waits lie between 4500 and 5500 ms.
  for (int i = 0; i < 3; ++i) backoff.Failed();
  std::set<long> seen;
  long low = 1 << 30;
  long high = 0;
  for (int i = 0; i < 2000; ++i) {
    long ms = static_cast<long>(backoff.NextWait().count());
    seen.insert(ms);
    low = std::min(low, ms);
    high = std::max(high, ms);
  }
  EXPECT_GE(low, 4500);
  EXPECT_LE(high, 5500);
  // Two trains drawing at once rarely wait the same: the draws cover the range.
  EXPECT_LT(low, 4600);
  EXPECT_GT(high, 5400);
  // Only 1001 whole-millisecond values are possible, so 2000 draws must repeat some; an even
  // spread still gives well over 500 different ones.
  EXPECT_GT(seen.size(), 500u);
}

}  // namespace
}  // namespace dpx::kdamqp
