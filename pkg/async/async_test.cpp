/*
 * Checks the stop signal, the task counter and the queue, mostly with short-lived threads that
 * meet in one blocking call. The lambdas capture locals by reference, so the tests join their
 * threads or wait on the counter before those locals go away. Results from other threads are read
 * after that point, or through atomics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/async/queue.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"

namespace dpx::async {
namespace {

using namespace std::chrono_literals;

// A stop travels down through Derive, to grandchildren as well, and not up to the parent.
TEST(StopSignal, DerivedStopsWithParentNotTheOtherWayRound) {
  StopSignal parent;
  StopSignal child = parent.Derive();
  StopSignal grandchild = child.Derive();
  child.Cancel();
  EXPECT_TRUE(child.IsStopped());
  EXPECT_TRUE(grandchild.IsStopped());
  EXPECT_FALSE(parent.IsStopped());

  StopSignal other = parent.Derive();
  parent.Cancel();
  EXPECT_TRUE(other.IsStopped());
  EXPECT_TRUE(parent.Derive().IsStopped()) << "a child of a stopped signal starts stopped";
}

// The cancel may come before or during the wait; Wait has to return in both cases. The last check
// shows the other end: a signal that nobody cancels lets WaitFor time out with false.
TEST(StopSignal, WaitEndsWhenCancelledFromAnotherTask) {
  StopSignal s;
  std::thread t([&] { s.Cancel(); });
  s.Wait();
  t.join();
  EXPECT_TRUE(s.IsStopped());
  EXPECT_FALSE(StopSignal().WaitFor(1ms));
}

TEST(StopSignal, OnStopRunsOnceAndAtOnceIfAlreadyStopped) {
  StopSignal s;
  int calls = 0;
  {
    OnStop cb(s, [&] { ++calls; });
    s.Cancel();
    s.Cancel();
  }
  EXPECT_EQ(calls, 1);
  // Registering on a stopped signal runs the callback before the constructor returns, so the count
  // is already 2 on the next line.
  OnStop late(s, [&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(TaskCounter, WaitReturnsWhenEveryTaskIsDone) {
  TaskCounter tc;
  std::atomic<int> ran{0};
  // The task must be counted before Go returns, or Wait could see zero and return too early.
  for (int i = 0; i < 8; ++i) Go([&] { ran.fetch_add(1); }, &tc);
  tc.Wait();
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(tc.Count(), 0);
}

TEST(Queue, CapacityZeroSendWaitsForTheReceiver) {
  Queue<int> q(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_EQ(q.Send(7), QueueStatus::kOk);
    sent = true;
  });
  // Gives the sender time to block in Send.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sent.load()) << "nobody has received yet";
  auto [v, st] = q.Receive();
  sender.join();
  EXPECT_EQ(st, QueueStatus::kOk);
  EXPECT_EQ(*v, 7);
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(q.TrySend(1), QueueStatus::kFull) << "no receiver waiting";
}

// A stopped Send must withdraw its element. Otherwise a receiver could still get the 1 that the
// sender was told had not been delivered.
TEST(Queue, AbandonedSendTakesItsElementBack) {
  Queue<int> q(0);
  StopSignal stop;
  std::thread sender([&] { EXPECT_EQ(q.Send(1, stop), QueueStatus::kStopped); });
  std::this_thread::sleep_for(10ms);
  stop.Cancel();
  sender.join();
  EXPECT_EQ(q.TryReceive().second, QueueStatus::kEmpty);
}

TEST(Queue, KeepsOrderAndBlocksWhenFull) {
  Queue<int> q(2);
  EXPECT_EQ(q.Send(1), QueueStatus::kOk);
  EXPECT_EQ(q.Send(2), QueueStatus::kOk);
  EXPECT_EQ(q.TrySend(3), QueueStatus::kFull);
  StopSignal stop;
  stop.Cancel();
  // The signal is already stopped, so a full queue makes Send return and not block. The final
  // timeout shows that neither refused 3 was queued.
  EXPECT_EQ(q.Send(3, stop), QueueStatus::kStopped);
  EXPECT_EQ(*q.Receive().first, 1);
  EXPECT_EQ(*q.Receive().first, 2);
  EXPECT_EQ(q.ReceiveFor(1ms).second, QueueStatus::kTimeout);
}

TEST(Queue, SendUntilGivesUpAtItsDeadlineOrStop) {
  Queue<int> q(1);
  const auto soon = std::chrono::steady_clock::now() + 20ms;
  EXPECT_EQ(q.SendUntil(1, soon), QueueStatus::kOk);
  EXPECT_EQ(q.SendUntil(2, soon), QueueStatus::kTimeout);
  StopSignal stop;
  stop.Cancel();
  // The largest time point stands for no deadline, which leaves the stop to end the wait.
  EXPECT_EQ(q.SendUntil(2, std::chrono::steady_clock::time_point::max(), stop),
            QueueStatus::kStopped);
  // Room that comes before the deadline is taken.
  std::thread taker([&] { EXPECT_EQ(*q.Receive().first, 1); });
  EXPECT_EQ(q.SendUntil(3, std::chrono::steady_clock::now() + 30s), QueueStatus::kOk);
  taker.join();
  EXPECT_EQ(q.Size(), 1u);
  // The 3 still fills the queue, so the next send meets a queue both full and closed: it must
  // report kClosed and not wait out its 30 s.
  q.Close();
  EXPECT_EQ(q.SendUntil(4, std::chrono::steady_clock::now() + 30s), QueueStatus::kClosed);
}

// Close refuses new elements but keeps those already queued; kClosed reaches the receiver once
// they are gone.
TEST(Queue, CloseDrainsThenReportsClosed) {
  Queue<std::string> q(3);
  ASSERT_EQ(q.Send("a"), QueueStatus::kOk);
  q.Close();
  EXPECT_EQ(q.Send("b"), QueueStatus::kClosed);
  EXPECT_EQ(*q.Receive().first, "a");
  EXPECT_EQ(q.Receive().second, QueueStatus::kClosed);
}

TEST(Queue, ReceiveEndsOnStop) {
  Queue<int> q(1);
  StopSignal stop;
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    stop.Cancel();
  });
  EXPECT_EQ(q.Receive(stop).second, QueueStatus::kStopped);
  t.join();
}

// Covers direct hand-over (0), a single slot and a larger buffer. Count and sum together reveal
// lost or repeated elements: 3 × 2000 = 6000 elements, adding up to 3 × 2000 × 2001 / 2 = 6003000.
TEST(Queue, ManyProducersAndConsumersLoseNothing) {
  for (std::size_t cap : {0U, 1U, 42U}) {
    Queue<int> q(cap);
    constexpr int kPerProducer = 2000;
    std::atomic<long> sum{0};
    std::atomic<int> got{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < 3; ++p) {
      ts.emplace_back([&] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_EQ(q.Send(i), QueueStatus::kOk);
      });
    }
    for (int c = 0; c < 2; ++c) {
      ts.emplace_back([&] {
        while (true) {
          auto [v, st] = q.Receive();
          if (st == QueueStatus::kClosed) return;
          sum += *v;
          got++;
        }
      });
    }
    // The order matters: producers finish first, since a Send after Close would return kClosed.
    // Close then lets the consumers, at index 3 and up, drain the rest and leave their loops;
    // joining them before it would hang.
    for (int p = 0; p < 3; ++p) ts[p].join();
    q.Close();
    for (std::size_t i = 3; i < ts.size(); ++i) ts[i].join();
    EXPECT_EQ(got.load(), 3 * kPerProducer) << "capacity " << cap;
    EXPECT_EQ(sum.load(), 3L * kPerProducer * (kPerProducer + 1) / 2);
  }
}

}  // namespace
}  // namespace dpx::async
