#include "pkg/kdudp/throttle.h"

#include <gtest/gtest.h>

#include <vector>

namespace dpx::kdudp {
namespace {

using namespace std::chrono_literals;

TEST(LogThrottleTest, FirstThenOnePerIntervalWithTheCountHeldBack) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  LogThrottle t(1min, [&] { return now; });
  struct Step {
    std::chrono::seconds advance;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Step> steps = {
      {0s, 0},              // the first is logged
      {0s, std::nullopt},   // held back
      {30s, std::nullopt},  // held back
      {29s, std::nullopt},  // 59 s after the logged one: held back
      {1s, 3},              // a minute after it: logged, with the three held back
      {59s, std::nullopt},  //
      {120s, 1},            // a long pause: logged at once
      {0s, std::nullopt},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now += steps[i].advance;
    EXPECT_EQ(t.Allow(), steps[i].want) << "step " << i;
  }
}

}  // namespace
}  // namespace dpx::kdudp
