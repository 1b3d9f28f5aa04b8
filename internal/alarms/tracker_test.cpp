#include "internal/alarms/tracker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace dpx::alarms {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// A clock the test steps by hand.
struct FakeClock {
  Time now{std::chrono::hours(1000)};
  Clock fn() {
    return [this] { return now; };
  }
};

Evt E(std::string veh, std::string id, std::string st) {
  Evt e;
  e.Veh = std::move(veh);
  e.Id = std::move(id);
  e.St = std::move(st);
  e.Lv = "A";
  return e;
}

TEST(InMemoryTrackerTest, Decisions) {
  struct Step {
    std::chrono::seconds at;  // since the start
    Evt event;
    operation want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"repeat within the ttl is ignored; at exactly the ttl processed again",
       {{0s, E("2405", "E1", "1"), operation::process},
        {60s, E("2405", "E1", "1"), operation::ignore},
        {120s, E("2405", "E1", "1"), operation::process}}},
      {"one nanosecond short of the ttl is still ignored",
       {{0s, E("2405", "E1", "1"), operation::process},
        {119s, E("2405", "E1", "1"), operation::ignore}}},
      {"a state change is processed within the ttl",
       {{0s, E("2405", "E1", "1"), operation::process},
        {10s, E("2405", "E1", "0"), operation::process},
        {20s, E("2405", "E1", "1"), operation::process}}},
      {"ignored repeats do not extend the window",
       {{0s, E("2405", "E1", "1"), operation::process},
        {90s, E("2405", "E1", "1"), operation::ignore},
        {130s, E("2405", "E1", "1"), operation::process}}},
      {"vehicle and id together are the key",
       {{0s, E("2405", "E1", "1"), operation::process},
        {1s, E("2406", "E1", "1"), operation::process},
        {2s, E("2405", "E2", "1"), operation::process},
        {3s, E("2405", "E1", "1"), operation::ignore}}},
      {"states compare byte for byte",
       {{0s, E("2405", "E1", "1"), operation::process},
        {1s, E("2405", "E1", " 1"), operation::process}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeClock clock;
    const Time start = clock.now;
    InMemoryTracker tracker(2min, clock.fn());
    for (const auto& step : tc.steps) {
      clock.now = start + step.at;
      EXPECT_EQ(tracker.track(step.event), step.want) << "at " << step.at.count() << "s";
    }
  }
}

TEST(InMemoryTrackerTest, JustBelowTheTTLStillIgnores) {
  FakeClock clock;
  InMemoryTracker tracker(2min, clock.fn());
  ASSERT_EQ(tracker.track(E("1", "E1", "1")), operation::process);
  clock.now += 2min - 1ns;
  EXPECT_EQ(tracker.track(E("1", "E1", "1")), operation::ignore);
  clock.now += 1ns;
  EXPECT_EQ(tracker.track(E("1", "E1", "1")), operation::process);
}

// Expired entries are dropped by sweeps; a sweep in the middle of a live
// window must not forget an entry that still decides.
TEST(InMemoryTrackerTest, SweepsKeepLiveEntriesAndDecisions) {
  FakeClock clock;
  InMemoryTracker tracker(2min, clock.fn());
  ASSERT_EQ(tracker.track(E("1", "old", "1")), operation::process);
  clock.now += 100s;
  ASSERT_EQ(tracker.track(E("1", "live", "1")), operation::process);
  clock.now += 30s;  // "old" expired, "live" 30 s old; a sweep runs now
  ASSERT_EQ(tracker.track(E("2", "other", "1")), operation::process);
  EXPECT_EQ(tracker.Size(), 2u);  // "old" is gone
  EXPECT_EQ(tracker.track(E("1", "live", "1")), operation::ignore);
  EXPECT_EQ(tracker.track(E("1", "old", "1")), operation::process);
}

long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A million distinct (veh, id) pairs arriving over a long run: only the
// entries of the last two ttl windows are held.
TEST(InMemoryTrackerTest, MillionDistinctIdsStayBounded) {
  FakeClock clock;
  InMemoryTracker tracker(2min, clock.fn());
  const long rss_before = RSSKiB();
  std::size_t most = 0;
  Evt e = E("2405", "", "1");
  for (int i = 0; i < 1'000'000; ++i) {
    e.Id = "E" + std::to_string(i);
    e.Veh = std::to_string(i % 50);
    ASSERT_EQ(tracker.track(e), operation::process);
    clock.now += 120ms;  // 1000 events per ttl
    most = std::max(most, tracker.Size());
  }
  EXPECT_LE(most, 2001u);
#if !defined(__SANITIZE_ADDRESS__)
  // Without dropping, a million entries would hold some 100 MB. (Under
  // AddressSanitizer freed memory waits in quarantine: RSS says nothing there.)
  EXPECT_LT(RSSKiB() - rss_before, 20 * 1024);
#else
  (void)rss_before;
#endif
}

}  // namespace
}  // namespace dpx::alarms
