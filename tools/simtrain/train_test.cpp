// Runs the simulated train against real multicast sockets; needs the private
// network namespace of the multicast tests.
#include "tools/simtrain/train.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace dpx::simtrain {
namespace {

using namespace std::chrono_literals;

// Has no variables, so what the tests expect in the payload comes from the frame's name and the
// train state. `bits` is the payload size, 128 bits being 16 bytes.
ethpd::model::Frame MakeFrame(std::string name, std::string address, std::uint32_t bits) {
  ethpd::model::Frame f;
  f.name = std::move(name);
  f.address = std::move(address);
  f.period = 64ms;
  f.size = bits;
  return f;
}

// A receiving socket joined to the frame's group, bound to group and port.
int Join(const std::string& address) {
  auto addr = ParseAddress(address);
  EXPECT_TRUE(addr.ok());
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // Lets the bind succeed when another socket with the same option already holds this group and
  // port.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Binding to the group address instead of any address keeps out datagrams for other groups on
  // the same port.
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr), 0);
  ip_mreq req{};
  req.imr_multiaddr = addr->sin_addr;
  // Leaves the choice of interface to the kernel's routing.
  req.imr_interface.s_addr = htonl(INADDR_ANY);
  EXPECT_EQ(::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req), 0)
      << "run inside the multicast test namespace: " << std::strerror(errno);
  // The caller closes the descriptor.
  return fd;
}

std::vector<std::uint8_t> Receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  // Waits at most 2 s; a time-out gives an empty vector, which the size assertions of the caller
  // then report.
  if (::poll(&p, 1, 2000) != 1) return {};
  std::vector<std::uint8_t> buf(2048);
  const auto n = ::recv(fd, buf.data(), buf.size(), 0);
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

TEST(Train, SendsEveryFrameOnItsGroupWithThePayloadItReports) {
  ethpd::model::Frames frames;
  frames.emplace("ETH_A2_PLC_OBITP_STS_M",
                 MakeFrame("ETH_A2_PLC_OBITP_STS_M", "239.34.0.70:12070", 1024));
  frames.emplace("ETH_A2_PLC_APS_STS_M",
                 MakeFrame("ETH_A2_PLC_APS_STS_M", "239.34.0.71:12071", 128));
  Options options;
  options.state.major = 5;
  options.state.minor = 1;
  // 64 ms / 4 sends each frame every 16 ms.
  options.rate = 4;
  auto train = Train::New(frames, options);
  ASSERT_TRUE(train.ok()) << train.error().Message();

  // The callback runs on the sending thread, so the map it fills needs a lock.
  std::mutex mu;
  std::map<std::string, std::vector<std::vector<std::uint8_t>>> sent;
  (*train)->SetOnSent([&](const Sent& s) {
    std::lock_guard lock(mu);
    sent[s.frame->address].emplace_back(s.payload.begin(), s.payload.end());
  });
  // Both sockets must join before Start. Otherwise the first datagram could be missed, and the
  // comparison with the first one reported would fail.
  const int sts = Join("239.34.0.70:12070");
  const int aps = Join("239.34.0.71:12071");
  (*train)->Start();
  auto first_sts = Receive(sts);
  // Datagrams that came in during the wait for the other socket are queued by the kernel, so the
  // order of the two calls does not matter.
  auto first_aps = Receive(aps);
  (*train)->Stop();
  ::close(sts);
  ::close(aps);

  ASSERT_EQ(first_sts.size(), 128U);
  EXPECT_EQ(first_sts[88], 5);
  EXPECT_EQ(first_sts[89], 1);
  ASSERT_EQ(first_aps.size(), 16U);
  std::lock_guard lock(mu);
  // front() on an empty vector is undefined, so this has to stop the test.
  ASSERT_FALSE(sent["239.34.0.70:12070"].empty());
  // Compares what came off the wire with what the callback was given, byte for byte.
  EXPECT_EQ(sent["239.34.0.70:12070"].front(), first_sts);
  EXPECT_EQ(sent["239.34.0.71:12071"].front(), first_aps);
  EXPECT_EQ((*train)->SendErrors(), 0U);
}

TEST(Train, PausedFrameIsNotSent) {
  ethpd::model::Frames frames;
  frames.emplace("A", MakeFrame("A", "239.34.0.80:12080", 128));
  frames.emplace("B", MakeFrame("B", "239.34.0.81:12081", 128));
  Options options;
  // 64 ms / 8 is a period of 8 ms, or about twelve sends in the 100 ms below. Expecting more than
  // two leaves room for a slow machine. Pausing before Start means that not even the first
  // datagram of A may go out.
  options.rate = 8;
  auto train = Train::New(frames, options);
  ASSERT_TRUE(train.ok());
  std::mutex mu;
  std::map<std::string, int> count;
  (*train)->SetOnSent([&](const Sent& s) {
    std::lock_guard lock(mu);
    ++count[s.frame->name];
  });
  (*train)->Pause("A");
  (*train)->Start();
  std::this_thread::sleep_for(100ms);
  (*train)->Stop();
  std::lock_guard lock(mu);
  // The lookup inserts a zero when A was never counted.
  EXPECT_EQ(count["A"], 0);
  EXPECT_GT(count["B"], 2);
}

TEST(Train, RefusesBadAddressesAndRates) {
  struct Case {
    std::string address;
    double rate;
  };
  // In turn: no port, port zero, port above 65535, a host that is not IPv4, and a good address
  // with rate zero. New refuses each of them before it opens a socket.
  const Case cases[] = {{"239.34.0.1", 1},
                        {"239.34.0.1:0", 1},
                        {"239.34.0.1:70000", 1},
                        {"not-an-ip:12000", 1},
                        {"239.34.0.1:12001", 0}};
  for (const auto& c : cases) {
    ethpd::model::Frames frames;
    frames.emplace("A", MakeFrame("A", c.address, 128));
    Options options;
    options.rate = c.rate;
    EXPECT_FALSE(Train::New(frames, options).ok()) << c.address << " " << c.rate;
  }
}

}  // namespace
}  // namespace dpx::simtrain
