/*
 * Exercises the real loop with live threads, sockets and short timers, then the simulated
 * dispatcher, whose clock and pending work the tests drive by hand. In the real-loop tests,
 * callbacks pass what they saw back through promises, atomics and locked containers, and the test
 * thread waits before it checks. OnLoop serves both to run code on the loop thread and as a fence:
 * when it returns, work posted before it has run. Callbacks capture the test's locals by
 * reference, so tests wait for them, or destroy the timer or watch, before those locals go.
 */
#include "pkg/async/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/async/testing/simulated_dispatcher.h"

namespace dpx::async {
namespace {

using namespace std::chrono_literals;

// Linux limits a thread name to 16 bytes with its terminator, so the buffer holds any name whole.
std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// Runs fn on the loop and waits for it.
void OnLoop(Dispatcher& d, const std::function<void()>& fn) {
  // Capturing by reference is fine because the caller stays here until the lambda has run. Do not
  // call this on the loop thread, which would wait for itself, nor on a stopped EventLoop, whose
  // Post drops the function and leaves the wait without an end.
  std::promise<void> done;
  d.Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(EventLoop, TimersFireInDeadlineOrderOnTheLoopThread) {
  EventLoop loop;
  std::mutex mu;
  std::vector<std::string> fired;
  std::promise<void> all;
  std::vector<TimerPtr> timers;
  auto record = [&](std::string what) {
    std::lock_guard lock(mu);
    // One string carries order, thread name and the IsLoopThread answer: "a@control-loop" is
    // right, while a trailing "!" marks a callback off the loop.
    fired.push_back(what + "@" + ThreadName() + (loop.IsLoopThread() ? "" : "!"));
    // Exactly the third firing releases the test; setting the promise a second time would throw.
    if (fired.size() == 3) all.set_value();
  };
  // Enabled from one loop callback, so that no timer can fire before all
  // three have their deadlines.
  OnLoop(loop, [&] {
    // Created in the order c, a, b, so that the expected a, b, c can come only from the deadlines
    // and not from the order of creation.
    for (auto [name, delay] : {std::pair{"c", 30ms}, {"a", 10ms}, {"b", 20ms}}) {
      timers.push_back(loop.CreateTimer([&record, name = std::string(name)] { record(name); }));
      timers.back()->EnableAfter(delay);
    }
  });
  all.get_future().wait();
  EXPECT_EQ(fired,
            (std::vector<std::string>{"a@control-loop", "b@control-loop", "c@control-loop"}));
  // `all` is set inside the third callback, which may still be returning. Clearing on the loop
  // comes after it has ended.
  OnLoop(loop, [&] { timers.clear(); });
}

TEST(EventLoop, DestroyingOrDisablingATimerCancelsIt) {
  EventLoop loop;
  std::atomic<int> cancelled_runs{0};
  std::promise<void> later_ran;
  TimerPtr later = loop.CreateTimer([&] { later_ran.set_value(); });
  TimerPtr disabled = loop.CreateTimer([&] { ++cancelled_runs; });
  OnLoop(loop, [&] {
    // Both are due before `later`; neither may run.
    auto destroyed = loop.CreateTimer([&] { ++cancelled_runs; });
    // This code occupies the loop, so a deadline of 0ms cannot fire before the lambda returns. By
    // then one timer has left its scope and the other is disabled.
    destroyed->EnableAfter(0ms);
    disabled->EnableAfter(0ms);
    EXPECT_TRUE(disabled->Enabled());
    later->EnableAfter(1ms);
    disabled->Disable();
    EXPECT_FALSE(disabled->Enabled());
  });
  later_ran.get_future().wait();
  EXPECT_EQ(cancelled_runs.load(), 0);
  // The promise is set from inside the callback, so the timer has to count as not enabled even
  // while that callback is still running.
  EXPECT_FALSE(later->Enabled()) << "a timer that fired is no longer enabled";
}

TEST(EventLoop, DestroyingATimerWaitsForItsCallbackInProgress) {
  EventLoop loop;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  TimerPtr timer = loop.CreateTimer([&] {
    started.set_value();
    released.wait();
    finished = true;
  });
  timer->EnableAfter(0ms);
  started.get_future().wait();
  std::atomic<bool> finished_when_destroyed{false};
  // The flag is read straight after reset returns. A reset that did not wait for the blocked
  // callback could return while `finished` is still false.
  std::thread destroyer([&] {
    timer.reset();
    finished_when_destroyed = finished.load();
  });
  // The release may come before or after the reset begins; `finished` must be true after the reset
  // in both cases.
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(finished_when_destroyed.load());
}

TEST(EventLoop, PostFromOtherThreadsRunsEverythingOnTheLoopInOrderPerThread) {
  EventLoop loop;
  constexpr int kThreads = 4, kPosts = 500;
  std::vector<std::vector<int>> seen(kThreads);  // touched only on the loop
  std::atomic<int> off_loop{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        loop.Post([&, t, i] {
          if (!loop.IsLoopThread()) ++off_loop;
          seen[t].push_back(i);
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  // The posters are joined, so all 4 * 500 = 2000 functions are queued ahead of this empty one.
  // Once it has run, the test thread can read `seen` without a lock.
  OnLoop(loop, [] {});
  EXPECT_EQ(off_loop.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPosts));
    // Order is checked within each poster only; how the four interleave is left open.
    for (int i = 0; i < kPosts; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

TEST(EventLoop, StopLetsTheCallbackInProgressFinishThenNothingRuns) {
  auto loop = std::make_unique<EventLoop>();
  std::promise<void> started;
  std::promise<void> release;
  std::atomic<bool> finished{false};
  std::atomic<int> runs{0};
  // Holds the loop thread until `release` is set, so that Stop meets a callback in progress.
  loop->Post([&] {
    started.set_value();
    release.get_future().wait();
    finished = true;
  });
  // Queued behind the blocked callback: each runs at most once, and only if
  // the loop took it before the stop.
  loop->Post([&] { ++runs; });
  TimerPtr ticking = loop->CreateTimer([&] { ++runs; });
  ticking->EnableAfter(0ms);
  started.get_future().wait();
  // Stop joins the loop thread, which is blocked until `release` is set. It therefore runs on a
  // thread of its own while this one does the releasing.
  std::thread stopper([&] { loop->Stop(); });
  release.set_value();
  stopper.join();
  EXPECT_TRUE(finished.load()) << "Stop returned before the callback in progress ended";
  const int at_stop = runs.load();
  // At most one run from the queued post and one from the timer, which is enabled once and does
  // not repeat.
  EXPECT_LE(at_stop, 2);
  // After Stop nothing runs, whatever is asked.
  loop->Post([&] { ++runs; });
  ticking->EnableAfter(0ms);
  // Enqueue returns early once the pool is stopping, so neither the work nor its on_done may add
  // to the count.
  loop->RunBlocking([&] { ++runs; }, [&] { ++runs; });
  // The destructor calls Stop again, which returns at once because the loop thread is already
  // joined.
  loop.reset();
  ticking.reset();  // a timer that outlives its loop is harmless
  EXPECT_EQ(runs.load(), at_stop);
}

TEST(EventLoop, RunBlockingRunsOnTheTwoWorkersAndReportsBackOnTheLoop) {
  EventLoop loop;
  constexpr int kJobs = 8;
  std::mutex mu;
  std::set<std::string> worker_names;
  std::atomic<int> in_flight{0}, max_in_flight{0}, done_off_loop{0}, done{0};
  std::promise<void> all_done;
  for (int i = 0; i < kJobs; ++i) {
    loop.RunBlocking(
        [&] {
          int now = ++in_flight;
          int seen = max_in_flight.load();
          // Raises the maximum to `now` without a lock. A failed exchange reloads `seen`, so with
          // now = 1 the loop ends as soon as the other worker has stored 2.
          while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
          }
          {
            std::lock_guard lock(mu);
            worker_names.insert(ThreadName());
          }
          // The counter gathers both kinds of misplacement: work found on the loop here, and
          // on_done found off it below.
          if (loop.IsLoopThread()) ++done_off_loop;  // work must never run on the loop
          // Gives the other worker a chance to overlap with this job while it still counts as in
          // flight.
          std::this_thread::yield();
          --in_flight;
        },
        [&] {
          if (!loop.IsLoopThread()) ++done_off_loop;
          if (++done == kJobs) all_done.set_value();
        });
  }
  all_done.get_future().wait();
  EXPECT_EQ(done_off_loop.load(), 0);
  // An upper bound only: one worker may happen to take every job, so neither two at once nor both
  // names are required.
  EXPECT_LE(max_in_flight.load(), EventLoop::kWorkers);
  for (const auto& name : worker_names) {
    EXPECT_TRUE(name == "work-1" || name == "work-2") << name;
  }
}

// Local work has a worker of its own: it runs, in order and reporting back
// on the loop, while peers hold every worker of RunBlocking.
TEST(EventLoop, RunLocalRunsWhileTheWorkersAreHeld) {
  EventLoop loop;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  // One blocked job for each worker of RunBlocking, so that pool has no thread left for anything
  // else.
  for (int i = 0; i < EventLoop::kWorkers; ++i) {
    loop.RunBlocking(
        [&, released] {
          ++held;
          released.wait();
        },
        [] {});
  }
  std::mutex mu;
  std::vector<int> order;
  std::string name;
  std::atomic<int> reported_on_loop{0};
  std::promise<void> all_done;
  for (int i = 0; i < 3; ++i) {
    loop.RunLocal(
        [&, i] {
          std::lock_guard lock(mu);
          order.push_back(i);
          name = ThreadName();
        },
        [&, i] {
          if (loop.IsLoopThread()) ++reported_on_loop;
          // A single worker takes the jobs in turn and posts each on_done in turn, so the third
          // report implies that the first two have run.
          if (i == 2) all_done.set_value();
        });
  }
  // The time limit turns local work stuck behind the held workers into a failed check instead of a
  // hang. EXPECT rather than ASSERT lets the test go on to release the workers.
  EXPECT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.load(), EventLoop::kWorkers);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(name, "work-local");
  EXPECT_EQ(reported_on_loop.load(), 3);
  // Lets the held workers return, so that the loop's destructor can join them.
  release.set_value();
}

TEST(EventLoop, StopWaitsForBlockingWorkInProgress) {
  auto loop = std::make_unique<EventLoop>();
  std::promise<void> started[2];
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> finished{0};
  for (auto& s : started) {
    // With no on_done, the worker posts nothing to the loop after the work.
    loop->RunBlocking(
        [&s, &finished, released] {
          s.set_value();
          released.wait();
          ++finished;
        },
        nullptr);
  }
  // Both jobs must have begun before Stop, which clears whatever is still queued; a dropped job
  // would leave `finished` below 2.
  for (auto& s : started) s.get_future().wait();
  std::thread stopper([&] { loop->Stop(); });
  release.set_value();
  stopper.join();
  EXPECT_EQ(finished.load(), 2) << "Stop returned before the work in progress ended";
}

// The simulated dispatcher: what tests of timing logic rely on.

// A connected pair of blocking stream sockets; the test writes to `peer`
// and watches `fd`.
struct SocketPair {
  // On failure both descriptors stay -1, which the tests check with ASSERT_GE before using the
  // pair.
  SocketPair() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      fd = sv[0];
      peer = sv[1];
    }
  }
  ~SocketPair() {
    ::close(fd);
    ::close(peer);
  }
  // A failed ASSERT returns from Send only; the calling test goes on.
  void Send(const std::string& bytes) const {
    ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads one byte; '\0' when none is waiting.
  char ReadOne() const {
    // MSG_DONTWAIT keeps the read from blocking the loop whatever the descriptor's own flags are.
    char c = 0;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 1 ? c : '\0';
  }
  int fd = -1;
  int peer = -1;
};

// Counts calls and lets the test wait for a number of them.
struct Calls {
  void Add(char c) {
    std::lock_guard lock(mu);
    seen.push_back(c);
    cv.notify_all();
  }
  // Gives up after ten seconds and returns what has arrived, so a missing call shows as a wrong
  // string rather than a hang. WaitFor(0) returns the present contents at once.
  std::string WaitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
    return seen;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
};

TEST(EventLoop, WatchReadableRunsOnTheLoopWhileReadableAndLeavesTheDescriptorOpen) {
  EventLoop loop;
  SocketPair s;
  ASSERT_GE(s.fd, 0);
  s.Send("ab");  // ready before the watch exists
  Calls calls;
  std::atomic<bool> off_loop{false};
  // One byte per call: the callback runs again while bytes are left.
  FdWatchPtr watch = loop.WatchReadable(s.fd, [&] {
    if (!loop.IsLoopThread() || ThreadName() != "control-loop") off_loop = true;
    calls.Add(s.ReadOne());
  });
  // The first run reads "a" and leaves "b". No new edge need come for "b"; the poll made when the
  // watch is armed again finds it.
  EXPECT_EQ(calls.WaitFor(2), "ab");
  // The socket is empty by now, so this byte tests the other way in, where a new arrival wakes the
  // watch.
  s.Send("c");
  EXPECT_EQ(calls.WaitFor(3), "abc");
  EXPECT_FALSE(off_loop.load());
  watch.reset();
  EXPECT_NE(::fcntl(s.fd, F_GETFD), -1) << "the watch closed the descriptor";
  // asio makes an assigned descriptor non-blocking, so the watch's destruction has to put the
  // blocking mode back.
  EXPECT_EQ(::fcntl(s.fd, F_GETFL) & O_NONBLOCK, 0) << "the descriptor stays blocking";

  // A byte after the destruction reaches only a second watch.
  s.Send("d");
  Calls fence;
  FdWatchPtr second = loop.WatchReadable(s.fd, [&] { fence.Add(s.ReadOne()); });
  EXPECT_EQ(fence.WaitFor(1), "d");
  // Read after the second watch took "d", so a first watch still alive would have had the chance
  // to take it.
  EXPECT_EQ(calls.WaitFor(0), "abc");
  // `fence` is filled from inside the callback, which may not have returned yet; on the loop, the
  // reset comes after it.
  OnLoop(loop, [&] { second.reset(); });
}

TEST(EventLoop, WatchWritableRunsWhileThereIsRoomAndEndsWhenDestroyedFromItsCallback) {
  EventLoop loop;
  SocketPair s;
  ASSERT_GE(s.fd, 0);
  std::atomic<int> runs{0};
  std::promise<void> done;
  FdWatchPtr watch;
  // Created on the loop, so that the callback cannot run before `watch` is set.
  OnLoop(loop, [&] {
    // An idle socket has room to write, so the callback repeats with nothing done by the test.
    watch = loop.WatchWritable(s.fd, [&] {
      if (++runs == 3) {
        // Waiting here for the callback in progress would be waiting for itself, so the handle
        // tells Cancel whether it is on the loop.
        watch.reset();  // from its own callback
        done.set_value();
      }
    });
  });
  done.get_future().wait();
  // A further run, posted when the callback returned, would come before the
  // second of these.
  OnLoop(loop, [] {});
  OnLoop(loop, [] {});
  EXPECT_EQ(runs.load(), 3);
}

TEST(EventLoop, DestroyingAWatchWaitsForItsCallbackInProgress) {
  EventLoop loop;
  SocketPair s;
  ASSERT_GE(s.fd, 0);
  s.Send("x");
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  FdWatchPtr watch = loop.WatchReadable(s.fd, [&] {
    // Takes the only byte, so that the watch does not run again: a second run would set `started`
    // twice, which throws.
    s.ReadOne();
    started.set_value();
    released.wait();
    finished = true;
  });
  started.get_future().wait();
  std::atomic<bool> finished_when_destroyed{false};
  std::thread destroyer([&] {
    watch.reset();
    finished_when_destroyed = finished.load();
  });
  release.set_value();
  destroyer.join();
  EXPECT_TRUE(finished_when_destroyed.load());
}

TEST(SimulatedDispatcher, WatchesRunWhenTheTestRunsPendingWork) {
  testing::SimulatedDispatcher d;
  SocketPair s;
  ASSERT_GE(s.fd, 0);
  std::string read;
  FdWatchPtr readable = d.WatchReadable(s.fd, [&] { read += s.ReadOne(); });
  d.RunUntilIdle();
  EXPECT_EQ(read, "") << "nothing to read yet";
  s.Send("ab");
  EXPECT_EQ(read, "") << "callbacks run only when the test says";
  // Advancing the clock also runs the watches, and both bytes are read, one per call.
  d.Advance(1s);
  EXPECT_EQ(read, "ab");

  // Destroyed from its own callback: the byte left over is not read.
  int writable_runs = 0;
  FdWatchPtr writable;
  // Assigned after its declaration because the callback resets the variable itself. It cannot run
  // before the assignment, since nothing runs until the test asks.
  writable = d.WatchWritable(s.fd, [&] {
    ++writable_runs;
    writable.reset();
  });
  readable = d.WatchReadable(s.fd, [&] {
    read += s.ReadOne();
    readable.reset();
  });
  // Of these two bytes the callback reads "c" and then ends its watch, leaving "d" in the socket
  // for the checks below.
  s.Send("cd");
  d.RunUntilIdle();
  EXPECT_EQ(writable_runs, 1);
  EXPECT_EQ(read, "abc");

  // Destroyed by the test: nothing runs any more.
  readable = d.WatchReadable(s.fd, [&] { read += s.ReadOne(); });
  readable.reset();
  d.RunUntilIdle();
  EXPECT_EQ(read, "abc");
  // The byte is still there, which shows that no destroyed watch consumed it.
  EXPECT_EQ(s.ReadOne(), 'd');
}

TEST(SimulatedDispatcher, AdvanceRunsEachTimerAtItsDeadlineInOrder) {
  testing::SimulatedDispatcher d;
  const auto t0 = d.TimeSource().MonotonicTime();
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> fired;
  auto record = [&](std::string name) {
    fired.emplace_back(name, d.TimeSource().MonotonicTime() - t0);
  };
  TimerPtr a = d.CreateTimer([&] { record("a"); });
  TimerPtr b = d.CreateTimer([&] {
    record("b");
    // Must run at 1s, before the clock moves on to the deadline at 3s.
    d.Post([&] { record("posted by b"); });
  });
  TimerPtr tie = d.CreateTimer([&] { record("tie"); });
  TimerPtr late = d.CreateTimer([&] { record("late"); });
  a->EnableAfter(3s);
  b->EnableAfter(1s);
  tie->EnableAfter(3s);  // same deadline as a, enabled after it
  late->EnableAfter(11s);
  // Ends one second short of `late`, which stays enabled.
  d.Advance(10s);
  using P = std::pair<std::string, std::chrono::nanoseconds>;
  EXPECT_EQ(fired, (std::vector<P>{{"b", 1s}, {"posted by b", 1s}, {"a", 3s}, {"tie", 3s}}));
  // The clock covers the whole step, although the last timer fired at 3s.
  EXPECT_EQ(d.TimeSource().MonotonicTime() - t0, 10s);
  EXPECT_EQ(d.EnabledTimers(), 1U);
  late.reset();
  EXPECT_EQ(d.EnabledTimers(), 0U);
}

TEST(SimulatedDispatcher, HeldBlockingWorkRunsWhenReleasedAndReportsBack) {
  testing::SimulatedDispatcher d;
  std::vector<std::string> log;
  // Without a hold the work runs inside the call itself, and only on_done is left for the loop.
  d.RunBlocking([&] { log.push_back("inline work"); }, [&] { log.push_back("inline done"); });
  EXPECT_EQ(log, (std::vector<std::string>{"inline work"})) << "on_done waits for the loop";
  d.RunUntilIdle();
  d.HoldBlockingWork(true);
  d.RunBlocking([&] { log.push_back("held work"); }, [&] { log.push_back("held done"); });
  // Passing time does not let held work go; only the release below does.
  d.Advance(1h);
  EXPECT_EQ(d.HeldBlockingWork(), 1U);
  EXPECT_EQ(d.ReleaseBlockingWork(), 1U);
  d.RunUntilIdle();
  EXPECT_EQ(log,
            (std::vector<std::string>{"inline work", "inline done", "held work", "held done"}));
}

}  // namespace
}  // namespace dpx::async
