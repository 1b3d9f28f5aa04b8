// Frame reception over real multicast sockets. Needs a private network
// namespace with multicast routed over loopback (the "multicast" label).
#include "internal/multicast/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "internal/multicast/filter.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/logging/capture.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;

// Sends one datagram from a fresh socket. The ASSERT macros return from this helper only, so after
// a failed send the calling test runs on and fails later, where it waits for the frame.
void SendTo(const std::string& address, const std::vector<std::uint8_t>& data) {
  auto hp = kdudp::SplitHostPort(address);
  ASSERT_TRUE(hp.ok());
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(hp->second);
  inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr);
  ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            static_cast<ssize_t>(data.size()));
  close(fd);
}

// Builds a frame definition whose size is in bits, while the tests send bytes: 16 bits match a
// 2-byte datagram, 1024 bits match 128 bytes.
ethpd::model::Frame Def(std::string name, std::string address, std::string source,
                        std::uint32_t bits) {
  ethpd::model::Frame f;
  f.name = std::move(name);
  f.address = std::move(address);
  f.source = std::move(source);
  f.period = 256ms;
  f.size = bits;
  return f;
}

// Polls `done` about every 5 ms until it holds or the limit passes. `done` may run many times, so
// a predicate with side effects repeats them on each poll.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  // One last check after the deadline, so that a condition that came true during the final sleep
  // still counts.
  return done();
}

// A receive loop and a pipeline as the service runs them.
struct Reception {
  async::StopSignal service_stop;
  // Derived from service_stop, which therefore has to be declared first. Cancelling this signal
  // ends the receive loop alone; cancelling service_stop has to reach the loop through it.
  async::StopSignal listener_stop = service_stop.Derive();
  async::TaskCounter listener_tasks;
  std::shared_ptr<store::Store> frames = store::New();
  std::shared_ptr<baseline::VersionQueue> versions = std::make_shared<baseline::VersionQueue>(1);
  EthpdFilters filters = SetupEthpdFilters();
  // Shares the store and the version queue with the test, which reads its results from there. The
  // members it is built from must stay declared above it.
  std::shared_ptr<Pipeline> pipeline = std::make_shared<Pipeline>(filters, frames, versions);
  std::shared_ptr<kdudp::Receiver> receiver = kdudp::NewReceiver();

  Reception() { receiver->Start(listener_stop, listener_tasks); }
  // The loop has to end before the members it works with are destroyed, so the destructor cancels
  // and then waits for the listener task.
  ~Reception() {
    service_stop.Cancel();
    listener_tasks.Wait();
  }
  // Collects names in a set, so several stored messages of one frame count once and their order
  // does not matter.
  std::set<std::string> Stored() {
    std::set<std::string> names;
    for (const auto& m : frames->GetAllMessages()) names.insert(m.Frame);
    return names;
  }
};

TEST(UdpReceptionTest, FramesWithoutSourceSystemFlowWithoutRate) {
  Reception r;
  ethpd::model::Frames frames;
  frames.emplace("ETH_N_M", Def("ETH_N_M", "239.255.14.1:14001", "", 16));
  // Storing starts with the frame table before the sockets open, so no datagram can arrive ahead
  // of it.
  r.pipeline->StartStoring(frames);
  ASSERT_FALSE(UdpMulticastSetup(*r.receiver, r.pipeline, frames, {}, {}));
  SendTo("239.255.14.1:14001", {1, 2});
  ASSERT_TRUE(Eventually([&] { return !r.frames->IsEmpty(); }));
  EXPECT_EQ(r.frames->GetAllMessages()[0].Message, (std::vector<std::uint8_t>{1, 2}));
}

