/*
 * Checks the notifications on a real datagram socket that stands in for the service manager, and
 * the timing of the watchdog's rounds on a simulated loop whose clock moves only when a test
 * advances it. ManagerSocket puts its path into NOTIFY_SOCKET, so it is created before the Ready
 * call or the Watchdog that is to reach it. The timing tests pass a notifier of their own and need
 * no socket. The environment belongs to the whole process, so the tests unset the variables they
 * have set.
 */
#include "pkg/sdnotify/sdnotify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "pkg/async/testing/simulated_dispatcher.h"

namespace dpx::sdnotify {
namespace {

using namespace std::chrono_literals;

// A service manager's notification socket, as systemd makes one.
class ManagerSocket {
 public:
  ManagerSocket() {
    // The process id keeps test processes that run at the same time off each other's socket. A
    // file left by an earlier process with the same id is removed first, because bind fails on a
    // path that exists.
    path_ = "/tmp/dpx-notify-" + std::to_string(::getpid()) + ".sock";
    ::unlink(path_.c_str());
    // A datagram socket keeps message boundaries, so one recv in Next returns exactly one
    // notification.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // Once bound, the socket queues what arrives. A test can therefore notify first and call Next
    // afterwards.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~ManagerSocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The next notification, or "" when none comes within `limit`.
  std::string Next(std::chrono::milliseconds limit = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    // poll gives 0 on a time-out and -1 on an error; both read as "no notification".
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(SdNotify, ReadyAndStoppingReachTheManager) {
  ManagerSocket manager;
  Ready();
  EXPECT_EQ(manager.Next(), "READY=1");
  Stopping();
  EXPECT_EQ(manager.Next(), "STOPPING=1");
}

TEST(SdNotify, WithoutAManagerNothingHappens) {
  ::unsetenv("NOTIFY_SOCKET");
  Ready();  // must neither fail nor block
  ::unsetenv("WATCHDOG_USEC");
  EXPECT_FALSE(WatchdogTimeout().has_value());
}

TEST(SdNotify, WatchdogTimeoutFromTheEnvironment) {
  ::setenv("WATCHDOG_USEC", "30000000", 1);
  ::unsetenv("WATCHDOG_PID");
  // Asserted, not merely expected, because the next line dereferences the optional.
  ASSERT_TRUE(WatchdogTimeout().has_value());
  EXPECT_EQ(*WatchdogTimeout(), 30s);
  ::setenv("WATCHDOG_PID", "1", 1);  // meant for another process
  // WATCHDOG_USEC is still set here; the foreign process id alone makes the timeout absent.
  EXPECT_FALSE(WatchdogTimeout().has_value());
  ::unsetenv("WATCHDOG_PID");
  ::unsetenv("WATCHDOG_USEC");
}

// Pings only while every loop answers; a stuck loop withholds them until it
// makes progress again.
TEST(Watchdog, PingsOnlyWhileEveryProbeIsAlive) {
  ManagerSocket manager;
  std::atomic<bool> receiver_alive{true};
  std::vector<std::chrono::milliseconds> limits;
  Watchdog dog(400ms, {{"http", [](std::chrono::milliseconds) { return true; }},
                       {"receiver", [&](std::chrono::milliseconds limit) {
                          limits.push_back(limit);
                          return receiver_alive.load();
                        }}});
  EXPECT_TRUE(dog.Round());
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");
  // The probe is given 100 ms to answer, a quarter of the 400 ms timeout.
  EXPECT_EQ(limits.back(), 100ms);

  receiver_alive = false;
  EXPECT_FALSE(dog.Round());
  EXPECT_FALSE(dog.Round());
  // The ping of the first round was already read above, so anything that arrived now would come
  // from the two failed rounds.
  EXPECT_EQ(manager.Next(200ms), "");

  receiver_alive = true;
  EXPECT_TRUE(dog.Round());
  EXPECT_EQ(manager.Next(), "WATCHDOG=1");
}

TEST(Watchdog, RoundsComeAtOnceThenEveryHalfTimeoutUntilStopped) {
  async::testing::SimulatedDispatcher loop;
  const auto t0 = loop.TimeSource().MonotonicTime();
  std::vector<std::chrono::nanoseconds> pings;
  int probes = 0;
  Watchdog dog(30s,
               {{"loop",
                 [&](std::chrono::milliseconds) {
                   ++probes;
                   return true;
                 }}},
               [&](const std::string& state) {
                 EXPECT_EQ(state, "WATCHDOG=1");
                 pings.push_back(loop.TimeSource().MonotonicTime() - t0);
               });
  async::StopSignal stop;
  async::TaskCounter tasks;
  dog.Start(loop, stop, tasks);
  loop.Advance(46s);
  using D = std::chrono::nanoseconds;
  // With a timeout of 30 s the rounds are 15 s apart. Advancing by 46 s covers those at 0, 15, 30
  // and 45 s and stops short of the one at 60 s.
  EXPECT_EQ(pings, (std::vector<D>{0s, 15s, 30s, 45s}));
  EXPECT_EQ(probes, 4);
  stop.Cancel();
  // Lets the pending round see the stop signal and end before its task is counted.
  loop.RunUntilIdle();
  EXPECT_EQ(tasks.Count(), 0);
  // An hour would hold 240 more rounds if the timer were still running.
  loop.Advance(1h);
  EXPECT_EQ(pings.size(), 4U) << "no ping after the stop";
}

TEST(Watchdog, PingsWhileTheWorkersAreHeldByASilentPeer) {
  // A call to a VT that never answers may hold the workers for as long as
  // its time limit; the rounds must not queue behind it.
  async::testing::SimulatedDispatcher loop;
  loop.HoldPeerWork(true);
  loop.RunBlocking([] {}, [] {});
  loop.RunBlocking([] {}, [] {});
  int pings = 0;
  Watchdog dog(30s, {{"loop", [](std::chrono::milliseconds) { return true; }}},
               [&](const std::string&) { ++pings; });
  async::StopSignal stop;
  async::TaskCounter tasks;
  dog.Start(loop, stop, tasks);
  loop.Advance(31s);
  // The rounds at 0, 15 and 30 s all fall within the 31 s.
  EXPECT_EQ(pings, 3);
  // Both blocking calls are still held at this point, so the three pings cannot have waited for
  // them.
  EXPECT_EQ(loop.HeldBlockingWork(), 2U);
  stop.Cancel();
  loop.HoldBlockingWork(false);
  loop.ReleaseBlockingWork();
  loop.RunUntilIdle();
  EXPECT_EQ(tasks.Count(), 0);
}

}  // namespace
}  // namespace dpx::sdnotify
