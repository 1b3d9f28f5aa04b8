/*
 * Checks the log throttle and the cutting of long values. A simulated clock steps the throttle
 * through its interval without waiting, and captured entries show what reached the log. Cutting is
 * tested twice: on CutValue alone, then through the logger, where messages and text fields must
 * come out cut as well.
 */
#include "pkg/logging/throttle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/logging/capture.h"
#include "pkg/timesource/testing/simulated_time_source.h"

namespace dpx::logging {
namespace {

using namespace std::chrono_literals;

// What each occurrence of a run leaves in the log, one minute apart at most.
TEST(LogThrottleTest, LogsTheFirstThenOnePerIntervalWithTheSuppressedCount) {
  timesource::testing::SimulatedTimeSource time;
  LogThrottle t(1min, time);
  ScopedCapture cap;
  struct Step {
    std::chrono::seconds advance;
    std::string suppressed;  // "" when not logged
  };
  // The clock stands at 0, 0, 30, 59, 60, 119, 239 and 239 s. The line at 60 s passes because
  // exactly one interval has gone by, and reports the three held back. The one at 239 s reports
  // only the one from 119 s, since the count restarts with each logged line.
  const std::vector<Step> steps = {
      {0s, "0"}, {0s, ""}, {30s, ""}, {29s, ""}, {1s, "3"}, {59s, ""}, {120s, "1"}, {0s, ""},
  };
  std::vector<std::string> want;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    time.Advance(steps[i].advance);
    EXPECT_EQ(t.Error("telegram dropped", {{"address", "1.2.3.4:5"}}), !steps[i].suppressed.empty())
        << "step " << i;
    if (!steps[i].suppressed.empty()) want.push_back(steps[i].suppressed);
  }
  std::vector<std::string> got;
  for (const auto& e : cap->Entries()) {
    EXPECT_EQ(e.level, Level::kError);
    EXPECT_EQ(e.message, "telegram dropped");
    EXPECT_EQ(e.fields.at("address"), "1.2.3.4:5");
    got.push_back(e.fields.at("suppressed"));
  }
  EXPECT_EQ(got, want);
}

// Two kinds of line have two throttles: one does not hold the other back.
TEST(LogThrottleTest, KindsAreThrottledApart) {
  // These run on the real clock with the default interval of one minute, so the loop must finish
  // within that time for the counts of one to hold.
  LogThrottle sends, wipes;
  ScopedCapture cap;
  for (int i = 0; i < 1000; ++i) {
    sends.Warning("failed to send");
    wipes.Warning("could not wipe");
  }
  EXPECT_EQ(cap->Count(Level::kWarning, "failed to send"), 1);
  EXPECT_EQ(cap->Count(Level::kWarning, "could not wipe"), 1);
}

TEST(CutValueTest, LongValuesAreCutAndMarked) {
  const std::string at_limit(kMaxValueBytes, 'x');
  struct Case {
    std::string name, in, want;
  };
  const std::vector<Case> cases = {
      {"short", "abc", "abc"},
      {"exactly the limit", at_limit, at_limit},
      {"one byte more", at_limit + "y", at_limit + "...[cut, bytes: 1025]"},
      {"a megabyte", std::string(1 << 20, 'z'),
       std::string(kMaxValueBytes, 'z') + "...[cut, bytes: 1048576]"},
      // "é" is two bytes: the cut does not split it.
      {"at a character boundary", std::string(kMaxValueBytes - 1, 'x') + "\xc3\xa9",
       std::string(kMaxValueBytes - 1, 'x') + "...[cut, bytes: 1025]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutValue(c.in), c.want) << c.name;
}

// The logger cuts the message and every text field, whoever logs them.
TEST(CutValueTest, TheLoggerCutsMessagesAndTextFields) {
  ScopedCapture cap;
  ScopedLineStats lines;
  const std::string huge(1 << 20, 'v');
  Warning("bad answer: " + huge, {{"error", errors::New(huge)}, {"body", huge}, {"n", 7}});
  auto entries = cap->Entries();
  ASSERT_EQ(entries.size(), 1u);
  // The marker gives the length before cutting: 1048576 bytes plus the 12 of "bad answer: ", so
  // 1048588.
  const std::string marker = std::string(kCutMarker) + std::to_string(huge.size() + 12) + "]";
  EXPECT_TRUE(entries[0].message.ends_with(marker)) << entries[0].message.substr(1000);
  EXPECT_EQ(entries[0].fields.at("error"), CutValue(huge));
  EXPECT_EQ(entries[0].fields.at("body"), CutValue(huge));
  // Numbers are not cut; the capture holds them as text.
  EXPECT_EQ(entries[0].fields.at("n"), "7");
  EXPECT_EQ(lines.Lines(), 1u);
  // Three values of 1024 bytes plus a 24-byte marker each make 3144 bytes, which leaves room for
  // keys, time and level.
  EXPECT_LT(lines.Longest(), 4 * 1024u);
}

}  // namespace
}  // namespace dpx::logging
