#include "internal/baseline/version.h"

#include <gtest/gtest.h>

#include "pkg/async/task_counter.h"
#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/logging/capture.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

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

// Starters that record the version they were started with.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;

  Starter Make(std::string tag) {
    return [this, tag](Version v) {
      std::lock_guard lock(mu);
      seen.push_back(tag + v.String());
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    auto copy = seen;
    std::sort(copy.begin(), copy.end());
    return copy;
  }
};

// The version may be on the queue before the wait starts or come after;
// either way every starter runs once, with the first version only.
TEST(VersionWaitTest, StartsEveryStarterOnceWithTheFirstVersion) {
  for (bool version_first : {true, false}) {
    SCOPED_TRACE(version_first ? "version before the start" : "version after the start");
    async::testing::SimulatedDispatcher loop;
    auto queue = std::make_shared<VersionQueue>(1);
    VersionWait wait(loop, queue);
    auto notify = wait.Notifier();
    Recorder recorder;
    async::TaskCounter tasks;
    auto publish = [&](Version v) {
      ASSERT_EQ(queue->TrySend(v), async::QueueStatus::kOk);
      notify();
    };
    if (version_first) publish({5, 1});
    wait.Start({recorder.Make("m"), recorder.Make("j")}, async::Never(), tasks);
    loop.RunUntilIdle();
    if (!version_first) {
      EXPECT_TRUE(recorder.Seen().empty());
      EXPECT_EQ(tasks.Count(), 1);  // the wait itself
      publish({5, 1});
      loop.RunUntilIdle();
    }
    ASSERT_TRUE(tasks.WaitFor(2s));
    // A later version and notification start nothing and are not read.
    publish({4, 87});
    loop.RunUntilIdle();
    EXPECT_TRUE(tasks.WaitFor(2s));
    EXPECT_EQ(recorder.Seen(), (std::vector<std::string>{"j5.1", "m5.1"}));
    EXPECT_EQ(queue->TrySend({4, 93}), async::QueueStatus::kFull);
  }
}

// A stop before the version ends the wait (and releases its count) with the
// debug line; a version that comes after it starts nothing. The same when
// the queue closes without a version, or when the stop and the version are
// both there before the loop looks.
TEST(VersionWaitTest, StartsNothingWhenTheStopOrTheCloseComesFirst) {
  enum class First { kStop, kClose, kStopThenVersion };
  for (First first : {First::kStop, First::kClose, First::kStopThenVersion}) {
    SCOPED_TRACE(static_cast<int>(first));
    logging::ScopedCapture cap;
    async::testing::SimulatedDispatcher loop;
    auto queue = std::make_shared<VersionQueue>(1);
    VersionWait wait(loop, queue);
    auto notify = wait.Notifier();
    Recorder recorder;
    async::TaskCounter tasks;
    async::StopSignal stop;
    wait.Start({recorder.Make("m")}, stop, tasks);
    loop.RunUntilIdle();
    EXPECT_EQ(tasks.Count(), 1);
    switch (first) {
      case First::kStop:
        stop.Cancel();
        break;
      case First::kClose:
        queue->Close();
        notify();
        break;
      case First::kStopThenVersion:
        stop.Cancel();
        ASSERT_EQ(queue->TrySend({5, 1}), async::QueueStatus::kOk);
        notify();
        break;
    }
    loop.RunUntilIdle();
    EXPECT_EQ(tasks.Count(), 0);
    EXPECT_EQ(cap->Count(logging::Level::kDebug, "no baseline version received, nothing started"),
              1);
    if (first == First::kStop) {
      ASSERT_EQ(queue->TrySend({5, 1}), async::QueueStatus::kOk);
      notify();
      loop.RunUntilIdle();
    }
    EXPECT_EQ(tasks.Count(), 0);
    EXPECT_TRUE(recorder.Seen().empty());
  }
}

// Starters count in the given counter until they return, so shutdown can
// wait for them; they may block without holding up the loop. Their threads
// are named for them, not after the loop that created them.
TEST(VersionWaitTest, StartersCountInTheGivenCounterUnderTheirOwnName) {
  async::testing::SimulatedDispatcher loop;
  auto queue = std::make_shared<VersionQueue>(1);
  VersionWait wait(loop, queue);
  async::TaskCounter starters;
  async::StopSignal release;
  std::string name;
  ASSERT_EQ(queue->Send({4, 87}), async::QueueStatus::kOk);
  wait.Start({[&](Version) {
               char buf[16] = {};
               pthread_getname_np(pthread_self(), buf, sizeof buf);
               name = buf;
               release.Wait();
             }},
             async::Never(), starters);
  loop.RunUntilIdle();
  EXPECT_EQ(starters.Count(), 1);
  release.Cancel();
  ASSERT_TRUE(starters.WaitFor(2s));
  EXPECT_EQ(name, "baseline-start");
}

// The notifier may be called after the wait is gone (the producer outlives
// it): it does nothing.
TEST(VersionWaitTest, NotifierOutlivesTheWait) {
  async::testing::SimulatedDispatcher loop;
  auto queue = std::make_shared<VersionQueue>(1);
  std::function<void()> notify;
  {
    VersionWait wait(loop, queue);
    notify = wait.Notifier();
  }
  ASSERT_EQ(queue->TrySend({5, 1}), async::QueueStatus::kOk);
  notify();
  loop.RunUntilIdle();
  EXPECT_EQ(queue->TryReceive().first, (Version{5, 1}));
}

}  // namespace
}  // namespace dpx::baseline
