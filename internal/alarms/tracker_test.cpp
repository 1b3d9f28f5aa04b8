#include "internal/alarms/tracker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/async/testing/simulated_time_source.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/spooler.h"
#include "pkg/logging/capture.h"

namespace dpx::alarms {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;
using async::testing::SimulatedTimeSource;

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
    Operation want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"repeat within the ttl is ignored; at exactly the ttl processed again",
       {{0s, E("2405", "E1", "1"), Operation::kProcess},
        {60s, E("2405", "E1", "1"), Operation::kIgnore},
        {120s, E("2405", "E1", "1"), Operation::kProcess}}},
      {"one nanosecond short of the ttl is still ignored",
       {{0s, E("2405", "E1", "1"), Operation::kProcess},
        {119s, E("2405", "E1", "1"), Operation::kIgnore}}},
      {"a state change is processed within the ttl",
       {{0s, E("2405", "E1", "1"), Operation::kProcess},
        {10s, E("2405", "E1", "0"), Operation::kProcess},
        {20s, E("2405", "E1", "1"), Operation::kProcess}}},
      {"ignored repeats do not extend the window",
       {{0s, E("2405", "E1", "1"), Operation::kProcess},
        {90s, E("2405", "E1", "1"), Operation::kIgnore},
        {130s, E("2405", "E1", "1"), Operation::kProcess}}},
      {"vehicle and id together are the key",
       {{0s, E("2405", "E1", "1"), Operation::kProcess},
        {1s, E("2406", "E1", "1"), Operation::kProcess},
        {2s, E("2405", "E2", "1"), Operation::kProcess},
        {3s, E("2405", "E1", "1"), Operation::kIgnore}}},
      {"states compare byte for byte",
       {{0s, E("2405", "E1", "1"), Operation::kProcess},
        {1s, E("2405", "E1", " 1"), Operation::kProcess}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    SimulatedTimeSource time;
    const Time start = time.MonotonicTime();
    InMemoryTracker tracker(2min, time);
    for (const auto& step : tc.steps) {
      time.AdvanceTo(start + step.at);
      EXPECT_EQ(tracker.track(step.event), step.want) << "at " << step.at.count() << "s";
    }
  }
}

TEST(InMemoryTrackerTest, JustBelowTheTTLStillIgnores) {
  SimulatedTimeSource time;
  InMemoryTracker tracker(2min, time);
  ASSERT_EQ(tracker.track(E("1", "E1", "1")), Operation::kProcess);
  time.Advance(2min - 1ns);
  EXPECT_EQ(tracker.track(E("1", "E1", "1")), Operation::kIgnore);
  time.Advance(1ns);
  EXPECT_EQ(tracker.track(E("1", "E1", "1")), Operation::kProcess);
}

