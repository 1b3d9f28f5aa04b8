// Needs a private network namespace with multicast routed over loopback (see
// the "multicast" test label).
#include "pkg/kdudp/udp_listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "pkg/logging/capture.h"

namespace dpx::kdudp {
namespace {

using namespace std::chrono_literals;

// The whole vector goes out as one datagram from a socket of its own. A failing ASSERT returns
// only from this helper, so the calling test goes on and shows the loss at its next receive.
void SendTo(const std::string& ip, std::uint16_t port, const std::vector<std::uint8_t>& data) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            static_cast<ssize_t>(data.size()));
  close(fd);
}

// One listener with its own queue, stop signal and counter. The queue is built with 0, and the
// tests below rely on a hand-over then lasting until a reader takes the datagram or the queue is
// closed.
struct Running {
  std::shared_ptr<DatagramQueue> queue = std::make_shared<DatagramQueue>(0);
  std::shared_ptr<UDPListener> listener;
  async::StopSignal stop;
  async::TaskCounter counter;

  // When the address is refused, listener stays null and no task is started, which is why the
  // tests assert on listener before using it.
  explicit Running(const std::string& address) {
    auto l = NewUDPListener(address, queue, 10ms);
    EXPECT_TRUE(l.ok()) << l.error().Message();
    if (l.ok()) {
      listener = *l;
      listener->Start(stop, counter);
    }
  }
  // The order matters: Cancel asks the task to end, Close releases it if it is stuck handing over
  // a datagram nobody reads, and only then can Wait finish. Waiting here also keeps stop and
  // counter alive for as long as the task refers to them.
  ~Running() {
    stop.Cancel();
    queue->Close();
    counter.Wait();
  }
  // The 2 s bound turns a lost datagram into an empty optional and a failed assertion instead of a
  // hanging test.
  std::optional<Datagram> Next() { return queue->ReceiveFor(2s).first; }
};

TEST(UDPListenerTest, TwoListenersOnOneGroupBothReceiveEveryDatagram) {
  Running a("239.255.12.1:0");
  ASSERT_TRUE(a.listener);
  EXPECT_TRUE(a.listener->IsMulticast());
  // Port 0 lets the kernel pick a free port. The second listener must then bind that same port,
  // which works only with address reuse on both sockets.
  std::uint16_t port = a.listener->LocalPort();
  ASSERT_NE(port, 0);
  Running b("239.255.12.1:" + std::to_string(port));
  ASSERT_TRUE(b.listener);
  for (std::uint8_t i = 1; i <= 3; ++i) {
    SendTo("239.255.12.1", port, std::vector<std::uint8_t>(128, i));
    // Both queues are emptied before the next send, so round i compares only datagrams filled with
    // the value i.
    for (Running* r : {&a, &b}) {
      auto d = r->Next();
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(*d, std::vector<std::uint8_t>(128, i));
    }
  }
}

TEST(UDPListenerTest, AnotherGroupOnThePortIsNotReceived) {
  Running a("239.255.12.2:0");
  ASSERT_TRUE(a.listener);
  std::uint16_t port = a.listener->LocalPort();
  Running other("239.255.12.3:" + std::to_string(port));
  ASSERT_TRUE(other.listener);
  // The foreign datagram goes first: if the first listener accepted it, Next would return {1, 2,
  // 3} instead of {4, 5}. The other listener's copy is never read, and closing its queue in the
  // destructor frees that task.
  SendTo("239.255.12.3", port, {1, 2, 3});
  SendTo("239.255.12.2", port, {4, 5});
  auto d = a.Next();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, (std::vector<std::uint8_t>{4, 5}));
}

