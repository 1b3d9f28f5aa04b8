#include "internal/baseline/version.h"

#include <gtest/gtest.h>

#include "pkg/async/task_counter.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace dpx::baseline {
namespace {

using namespace std::chrono_literals;

TEST(VersionTest, TextAndComparison) {
  EXPECT_EQ((Version{5, 1}).String(), "5.1");
  EXPECT_EQ((Version{4, 87}).String(), "4.87");
  EXPECT_EQ((Version{}).String(), "0.0");
  struct Case {
    Version v;
    bool lower_than_5_0;
  };
  for (const auto& c : std::vector<Case>{
           {{4, 87}, true}, {{4, 93}, true}, {{5, 0}, false}, {{5, 1}, false}, {{0, 0}, true}}) {
    EXPECT_EQ(c.v.IsLowerThan({5, 0}), c.lower_than_5_0) << c.v.String();
  }
  EXPECT_TRUE((Version{5, 0}).IsLowerThan({5, 1}));
}

TEST(WaitForVersionTest, StartsEveryStarterOnceWithTheFirstVersion) {
  auto queue = std::make_shared<VersionQueue>(1);
  std::mutex mu;
  std::vector<std::string> seen;
  async::TaskCounter running;
  running.Add(2);
  auto starter = [&](std::string tag) {
    return [&, tag](Version v) {
      std::lock_guard lock(mu);
      seen.push_back(tag + v.String());
      running.Done();
    };
  };
  std::thread waiter([&] { WaitForVersion(queue, {starter("m"), starter("j")}); });
  ASSERT_EQ(queue->Send({5, 1}), async::QueueStatus::kOk);
  waiter.join();
  ASSERT_TRUE(running.WaitFor(2s));
  // A second version is not read.
  EXPECT_EQ(queue->TrySend({4, 87}), async::QueueStatus::kOk);
  std::lock_guard lock(mu);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"j5.1", "m5.1"}));
}

TEST(WaitForVersionTest, EndsWithoutStartingOnStop) {
  auto queue = std::make_shared<VersionQueue>(1);
  async::StopSignal stop;
  bool started = false;
  std::thread waiter([&] { WaitForVersion(queue, {[&](Version) { started = true; }}, stop); });
  stop.Cancel();
  waiter.join();
  EXPECT_FALSE(started);
}

// Starters count in the given counter until they return, so shutdown can
// wait for them.
TEST(WaitForVersionTest, StartersCountInTheGivenCounter) {
  auto queue = std::make_shared<VersionQueue>(1);
  async::TaskCounter starters;
  async::StopSignal release;
  ASSERT_EQ(queue->Send({4, 87}), async::QueueStatus::kOk);
  WaitForVersion(queue, {[&](Version) { release.Wait(); }}, async::Never(), &starters);
  EXPECT_EQ(starters.Count(), 1);
  release.Cancel();
  EXPECT_TRUE(starters.WaitFor(2s));
}

}  // namespace
}  // namespace dpx::baseline