// Expired entries are dropped by sweeps; a sweep in the middle of a live
// window must not forget an entry that still decides.
TEST(InMemoryTrackerTest, SweepsKeepLiveEntriesAndDecisions) {
  SimulatedTimeSource time;
  InMemoryTracker tracker(2min, time);
  ASSERT_EQ(tracker.track(E("1", "old", "1")), Operation::kProcess);
  time.Advance(100s);
  ASSERT_EQ(tracker.track(E("1", "live", "1")), Operation::kProcess);
  time.Advance(30s);  // "old" expired, "live" 30 s old; a sweep runs now
  ASSERT_EQ(tracker.track(E("2", "other", "1")), Operation::kProcess);
  EXPECT_EQ(tracker.Size(), 2u);  // "old" is gone
  EXPECT_EQ(tracker.track(E("1", "live", "1")), Operation::kIgnore);
  EXPECT_EQ(tracker.track(E("1", "old", "1")), Operation::kProcess);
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
  SimulatedTimeSource time;
  InMemoryTracker tracker(2min, time);
  const long rss_before = RSSKiB();
  std::size_t most = 0;
  Evt e = E("2405", "", "1");
  for (int i = 0; i < 1'000'000; ++i) {
    e.Id = "E" + std::to_string(i);
    e.Veh = std::to_string(i % 50);
    ASSERT_EQ(tracker.track(e), Operation::kProcess);
    time.Advance(120ms);  // 1000 events per ttl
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

// The chain-monitoring lines of the process-wide store, as the spool file
// carries them (the spooler puts the check name in front).
std::vector<std::string> ChainLines() {
  std::vector<std::string> lines;
  EXPECT_FALSE(chainmonitoring::DefaultStore().ForEachMetric(
      [&](const std::string&, chainmonitoring::StoredMetric& m) {
        for (auto& l : m.MarshalLines()) lines.push_back(l);
        return errors::Error();
      }));
  return lines;
}

Evt WithLevel(std::string id, std::string lv) {
  Evt e = E("2405", std::move(id), "1");
  e.Lv = std::move(lv);
  return e;
}

// An upload full of distinct levels: the first ones keep their own titles,
// the rest are counted under one, with one warning.
TEST(InMemoryTrackerTest, LevelTitlesAreBounded) {
  chainmonitoring::DefaultStore().Reset();
  logging::ScopedCapture logs;
  SimulatedTimeSource time;
  InMemoryTracker tracker(2min, time);
  constexpr int kLevels = 20'000;
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(tracker.track(WithLevel("E" + std::to_string(i), "L" + std::to_string(i))),
              Operation::kProcess);
  }
  // A level that already has its title keeps counting there.
  ASSERT_EQ(tracker.track(WithLevel("again", "L0")), Operation::kProcess);

  std::set<std::string> titles;
  std::string other;
  for (const auto& line : ChainLines()) {
    std::istringstream in(line);
    std::string type, title, value;
    in >> type >> title >> value;
    titles.insert(title);
    if (title == std::string(kOtherLevelsTitle) + ",alarms") other = value;
    if (title == "FromRS_L0,alarms") {
      EXPECT_EQ(value, "2");
    }
  }
  EXPECT_EQ(titles.size(), kMaxLevelTitles + 1);
  EXPECT_TRUE(titles.contains("FromRS_L63,alarms"));
  EXPECT_FALSE(titles.contains("FromRS_L64,alarms"));
  EXPECT_EQ(other, std::to_string(kLevels - kMaxLevelTitles));
  EXPECT_EQ(logs->Count(logging::Level::kWarning,
                        "more than 64 alarm levels: events of further levels are counted under "
                        "FromRS_other"),
            1);
}

// The spool file for a few levels, as it has always been written.
TEST(InMemoryTrackerTest, SpoolLinesOfAFewLevelsGolden) {
  namespace cm = chainmonitoring;
  cm::DefaultStore().Reset();
  char pattern[] = "/tmp/tracker_spool_XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  SimulatedTimeSource time;
  InMemoryTracker tracker(2min, time);
  int id = 0;
  for (const char* lv : {"B", "A", "Warn ing", "A", "a/b", "", "A"}) {
    ASSERT_EQ(tracker.track(WithLevel("E" + std::to_string(id++), lv)), Operation::kProcess);
  }
  cm::Spooler spooler(cm::DefaultStore());
  cm::Config cfg;
  cfg.service = "dpx_ztr";
  cfg.spool_directory = dir;
  ASSERT_FALSE(spooler.Configure(cfg));
  ASSERT_FALSE(spooler.Flush());
  std::ifstream in(dir + "/dpx_ztr.txt");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(),
            "<<<kd_generic_metrics>>>\n"
            "dpx_ztr multi,rate FromRS_,alarms 1\n"
            "dpx_ztr multi,rate FromRS_A,alarms 3\n"
            "dpx_ztr multi,rate FromRS_B,alarms 1\n"
            "dpx_ztr multi,rate FromRS_Warn_ing,alarms 1\n"
            "dpx_ztr multi,rate FromRS_a_b,alarms 1\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dpx::alarms