TEST(UDPListenerTest, LongDatagramIsCutTo2048Bytes) {
  Running a("239.255.12.4:0");
  ASSERT_TRUE(a.listener);
  std::vector<std::uint8_t> big(3000);
  // The values repeat every 256 bytes, so the position of the cut shows: the first 2048 bytes
  // start with 0, whereas the last 2048 would start at index 952 with 184.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  SendTo("239.255.12.4", a.listener->LocalPort(), big);
  auto d = a.Next();
  ASSERT_TRUE(d.has_value());
  ASSERT_EQ(d->size(), 2048u);
  EXPECT_TRUE(std::equal(d->begin(), d->end(), big.begin()));
}

TEST(UDPListenerTest, EmptyDatagramIsDroppedWithAWarning) {
  // Declared before the listener and so destroyed after it, which keeps the capture installed
  // until the receive task has ended.
  logging::ScopedCapture cap;
  Running a("127.0.0.1:0");
  ASSERT_TRUE(a.listener);
  EXPECT_FALSE(a.listener->IsMulticast());
  SendTo("127.0.0.1", a.listener->LocalPort(), {});
  // This datagram marks the end of the wait: once it arrives, the empty one sent before it has
  // been dealt with, so the warning can be counted without a sleep.
  SendTo("127.0.0.1", a.listener->LocalPort(), {9});
  auto d = a.Next();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, std::vector<std::uint8_t>{9});
  EXPECT_EQ(cap->Count(logging::Level::Warning, "no data received from UDP connection"), 1);
}

TEST(UDPListenerTest, StopWhileIdleEndsTheTaskAtOnce) {
  // Capturing at the default trace level also opens the logger's gate for the debug entries
  // counted below.
  logging::ScopedCapture cap;
  auto queue = std::make_shared<DatagramQueue>(0);
  auto l = NewUDPListener("239.255.12.5:0", queue, 10s);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  async::StopSignal stop;
  async::TaskCounter counter;
  (*l)->Start(stop, counter);
  EXPECT_EQ(counter.Count(), 1);
  // Gives the task time to reach its poll, so that the stop meets an idle listener and not one
  // still starting.
  std::this_thread::sleep_for(20ms);
  stop.Cancel();
  // Far below the 10 s receive time-out: the stop wakes the poll.
  EXPECT_TRUE(counter.WaitFor(1s));
  // The messages are counted only after the task has ended, when both have been written.
  std::string addr = (*l)->Address();
  EXPECT_EQ(cap->Count(logging::Level::Debug, "udp listener " + addr + " received done signal"), 1);
  EXPECT_EQ(cap->Count(logging::Level::Debug, "starting udp listener " + addr + " routine"), 1);
}

TEST(UDPListenerTest, StopWhileHandingOverWaitsForTheReader) {
  Running a("127.0.0.1:0");
  ASSERT_TRUE(a.listener);
  SendTo("127.0.0.1", a.listener->LocalPort(), {7});
  std::this_thread::sleep_for(50ms);  // the listener now waits in the hand-over
  a.stop.Cancel();
  // The task must still be counted here: the stop alone does not break off a hand-over that has
  // begun.
  EXPECT_FALSE(a.counter.WaitFor(50ms));
  auto d = a.Next();  // the datagram already read is not lost
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, std::vector<std::uint8_t>{7});
  EXPECT_TRUE(a.counter.WaitFor(1s));
}

TEST(UDPListenerTest, ClosingTheQueueReleasesAListenerWaitingForItsReader) {
  Running a("127.0.0.1:0");
  ASSERT_TRUE(a.listener);
  SendTo("127.0.0.1", a.listener->LocalPort(), {7});
  std::this_thread::sleep_for(50ms);
  a.stop.Cancel();
  // Nobody reads in this test, so closing the queue is the only thing that can end the hand-over.
  // The destructor repeats Cancel and Close, so both must bear a second call.
  a.queue->Close();
  EXPECT_TRUE(a.counter.WaitFor(1s));
}