TEST(UdpMulticastSetupTest, BlackAndWhiteListsChooseTheFrames) {
  struct Case {
    std::vector<std::string> black, white;
    std::set<std::string> received;
  };
  // In the first case ETH_A1_PLC_ rescues one of the two names that ETH_A1_ blocks, and the A2
  // name is not blocked at all. In the second the empty prefix blocks every name and the whitelist
  // brings one back. The third shows that a whitelist without a blacklist restricts nothing.
  const std::vector<Case> cases = {
      {{"ETH_A1_"}, {"ETH_A1_PLC_"}, {"ETH_A1_PLC_OBITP_STS_M", "ETH_A2_BCU_A2_INFO_M"}},
      {{""}, {"ETH_A2_"}, {"ETH_A2_BCU_A2_INFO_M"}},
      {{}, {"ETH_A2_"}, {"ETH_A1_PLC_OBITP_STS_M", "ETH_A1_BCU_A1_INFO_M", "ETH_A2_BCU_A2_INFO_M"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> got;
    for (const auto* name :
         {"ETH_A1_PLC_OBITP_STS_M", "ETH_A1_BCU_A1_INFO_M", "ETH_A2_BCU_A2_INFO_M"}) {
      if (FrameIsReceived(name, c.black, c.white)) got.insert(name);
    }
    EXPECT_EQ(got, c.received);
  }

  // The same first case over sockets.
  Reception r;
  ethpd::model::Frames frames;
  frames.emplace("ETH_A1_PLC_OBITP_STS_M",
                 Def("ETH_A1_PLC_OBITP_STS_M", "239.255.14.2:14002", "HMI_CAB1", 1024));
  frames.emplace("ETH_A1_BCU_A1_INFO_M",
                 Def("ETH_A1_BCU_A1_INFO_M", "239.255.14.3:14002", "HMI_CAB1", 1024));
  frames.emplace("ETH_A2_BCU_A2_INFO_M",
                 Def("ETH_A2_BCU_A2_INFO_M", "239.255.14.4:14002", "HMI_CAB2", 1024));
  r.pipeline->StartStoring(frames);
  ASSERT_FALSE(UdpMulticastSetup(*r.receiver, r.pipeline, frames, {"ETH_A1_"}, {"ETH_A1_PLC_"}));
  EXPECT_EQ(r.receiver->SocketCount(), 2u);
  // Sends to all three groups, also to the one without a socket, with 128 bytes to fit the 1024
  // bits.
  for (const auto& [name, f] : frames) SendTo(f.address, std::vector<std::uint8_t>(128, 1));
  ASSERT_TRUE(Eventually([&] { return r.Stored().size() == 2; }));
  // An absence cannot be polled for: the pause gives the blocked frame time to turn up, if it were
  // received, before the set is compared again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.Stored(), (std::set<std::string>{"ETH_A1_PLC_OBITP_STS_M", "ETH_A2_BCU_A2_INFO_M"}));
}

TEST(UdpMulticastSetupTest, AFrameThatCannotBeListenedToStopsTheSetup) {
  // Declared before the Reception, so it is destroyed after it and still captures while the
  // receive loop winds down.
  logging::ScopedCapture cap;
  Reception r;
  ethpd::model::Frames frames;
  // The address has no port, so the setup fails on splitting it and no socket is left in the loop.
  frames.emplace("ETH_BAD_M", Def("ETH_BAD_M", "239.255.14.5", "HMI_CAB1", 32));
  auto err = UdpMulticastSetup(*r.receiver, r.pipeline, frames, {}, {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("missing port"), std::string::npos) << err.Message();
  EXPECT_EQ(cap->Count(logging::Level::kError, "Could not start UDP listener for frame ETH_BAD_M"),
            1);
  EXPECT_EQ(r.receiver->SocketCount(), 0u);
}

TEST(UDPFrameSourceTest, StartsOnceAndStopClosesItsSocket) {
  logging::ScopedCapture cap;
  auto sts = StsFrame();
  EXPECT_EQ(sts.name, "ETH_A2_PLC_OBITP_STS_M");
  EXPECT_EQ(sts.address, "239.34.0.70:12070");
  EXPECT_EQ(sts.source, "HMI_CAB2");
  EXPECT_EQ(sts.size, 1024u);
  // Only the address changes, to a group of this test's own; name, source and size stay those of
  // the real status frame.
  sts.address = "239.255.14.6:14006";
  Reception r;
  UDPFrameSource source(r.receiver, sts);
  async::StopSignal stop;
  ASSERT_FALSE(source.Start(stop, r.pipeline));
  ASSERT_FALSE(source.Start(stop, r.pipeline));  // opens nothing more
  EXPECT_EQ(r.receiver->SocketCount(), 1u);
  std::vector<std::uint8_t> status(128, 0);
  // Bytes 88 and 89 hold the two parts of the version, so 4 and 93 must come out of the queue as
  // "4.93".
  status[88] = 4, status[89] = 93;
  SendTo(sts.address, status);
  auto v = r.versions->ReceiveFor(5s).first;
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->String(), "4.93");
  EXPECT_FALSE(r.pipeline->VersionSender().empty());

  bool cancelled = false;
  // The flag and the socket count are checked without waiting, so Stop must have closed the socket
  // and called the callback by the time it returns.
  source.Stop([&] { cancelled = true; });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(r.receiver->SocketCount(), 0u);
  EXPECT_EQ(
      cap->Count(logging::Level::kDebug, "udp listener 239.255.14.6:14006 received done signal"),
      1);
}

// The whole UDP path, filters included; then the two-level stop: the receive
// loop ends with the listener stop signal, and what it read is in the store.
TEST(PipelineTest, FramesReachTheStoreFilteredAndTheLoopStopsWithTheListenerSignal) {
  logging::ScopedCapture cap;
  Reception r;
  ethpd::model::Frames frames;
  frames.emplace("ETH_A1_ERTMS_INFO_M",
                 Def("ETH_A1_ERTMS_INFO_M", "239.255.15.1:15001", "HMI_PIPE", 1024));
  frames.emplace("ETH_A2_PLC_OBITP_STS_M",
                 Def("ETH_A2_PLC_OBITP_STS_M", "239.255.15.2:15001", "HMI_CAB2", 1024));
  frames.emplace("ETH_A2_PLC_APS_STS_M",
                 Def("ETH_A2_PLC_APS_STS_M", "239.255.15.3:15001", "HMI_CAB2", 128));
  r.pipeline->StartStoring(frames);
  ASSERT_FALSE(UdpMulticastSetup(*r.receiver, r.pipeline, frames, {}, {}));

  // The first payload is all ones, so that any byte the filter clears stands out.
  std::vector<std::uint8_t> ertms(128, 0xFF), status(128, 0), aps(16, 0);
  status[88] = 4, status[89] = 87;
  // 0xC1 sets three bits of byte 12, and the check on trainmodedescription below expects three
  // words.
  aps[12] = 0xC1;
  // 100 bytes are 800 bits, not the 1024 defined. The datagram is dropped with a warning but still
  // adds to the frame's rate.
  SendTo("239.255.15.1:15001", std::vector<std::uint8_t>(100, 1));  // wrong size
  SendTo("239.255.15.1:15001", ertms);
  SendTo("239.255.15.2:15001", status);
  SendTo("239.255.15.3:15001", aps);
  ASSERT_TRUE(Eventually([&] { return r.Stored().size() == 3; }));

  // Only the listener signal is cancelled; service_stop stays untouched until the Reception is
  // destroyed. The store is read after the loop has ended, so nothing changes it meanwhile.
  r.listener_stop.Cancel();
  ASSERT_TRUE(r.listener_tasks.WaitFor(1s));
  EXPECT_EQ(r.receiver->SocketCount(), 0u);

  auto got = r.frames->GetMeasurements(
      {"ETH_A1_ERTMS_INFO_M", "ETH_A2_PLC_OBITP_STS_M", "ETH_A2_PLC_APS_STS_M"});
  ASSERT_EQ(got.size(), 3u);
  const auto& e = got.at("ETH_A1_ERTMS_INFO_M").Message;
  // The stored source is the address from the frame's definition, not that of the sending socket.
  EXPECT_EQ(e.Source, "239.255.15.1:15001");
  // Bytes 48 to 63 must be zeroed, 16 in all, and the 112 around them must pass unchanged.
  for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(e.Message[i], (i >= 48 && i < 64) ? 0 : 0xFF);
  EXPECT_EQ(r.filters.version_filter->GetVersion().String(), "4.87");
  EXPECT_EQ(cap->Count(logging::Level::kWarning, "Frame size mismatch, got 100 and expected 128"),
            1);
  EXPECT_EQ(chainmonitoring::String("FromRS_HMI_CAB2", "trainmodedescription")->GetValue(),
            "COUPLING,OPERATED,STANDBY");
  // Two datagrams arrived, the wrong-size one and the good one. No other test here uses HMI_PIPE,
  // so none adds to this rate.
  EXPECT_EQ(chainmonitoring::Rate("FromRS_HMI_PIPE", "ethpd")->GetValue(), 2u);
}

// A flood of wrong-size datagrams over a real socket: a bounded log, and the
// counter holds every one that the loop read.
TEST(PipelineTest, AFloodOfWrongSizeDatagramsLogsOnceAndCountsEach) {
  logging::ScopedCapture cap;
  Reception r;
  ethpd::model::Frames frames;
  frames.emplace("ETH_FLOOD_M", Def("ETH_FLOOD_M", "239.255.15.4:15004", "HMI_FLOOD", 1024));
  r.pipeline->StartStoring(frames);
  ASSERT_FALSE(UdpMulticastSetup(*r.receiver, r.pipeline, frames, {}, {}));
  auto mismatches = chainmonitoring::Rate("FromRS_HMI_FLOOD", "ethpd_size_mismatch");
  auto dropped = chainmonitoring::Rate("FromRS_HMI_FLOOD", "ethpd_kernel_dropped");
  constexpr std::uint64_t kFlood = 20000;
  // One socket serves the whole flood, where SendTo would open and close one for each datagram.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(15004);
  inet_pton(AF_INET, "239.255.15.4", &sa.sin_addr);
  std::vector<std::uint8_t> bad(64, 1);
  for (std::uint64_t i = 0; i < kFlood; ++i) {
    sendto(fd, bad.data(), bad.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // Good frames behind the flood: one of them carries the kernel's final
  // drop count. Every datagram sent was either read (the frame's rate) or
  // dropped by the kernel; every bad one read is a counted mismatch.
  auto received = chainmonitoring::Rate("FromRS_HMI_FLOOD", "ethpd");
  std::vector<std::uint8_t> good(128, 2);
  std::uint64_t good_sent = 0;
  // Each poll sends another good frame and raises the expected total with it: after three polls,
  // read plus dropped must equal 20003. The pause lets the loop take in the new datagram before
  // the sums are compared.
  ASSERT_TRUE(Eventually(
      [&] {
        sendto(fd, good.data(), good.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ++good_sent;
        std::this_thread::sleep_for(20ms);
        return !r.frames->IsEmpty() &&
               received->GetValue() + dropped->GetValue() == kFlood + good_sent;
      },
      20s));
  close(fd);
  EXPECT_LE(mismatches->GetValue(), kFlood);
  // A datagram that was read is either a mismatch or one of the good ones. With 15000 bad and 2
  // good read, the rate is 15002, which 15000 plus at least 2 sent covers; a bad one left
  // uncounted could break this.
  EXPECT_GE(mismatches->GetValue() + good_sent, received->GetValue());
  EXPECT_GT(mismatches->GetValue(), 0u);
  EXPECT_EQ(cap->Count(logging::Level::kWarning, "Frame size mismatch, got 64 and expected 128"),
            1);
}

}  // namespace
}  // namespace dpx::multicast
