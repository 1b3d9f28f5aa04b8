// Needs a private network namespace with multicast routed over loopback (see
// the "multicast" test label).
#include "pkg/kdudp/receiver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/logging/capture.h"

namespace dpx::kdudp {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Sends one datagram, through a throwaway socket unless the caller passes fd; a passed descriptor
// stays open, so several sends can share one source port. An ASSERT here returns from this helper
// only, and the calling test runs on.
void SendTo(const std::string& ip, std::uint16_t port, const Bytes& data, int fd = -1) {
  const bool own = fd < 0;
  if (own) fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            static_cast<ssize_t>(data.size()));
  if (own) close(fd);
}

// What the handlers of one socket were given.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> datagrams;
  std::vector<std::string> senders;
  std::vector<std::thread::id> threads;
  std::uint64_t dropped = 0;

  // The handlers keep a pointer to this Inbox and run on the receive thread, so they touch the
  // fields only under mu. The empty handler is left null, which leaves empty datagrams to the
  // receiver's own warning.
  Handlers Make() {
    return {[this](std::span<const std::uint8_t> p, std::chrono::system_clock::time_point,
                   const sockaddr_in& from) {
              std::lock_guard lock(mu);
              // Copied, because the payload bytes are valid only during the call.
              datagrams.emplace_back(p.begin(), p.end());
              senders.push_back(FormatAddress(from));
              threads.push_back(std::this_thread::get_id());
              cv.notify_all();
            },
            nullptr,
            [this](std::uint64_t n) {
              std::lock_guard lock(mu);
              dropped += n;
            }};
  }
  bool WaitFor(std::size_t n, std::chrono::seconds limit = 5s) {
    std::unique_lock lock(mu);
    // At least n, not exactly n: a test that cares about surplus datagrams must compare Got()
    // afterwards. False means the limit passed first.
    return cv.wait_for(lock, limit, [&] { return datagrams.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can compare it while the receive thread goes
  // on appending.
  std::vector<Bytes> Got() {
    std::lock_guard lock(mu);
    return datagrams;
  }
};

struct Running {
  std::shared_ptr<Receiver> receiver = NewReceiver();
  async::StopSignal stop;
  async::TaskCounter counter;
  Running() { receiver->Start(stop, counter); }
  ~Running() {
    // Cancel has to come before Wait: the loop runs until it is told to stop, so waiting first
    // would hang the test.
    stop.Cancel();
    counter.Wait();
  }
  SocketInfo Add(const std::string& address, Inbox& inbox) {
    auto s = receiver->Add(address, inbox.Make());
    EXPECT_TRUE(s.ok()) << s.error().Message();
    // A failed Add marks the test as failed but does not end it; the caller then sees local_port 0
    // and id 0, which is no socket's id.
    return s.ok() ? *s : SocketInfo{};
  }
};

TEST(ReceiverTest, TwoSocketsOnOneGroupBothReceiveEveryDatagram) {
  Running r;
  Inbox a, b;
  // Port 0 lets the kernel pick a free port; the second socket then names that port explicitly.
  // Both binds succeed only because group sockets are opened with address reuse.
  SocketInfo sa = r.Add("239.255.12.1:0", a);
  EXPECT_TRUE(sa.multicast);
  ASSERT_NE(sa.local_port, 0);
  r.Add("239.255.12.1:" + std::to_string(sa.local_port), b);
  for (std::uint8_t i = 1; i <= 3; ++i) SendTo("239.255.12.1", sa.local_port, Bytes(128, i));
  for (Inbox* in : {&a, &b}) {
    ASSERT_TRUE(in->WaitFor(3));
    EXPECT_EQ(in->Got(), (std::vector<Bytes>{Bytes(128, 1), Bytes(128, 2), Bytes(128, 3)}));
  }
}

TEST(ReceiverTest, AnotherGroupOnThePortIsNotReceived) {
  Running r;
  Inbox a, other;
  SocketInfo sa = r.Add("239.255.12.2:0", a);
  r.Add("239.255.12.3:" + std::to_string(sa.local_port), other);
  // The foreign datagram goes out first, so if it leaked into a it would already be there when {4,
  // 5} arrives, and the exact comparison below would fail.
  SendTo("239.255.12.3", sa.local_port, {1, 2, 3});
  SendTo("239.255.12.2", sa.local_port, {4, 5});
  ASSERT_TRUE(a.WaitFor(1));
  ASSERT_TRUE(other.WaitFor(1));
  EXPECT_EQ(a.Got(), (std::vector<Bytes>{{4, 5}}));
}

TEST(ReceiverTest, LongDatagramIsCutTo2048BytesAndTheSenderIsGiven) {
  Running r;
  Inbox a;
  SocketInfo sa = r.Add("239.255.12.4:0", a);
  Bytes big(3000);
  // The pattern repeats every 256 bytes, so byte 2047 is 255 and a shifted or wrongly filled
  // buffer shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &from.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  socklen_t len = sizeof from;
  // The bind used port 0; this reads back the port the kernel chose, so that from holds the full
  // address the handler should report.
  getsockname(fd, reinterpret_cast<sockaddr*>(&from), &len);
  SendTo("239.255.12.4", sa.local_port, big, fd);
  close(fd);
  ASSERT_TRUE(a.WaitFor(1));
  auto got = a.Got();
  ASSERT_EQ(got[0].size(), 2048u);
  EXPECT_TRUE(std::equal(got[0].begin(), got[0].end(), big.begin()));
  // Taken only after Got() has returned: mu is not recursive, and Got() locks it too.
  std::lock_guard lock(a.mu);
  EXPECT_EQ(a.senders[0], FormatAddress(from));
  EXPECT_NE(a.threads[0], std::this_thread::get_id());
}

// Empty datagrams are dropped with a warning that a flood cannot multiply.
TEST(ReceiverTest, EmptyDatagramsAreDroppedWithOneWarningPerMinute) {
  logging::ScopedCapture cap;
  Running r;
  Inbox a;
  SocketInfo sa = r.Add("127.0.0.1:0", a);
  EXPECT_FALSE(sa.multicast);
  for (int i = 0; i < 50; ++i) SendTo("127.0.0.1", sa.local_port, {});
  // Queued behind the 50 empty ones on the same socket, so its arrival shows that the loop has
  // already read past them. One warning is expected for all 50.
  SendTo("127.0.0.1", sa.local_port, {9});
  ASSERT_TRUE(a.WaitFor(1));
  EXPECT_EQ(a.Got(), (std::vector<Bytes>{{9}}));
  EXPECT_EQ(cap->Count(logging::Level::kWarning, "no data received from UDP connection"), 1);
}

TEST(ReceiverTest, SocketsAddedWhileRunningAreReadAndRemovedOnesNoMore) {
  logging::ScopedCapture cap;
  Running r;
  Inbox a, b;
  SocketInfo sa = r.Add("239.255.12.7:0", a);
  SendTo("239.255.12.7", sa.local_port, {1});
  ASSERT_TRUE(a.WaitFor(1));
  SocketInfo sb = r.Add("239.255.12.8:0", b);
  SendTo("239.255.12.8", sb.local_port, {2});
  ASSERT_TRUE(b.WaitFor(1));
  EXPECT_EQ(r.receiver->SocketCount(), 2u);
  EXPECT_TRUE(r.receiver->Remove(sa.id));
  // The id went with the first call, so a second removal finds nothing and returns false.
  EXPECT_FALSE(r.receiver->Remove(sa.id));
  EXPECT_EQ(r.receiver->SocketCount(), 1u);
  EXPECT_EQ(cap->Count(logging::Level::kDebug, "starting udp listener " + sb.address + " routine"),
            1);
  EXPECT_EQ(
      cap->Count(logging::Level::kDebug, "udp listener " + sa.address + " received done signal"),
      1);
}

// The socket is added before Start here, so this also covers sockets that wait for the loop to
// begin.
TEST(ReceiverTest, StopWhileIdleEndsTheThreadAtOnceAndClosesEverySocket) {
  logging::ScopedCapture cap;
  auto receiver = NewReceiver();
  Inbox a;
  auto s = receiver->Add("239.255.12.5:0", a.Make());
  ASSERT_TRUE(s.ok()) << s.error().Message();
  async::StopSignal stop;
  async::TaskCounter counter;
  receiver->Start(stop, counter);
  receiver->Start(stop, counter);  // once only
  EXPECT_EQ(counter.Count(), 1);
  // Gives the thread time to settle into its wait, so that the stop has to wake an idle loop.
  std::this_thread::sleep_for(20ms);
  stop.Cancel();
  EXPECT_TRUE(counter.WaitFor(1s));
  // Checked as soon as the counter reaches zero, so the loop must drop its sockets before it gives
  // up its count.
  EXPECT_EQ(receiver->SocketCount(), 0u);
  EXPECT_EQ(
      cap->Count(logging::Level::kDebug, "udp listener " + s->address + " received done signal"),
      1);
  EXPECT_EQ(cap->Count(logging::Level::kDebug, "starting udp listener " + s->address + " routine"),
            1);
}

// The kernel's drops (socket buffer full while the handler is busy) are
// counted exactly: what was delivered plus what was dropped is what was sent.
TEST(ReceiverTest, DatagramsTheKernelDroppedAreCounted) {
  Running r;
  std::mutex gate;
  // Locked before the socket exists, so the very first datagram blocks the receive thread in its
  // handler.
  std::unique_lock hold(gate);
  // Atomic because the handlers add to them on the receive thread while the test reads them.
  std::atomic<std::uint64_t> delivered{0}, dropped{0};
  auto s = r.receiver->Add(
      "127.0.0.1:0", {[&](std::span<const std::uint8_t>, std::chrono::system_clock::time_point,
                          const sockaddr_in&) {
                        std::lock_guard wait(gate);  // blocks the loop until the flood is over
                        ++delivered;
                      },
                      nullptr, [&](std::uint64_t n) { dropped += n; }});
  ASSERT_TRUE(s.ok());
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  constexpr int kFlood = 3000;
  // 3000 datagrams of 1024 bytes are 3,072,000 bytes of payload. The buffer asked for is 1,048,576
  // bytes, at most 2,097,152 after the kernel's doubling, so the flood cannot fit.
  for (int i = 0; i < kFlood; ++i) SendTo("127.0.0.1", s->local_port, Bytes(1024, 1), fd);
  hold.unlock();
  // A drop is reported with the next datagram read: keep sending one now
  // and then until everything sent is accounted for.
  std::uint64_t sent = kFlood;
  // Each probe is itself counted in sent, whether it is delivered or dropped. With 500 rounds of
  // 10 ms the loop gives up after about five seconds.
  for (int i = 0; i < 500 && delivered + dropped < sent; ++i) {
    SendTo("127.0.0.1", s->local_port, Bytes(1, 2), fd);
    ++sent;
    std::this_thread::sleep_for(10ms);
  }
  close(fd);
  // Without a real drop the sum below would hold trivially and prove nothing.
  EXPECT_GT(dropped.load(), 0u);
  EXPECT_EQ(delivered + dropped, sent);
}

// The service's watchdog asks the loop whether it still turns.
TEST(ReceiverTest, AliveUnlessAHandlerHoldsTheLoop) {
  auto idle = NewReceiver();
  EXPECT_TRUE(idle->Alive(10ms));  // not started: nothing to be stuck

  Running r;
  EXPECT_TRUE(r.receiver->Alive(2s));
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  Handlers stuck{[&](std::span<const std::uint8_t>, std::chrono::system_clock::time_point,
                     const sockaddr_in&) {
                   std::unique_lock lock(mu);
                   entered = true;
                   cv.notify_all();
                   // Waiting releases mu, which lets the test see entered and later set release
                   // while the receive thread stays stuck in this handler.
                   cv.wait(lock, [&] { return release; });
                 },
                 nullptr, nullptr};
  auto s = r.receiver->Add("127.0.0.1:0", stuck);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  SendTo("127.0.0.1", s->local_port, {1, 2, 3});
  {
    std::unique_lock lock(mu);
    // The handler must be inside its wait before the check below; otherwise the loop could still
    // answer the ping and Alive would return true.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  EXPECT_FALSE(r.receiver->Alive(100ms));
  {
    std::lock_guard lock(mu);
    // Set under mu, so the handler cannot miss it between testing the flag and going to sleep.
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(r.receiver->Alive(5s));
}

TEST(ReceiverTest, BadAddressesFailWithoutOpeningAnything) {
  struct Case {
    std::string address;
    std::string error_part;
  };
  auto receiver = NewReceiver();
  // Each case fails for its own reason: no colon at all, nothing after the colon, a number above
  // 65535, a non-digit, and a well-formed address whose name cannot resolve, since .invalid is a
  // reserved domain.
  for (const auto& c : std::vector<Case>{{"239.255.12.6", "missing port in address"},
                                         {"127.0.0.1:", "invalid port"},
                                         {"127.0.0.1:70000", "invalid port"},
                                         {"127.0.0.1:x1", "invalid port"},
                                         {"no-such-host.invalid:1234", "lookup"}}) {
    auto s = receiver->Add(c.address, {});
    ASSERT_FALSE(s.ok()) << c.address;
    EXPECT_NE(s.error().Message().find(c.error_part), std::string::npos) << s.error().Message();
  }
  EXPECT_EQ(receiver->SocketCount(), 0u);
}

TEST(ReceiverTest, SplitHostPort) {
  auto ok = SplitHostPort("239.34.0.70:12070");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "239.34.0.70");
  EXPECT_EQ(ok->second, 12070);
  // An empty host is legal and comes back as an empty string; it stands for every local address.
  auto empty_host = SplitHostPort(":5000");
  ASSERT_TRUE(empty_host.ok());
  EXPECT_EQ(empty_host->first, "");
}

}  // namespace
}  // namespace dpx::kdudp