TEST(UDPListenerTest, BadAddressesFailWithoutStartingAnything) {
  struct Case {
    std::string address;
    std::string error_part;
  };
  // 70000 lies above 65535, the highest 16-bit port, and the top-level domain "invalid" is
  // reserved so that it never resolves.
  for (const auto& c : std::vector<Case>{{"239.255.12.6", "missing port in address"},
                                         {"127.0.0.1:", "invalid port"},
                                         {"127.0.0.1:70000", "invalid port"},
                                         {"127.0.0.1:x1", "invalid port"},
                                         {"no-such-host.invalid:1234", "lookup"}}) {
    auto l = NewUDPListener(c.address, std::make_shared<DatagramQueue>(0), 10ms);
    ASSERT_FALSE(l.ok()) << c.address;
    EXPECT_NE(l.error().Message().find(c.error_part), std::string::npos) << l.error().Message();
  }
}

TEST(UDPListenerTest, SplitHostPort) {
  auto ok = SplitHostPort("239.34.0.70:12070");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, "239.34.0.70");
  EXPECT_EQ(ok->second, 12070);
  auto empty_host = SplitHostPort(":5000");
  ASSERT_TRUE(empty_host.ok());
  EXPECT_EQ(empty_host->first, "");
}

// A consumer gets each datagram in the receive task itself, whole and
// without copying; a refusal does not end the task, only the stop signal does.
TEST(UDPListenerTest, ConsumerTakesDatagramsInTheReceiveTaskUntilItRefuses) {
  // Refuses every datagram after storing it, so each later entry in got proves that the listener
  // went on after a refusal. The mutex is needed because the test thread looks at got while the
  // receive task appends to it.
  struct Recorder final : DatagramConsumer {
    std::mutex mu;
    std::vector<Datagram> got;
    std::thread::id task;
    bool Consume(Datagram&& d) override {
      std::lock_guard lock(mu);
      task = std::this_thread::get_id();
      got.push_back(std::move(d));
      return false;
    }
  };
  logging::ScopedCapture cap;
  auto rec = std::make_shared<Recorder>();
  auto l = NewUDPListener("127.0.0.1:0", std::shared_ptr<DatagramConsumer>(rec), 10ms);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::uint16_t port = (*l)->LocalPort();
  async::StopSignal stop;
  async::TaskCounter counter;
  (*l)->Start(stop, counter);
  SendTo("127.0.0.1", port, {});  // empty: a warning, nothing consumed
  SendTo("127.0.0.1", port, std::vector<std::uint8_t>(3000, 7));
  SendTo("127.0.0.1", port, {1, 2, 3});
  // Waits at most 400 times 5 ms, about 2 s, for the first two datagrams. The lock is released at
  // the end of each round, so the receive task can append during the sleep.
  for (int i = 0; i < 400; ++i) {
    std::this_thread::sleep_for(5ms);
    std::lock_guard lock(rec->mu);
    if (rec->got.size() >= 2) break;
  }
  SendTo("127.0.0.1", port, {4});  // after refusals: still read and offered
  // Leaves time for the last datagram to be offered before the stop, since the task may end
  // without reading what is still in the socket.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(counter.Count(), 1);  // only the stop signal ends the task
  stop.Cancel();
  ASSERT_TRUE(counter.WaitFor(2s));
  std::lock_guard lock(rec->mu);
  // Four datagrams were sent but three are expected, because the empty one is never offered to the
  // consumer.
  ASSERT_EQ(rec->got.size(), 3u);
  EXPECT_EQ(rec->got[0], Datagram(kBufferSize, 7));
  EXPECT_EQ(rec->got[1], (Datagram{1, 2, 3}));
  EXPECT_EQ(rec->got[2], (Datagram{4}));
  EXPECT_NE(rec->task, std::this_thread::get_id());
  EXPECT_EQ(cap->Count(logging::Level::Warning, "no data received from UDP connection"), 1);
  EXPECT_EQ(cap->Count(logging::Level::Debug, "udp listener 127.0.0.1:0 received done signal"), 1);
}

}  // namespace
}  // namespace dpx::kdudp
