/*
 * Drives a SerialQueue through its public calls and checks order, capacity, hand-over between jobs
 * and stopping. Where a test holds the simulated dispatcher's blocking work, a job runs only
 * inside ReleaseBlockingWork, on the thread that calls it, so the test decides what happens
 * before, during and after a job. Tests that must act while a job is in progress therefore release
 * it from a second thread and use promises to know where it stands. The last test swaps in a real
 * EventLoop and several sending threads. Processing functions write to locals of the test by
 * reference, so no job may run once those are gone.
 */
#include "pkg/async/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/async/event_loop.h"
#include "pkg/async/testing/simulated_dispatcher.h"

namespace dpx::async {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedDispatcher;

// What the processing function saw, in order.
struct Seen {
  std::mutex mu;
  std::vector<int> items;
  void Add(int v) {
    std::lock_guard lock(mu);
    items.push_back(v);
  }
  // Returns a copy, so that the caller compares a list that a running job can no longer change.
  std::vector<int> Items() {
    std::lock_guard lock(mu);
    return items;
  }
};

TEST(SerialQueue, ItemsOfABurstAreProcessedInOrderByOneJob) {
  SimulatedDispatcher d;
  // Held from the start, so that the first item's job cannot finish before the others are sent;
  // all five then meet the same scheduled job.
  d.HoldBlockingWork(true);
  SerialQueue<int> q(8);
  Seen seen;
  q.Start(d, [&](int& v, const StopSignal&) { seen.Add(v); });
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(q.TrySend(i), QueueStatus::kOk);
  // One hand-over for the whole burst.
  EXPECT_EQ(d.HeldBlockingWork(), 1u);
  // Five items stay below the capacity of 8, so this one job empties the queue without needing a
  // successor.
  EXPECT_EQ(d.ReleaseBlockingWork(), 1u);
  EXPECT_EQ(seen.Items(), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(q.Size(), 0u);
  // The job ended with the burst: the next item needs a new one.
  EXPECT_EQ(d.HeldBlockingWork(), 0u);
  ASSERT_EQ(q.TrySend(6), QueueStatus::kOk);
  EXPECT_EQ(d.HeldBlockingWork(), 1u);
  d.ReleaseBlockingWork();
  EXPECT_EQ(seen.Items(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  q.Stop();
}

TEST(SerialQueue, ItemsSentBeforeStartWaitForIt) {
  SimulatedDispatcher d;
  SerialQueue<int> q(4);
  ASSERT_EQ(q.TrySend(1), QueueStatus::kOk);
  // Returns at once because only one of four places is taken; on a full queue that has not
  // started, this call would wait with nothing to make room.
  ASSERT_EQ(q.Send(2), QueueStatus::kOk);
  EXPECT_EQ(q.Size(), 2u);
  Seen seen;
  q.Start(d, [&](int& v, const StopSignal&) { seen.Add(v); });
  EXPECT_EQ(seen.Items(), (std::vector<int>{1, 2}));
  q.Stop();
}

TEST(SerialQueue, AFullQueueRefusesTrySendAndTheItemInProgressFreesItsPlace) {
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);
  SerialQueue<int> q(2);
  Seen seen;
  std::vector<QueueStatus> during;
  q.Start(d, [&](int& v, const StopSignal&) {
    seen.Add(v);
    // Item 1 is taken: one place is free again, and then none.
    if (v == 1) {
      // Only 2 waits now, so 3 fits; 4 then finds 2 and 3 waiting, which is the capacity. Sending
      // from here works because items are processed without the queue's lock.
      during.push_back(q.TrySend(3));
      during.push_back(q.TrySend(4));
    }
  });
  ASSERT_EQ(q.TrySend(1), QueueStatus::kOk);
  ASSERT_EQ(q.TrySend(2), QueueStatus::kOk);
  EXPECT_EQ(q.TrySend(9), QueueStatus::kFull);
  EXPECT_EQ(q.Size(), 2u);
  // One release is not enough: the first job gives up its worker after two items, the capacity,
  // and leaves 3 to a successor.
  while (d.ReleaseBlockingWork() > 0) {
  }
  EXPECT_EQ(during, (std::vector<QueueStatus>{QueueStatus::kOk, QueueStatus::kFull}));
  EXPECT_EQ(seen.Items(), (std::vector<int>{1, 2, 3}));
  q.Stop();
}

TEST(SerialQueue, AJobGivesItsWorkerBackAfterCapacityItemsAndItsSuccessorGoesOn) {
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);
  SerialQueue<int> q(3);
  Seen seen;
  // Items 1 to 9 each send the item three above them, so the stream ends with 12. There is room
  // each time: taking 1 leaves 2 and 3 waiting, and 4 fills the third place.
  q.Start(d, [&](int& v, const StopSignal&) {
    seen.Add(v);
    // Every item processed makes room for one more: a steady stream.
    if (v < 10) (void)q.TrySend(v + 3);
  });
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(q.TrySend(i), QueueStatus::kOk);
  EXPECT_EQ(d.ReleaseBlockingWork(), 1u);
  EXPECT_EQ(seen.Items(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(d.HeldBlockingWork(), 1u);  // the successor, behind other work
  // Each round takes three more items, 4 to 6, 7 to 9, then 10 to 12, until a release finds no job
  // held.
  while (d.ReleaseBlockingWork() > 0) {
  }
  std::vector<int> all;
  for (int i = 1; i <= 12; ++i) all.push_back(i);
  EXPECT_EQ(seen.Items(), all);
  q.Stop();
}

TEST(SerialQueue, SendUntilWaitsForRoomUntilItsDeadlineOrStop) {
  SimulatedDispatcher d;
  SerialQueue<int> q(1);  // never started: nothing makes room by itself
  ASSERT_EQ(q.TrySend(1), QueueStatus::kOk);

  EXPECT_EQ(q.SendUntil(2, std::chrono::steady_clock::now() + 20ms), QueueStatus::kTimeout);

  StopSignal stop;
  // The cancel may come before or during the wait; both must give kStopped. The distant deadline
  // makes a stop that goes unnoticed end as kTimeout instead of hanging the test.
  auto stopped = std::async(std::launch::async, [&] {
    return q.SendUntil(3, std::chrono::steady_clock::now() + 30s, stop);
  });
  stop.Cancel();
  EXPECT_EQ(stopped.get(), QueueStatus::kStopped);

  // Room made by a taker lets a waiting sender in.
  auto admitted = std::async(std::launch::async, [&] { return q.Send(4); });
  ASSERT_TRUE(q.TryReceive().first.has_value());
  EXPECT_EQ(admitted.get(), QueueStatus::kOk);
  // The next item is 4, not 2 or 3: the sends that failed dropped their elements.
  EXPECT_EQ(q.TryReceive().first, 4);

  // Stopping the queue releases a waiting sender with kClosed.
  ASSERT_EQ(q.TrySend(5), QueueStatus::kOk);
  auto closed = std::async(std::launch::async, [&] { return q.Send(6); });
  q.Stop();
  EXPECT_EQ(closed.get(), QueueStatus::kClosed);
  EXPECT_EQ(q.TrySend(7), QueueStatus::kClosed);
  EXPECT_EQ(q.TryReceive().second, QueueStatus::kClosed);  // what waited was dropped
}

TEST(SerialQueue, StopWaitsForTheJobInProgressAndNothingRunsAfterIt) {
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);
  SerialQueue<int> q(4);
  Seen seen;
  std::promise<void> started;
  std::mutex mu;
  std::condition_variable cv;
  bool stop_returned = false;
  bool returned_while_held = false;
  q.Start(d, [&](int& v, const StopSignal& stop) {
    seen.Add(v);
    // Only item 1 may go on, since a promise can be set only once.
    if (v != 1) return;
    started.set_value();
    stop.Wait();  // the item in progress sees the stop
    // Still in the job: Stop must not have returned, however long it takes.
    std::unique_lock lock(mu);
    // Turns true only if Stop returns early; a passing run waits out the full 200 ms.
    returned_while_held = cv.wait_for(lock, 200ms, [&] { return stop_returned; });
  });
  ASSERT_EQ(q.TrySend(1), QueueStatus::kOk);
  ASSERT_EQ(q.TrySend(2), QueueStatus::kOk);
  // The job blocks until the stop fires, so it needs a thread other than the one that calls Stop.
  std::thread worker([&] { d.ReleaseBlockingWork(); });
  // Without this wait, Stop could come before the job starts and drop item 1 as well.
  started.get_future().wait();
  q.Stop();
  {
    std::lock_guard lock(mu);
    stop_returned = true;
  }
  cv.notify_all();
  worker.join();
  EXPECT_FALSE(returned_while_held);
  // Item 2 waited when the stop came: dropped.
  EXPECT_EQ(seen.Items(), (std::vector<int>{1}));
  EXPECT_EQ(q.TrySend(3), QueueStatus::kClosed);
  EXPECT_EQ(d.ReleaseBlockingWork(), 0u);
  EXPECT_EQ(seen.Items(), (std::vector<int>{1}));
}

TEST(SerialQueue, AJobScheduledButNotStartedWhenStoppedProcessesNothing) {
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);
  SerialQueue<int> q(4);
  Seen seen;
  q.Start(d, [&](int& v, const StopSignal&) { seen.Add(v); });
  ASSERT_EQ(q.TrySend(1), QueueStatus::kOk);
  q.Stop();  // does not wait for the held job: it has not started
  // The held job is still run and counted, but finds the queue stopped and its item dropped.
  EXPECT_EQ(d.ReleaseBlockingWork(), 1u);
  EXPECT_TRUE(seen.Items().empty());
}

TEST(SerialQueue, TheStopSignalStopsItAndTheCounterWaitsForTheLastJob) {
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);
  SerialQueue<int> q(4);
  StopSignal stop;
  TaskCounter tasks;
  std::atomic<int> stopped_calls{0};
  std::promise<void> started;
  std::promise<void> go_on;
  std::shared_future<void> go = go_on.get_future().share();
  q.Start(
      d,
      [&](int&, const StopSignal&) {
        started.set_value();
        // Ignores the stop signal on purpose, so that the job outlasts the cancel until the test
        // lets it go.
        go.wait();
      },
      stop, &tasks, [&] { ++stopped_calls; });
  EXPECT_EQ(tasks.Count(), 1);
  ASSERT_EQ(q.TrySend(1), QueueStatus::kOk);
  std::thread worker([&] { d.ReleaseBlockingWork(); });
  started.get_future().wait();
  stop.Cancel();  // does not wait for the job
  EXPECT_TRUE(q.IsStopped());
  EXPECT_EQ(q.TrySend(2), QueueStatus::kClosed);
  EXPECT_EQ(tasks.Count(), 1);  // the job still runs
  EXPECT_EQ(stopped_calls.load(), 0);
  go_on.set_value();
  tasks.Wait();
  // Holds without further waiting only if on_stopped runs before the counter drops to zero.
  EXPECT_EQ(stopped_calls.load(), 1);
  worker.join();
  q.Stop();  // again: nothing more
  EXPECT_EQ(stopped_calls.load(), 1);
}

TEST(SerialQueue, AStopThatHasFiredBeforeStartStopsAtOnce) {
  SimulatedDispatcher d;
  SerialQueue<int> q(4);
  StopSignal stop;
  stop.Cancel();
  TaskCounter tasks;
  bool on_stopped = false;
  int processed = 0;
  ASSERT_EQ(q.TrySend(1), QueueStatus::kOk);
  q.Start(
      d, [&](int&, const StopSignal&) { ++processed; }, stop, &tasks, [&] { on_stopped = true; });
  EXPECT_EQ(tasks.Count(), 0);
  EXPECT_TRUE(on_stopped);
  EXPECT_EQ(processed, 0);
}

// On the real loop, with senders on several threads: one item at a time, and
// each sender's items in its order.
TEST(SerialQueue, OnTheEventLoopItemsAreProcessedOneAtATimeInTheirSendersOrder) {
  EventLoop loop;
  SerialQueue<std::pair<int, int>> q(64);
  constexpr int kSenders = 4;
  constexpr int kEach = 2000;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> next(kSenders, 0);
  int total = 0;
  bool out_of_order = false;
  std::atomic<int> inside{0};
  bool overlapped = false;
  q.Start(loop, [&](std::pair<int, int>& item, const StopSignal&) {
    // fetch_add returns the previous value, so anything but 0 means another item is being
    // processed at the same moment.
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard lock(mu);
      if (next[item.first] != item.second) out_of_order = true;
      next[item.first] = item.second + 1;
      ++total;
    }
    inside.fetch_sub(1);
    cv.notify_all();
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_EQ(q.Send({s, i}), QueueStatus::kOk);
    });
  }
  // The senders may end with up to 64 items still waiting; stopping now would drop them, hence the
  // wait for the full total of 8000 below.
  for (auto& t : senders) t.join();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return total == kSenders * kEach; }));
  }
  // Ends the last job while the loop still runs; afterwards the plain flags can be read without a
  // lock.
  q.Stop();
  loop.Stop();
  EXPECT_FALSE(out_of_order);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace dpx::async
