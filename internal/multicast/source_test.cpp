// Frame reception over real multicast sockets. Needs a private network
// namespace with multicast routed over loopback (the "multicast" label).
#include "internal/multicast/source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "internal/multicast/filter.h"
#include "internal/multicast/handler.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/logging/capture.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;

// Sends one datagram from a fresh socket. The assertions return from this helper only, so after a
// failure the calling test runs on.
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

// The size is given in bits, as in the frame definitions: 32 here means a datagram of 4 bytes.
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

// Every message that arrives within the time, by frame name.
std::multiset<std::string> Collect(const MessageQueuePtr& q, std::chrono::milliseconds quiet) {
  // The time limits each single wait and starts over with every message, so collecting ends after
  // one quiet spell. A multiset keeps duplicates, which lets a test notice a frame that was
  // delivered twice.
  std::multiset<std::string> names;
  while (auto m = q->ReceiveFor(quiet).first) names.insert(m->Frame);
  return names;
}

TEST(SourceTest, PassesFramesOfTheRightSizeAndCountsEveryDatagram) {
  logging::ScopedCapture cap;
  auto rate = chainmonitoring::Rate("FromRS_SOURCE_TEST", "ethpd");
  ASSERT_TRUE(rate);
  auto udp = std::make_shared<kdudp::DatagramQueue>(0);
  // With capacity 0 a message waits in its hand-over until the test receives it.
  auto out = std::make_shared<MessageQueue>(0);
  auto src = NewSource("ETH_A1_X_M", "239.1.2.3:4000", 128, udp, out, rate);
  async::StopSignal stop;
  async::TaskCounter tasks;
  src->Start(stop, tasks);
  auto before = std::chrono::system_clock::now();
  // One byte short: this datagram is counted and logged but not passed on, so the first message to
  // come out is the one of 128 bytes.
  ASSERT_EQ(udp->Send(kdudp::Datagram(127, 1)), async::QueueStatus::kOk);
  ASSERT_EQ(udp->Send(kdudp::Datagram(128, 2)), async::QueueStatus::kOk);
  auto m = out->ReceiveFor(2s).first;
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Frame, "ETH_A1_X_M");
  EXPECT_EQ(m->Source, "239.1.2.3:4000");
  EXPECT_GE(m->Received, before);
  EXPECT_EQ(m->Message, kdudp::Datagram(128, 2));
  // Both datagrams count, the dropped one included.
  EXPECT_EQ(rate->GetValue(), 2u);
  EXPECT_EQ(cap->Count(logging::Level::Warning, "Frame size mismatch, got 127 and expected 128"),
            1);
  stop.Cancel();
  ASSERT_TRUE(tasks.WaitFor(1s));
  // A listener still handing over is released by the closed queue.
  EXPECT_EQ(udp->Send(kdudp::Datagram(1)), async::QueueStatus::kClosed);
  // Run writes this entry before its task ends, so it is certain to be there once the wait above
  // has succeeded.
  EXPECT_EQ(cap->Count(logging::Level::Debug, "Closing source 239.1.2.3:4000"), 1);
}

// A source without a datagram queue works in its listener's task: it takes
// nothing before it is started, and on its stop signal it abandons a
// hand-over to the pre-filter queue and ends only after that datagram.
TEST(SourceTest, DirectSourceHandlesDatagramsInTheCallersTaskAndStopsCleanly) {
  logging::ScopedCapture cap;
  auto rate = chainmonitoring::Rate("FromRS_SOURCE_DIRECT", "ethpd");
  ASSERT_TRUE(rate);
  auto out = std::make_shared<MessageQueue>(0);
  auto src = NewSource("ETH_A1_D_M", "239.1.2.4:4000", 4, nullptr, out, rate);
  async::StopSignal stop;
  async::TaskCounter tasks;

  std::atomic<int> consumed{0};
  std::atomic<bool> last_result{true};
  // This thread plays the part of the listener's receive task. The first Consume blocks until
  // Start, the second delivers, and the third stays in its hand-over until the stop signal.
  std::thread listener([&] {
    // Three bytes against an expected four: the datagram is dropped, yet the result is true
    // because the source goes on.
    EXPECT_TRUE(src->Consume(kdudp::Datagram(3, 1)));  // waits for Start
    ++consumed;
    EXPECT_TRUE(src->Consume(kdudp::Datagram{1, 2, 3, 4}));
    ++consumed;
    last_result = src->Consume(kdudp::Datagram{5, 6, 7, 8});  // nobody takes it
    ++consumed;
  });
  // Gives the thread time to reach Consume, so that a source that did not wait for Start would
  // show up as a changed count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(consumed, 0);  // not started yet
  auto before = std::chrono::system_clock::now();
  src->Start(stop, tasks);
  auto m = out->ReceiveFor(2s).first;
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Frame, "ETH_A1_D_M");
  EXPECT_EQ(m->Source, "239.1.2.4:4000");
  EXPECT_GE(m->Received, before);
  EXPECT_EQ(m->Message, (kdudp::Datagram{1, 2, 3, 4}));
  // The rate rises before the hand-over, so a value of 3 shows that the third datagram is inside
  // Handle. The loop gives up after 200 steps of 5 ms, about one second.
  for (int i = 0; i < 200 && rate->GetValue() < 3u; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rate->GetValue(), 3u);
  // Only the source's own task is counted; the thread that calls Consume is not.
  EXPECT_EQ(tasks.Count(), 1);  // the third hand-over still waits
  // Cancelling does two things: it releases the blocked third hand-over and wakes RunDirect, which
  // then waits for that datagram to be signed off. Only after this can the task counter reach
  // zero.
  stop.Cancel();
  ASSERT_TRUE(tasks.WaitFor(1s));
  listener.join();
  EXPECT_EQ(consumed, 3);
  EXPECT_FALSE(last_result);
  EXPECT_FALSE(src->Consume(kdudp::Datagram{1, 2, 3, 4}));  // ended: refused
  // The refused call returned before Handle, so it was not counted.
  EXPECT_EQ(rate->GetValue(), 3u);
  EXPECT_EQ(cap->Count(logging::Level::Warning, "Frame size mismatch, got 3 and expected 4"), 1);
  EXPECT_EQ(cap->Count(logging::Level::Debug, "Closing source 239.1.2.4:4000"), 1);
}

TEST(SourceTest, FramesWithoutSourceSystemFlowWithoutRate) {
  auto out = std::make_shared<MessageQueue>(0);
  // The empty source system gives the source a null rate, and 16 bits make the two bytes sent
  // below the right length.
  auto r = CreateUDPListenerForFrame(out, Def("ETH_N_M", "239.255.14.1:14001", "", 16));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  async::StopSignal stop;
  async::TaskCounter sources, listeners;
  r->source->Start(stop, sources);
  r->listener->Start(stop, listeners);
  EXPECT_EQ(r->listener->ReceiveTimeout(), 10ms);
  SendTo("239.255.14.1:14001", {1, 2});
  auto m = out->ReceiveFor(2s).first;
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Message, (std::vector<std::uint8_t>{1, 2}));
  stop.Cancel();
  EXPECT_TRUE(listeners.WaitFor(1s));
  EXPECT_TRUE(sources.WaitFor(1s));
}

TEST(UdpMulticastSetupTest, BlackAndWhiteListsChooseTheFrames) {
  struct Case {
    std::vector<std::string> black, white;
    std::set<std::string> received;
  };
  // In the first case the whitelist brings back ETH_A1_PLC_ names, while the A2 frame never
  // matched the blacklist. In the second the empty prefix blocks each name and the whitelist
  // readmits A2. In the third nothing is blocked, so a whitelist on its own excludes nothing.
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
  ethpd::model::Frames frames;
  frames.emplace("ETH_A1_PLC_OBITP_STS_M",
                 Def("ETH_A1_PLC_OBITP_STS_M", "239.255.14.2:14002", "HMI_CAB1", 32));
  frames.emplace("ETH_A1_BCU_A1_INFO_M",
                 Def("ETH_A1_BCU_A1_INFO_M", "239.255.14.3:14002", "HMI_CAB1", 32));
  frames.emplace("ETH_A2_BCU_A2_INFO_M",
                 Def("ETH_A2_BCU_A2_INFO_M", "239.255.14.4:14002", "HMI_CAB2", 32));
  // There is room for 16 messages, so the sources need not wait while the datagrams are still
  // being sent.
  auto out = std::make_shared<MessageQueue>(16);
  async::StopSignal service_stop;
  // Derived from the service signal, so cancelling that one at the end of the test stops the
  // listeners too.
  async::StopSignal listener_stop = service_stop.Derive();
  async::TaskCounter service_tasks, listener_tasks;
  // An error object converts to true when it holds an error, so ASSERT_FALSE means that the setup
  // succeeded.
  ASSERT_FALSE(UdpMulticastSetup(service_stop, service_tasks, listener_stop, listener_tasks, out,
                                 frames, {"ETH_A1_"}, {"ETH_A1_PLC_"}));
  // Two of the three frames pass the lists, and each brings one listener task and one source task.
  EXPECT_EQ(listener_tasks.Count(), 2);
  EXPECT_EQ(service_tasks.Count(), 2);
  // The blocked frame is sent to as well, with the right length of 4 bytes for 32 bits, so its
  // absence below is due to the lists and not to the size check.
  for (const auto& [name, f] : frames) SendTo(f.address, std::vector<std::uint8_t>(4, 1));
  EXPECT_EQ(Collect(out, 200ms),
            (std::multiset<std::string>{"ETH_A1_PLC_OBITP_STS_M", "ETH_A2_BCU_A2_INFO_M"}));
  service_stop.Cancel();
  EXPECT_TRUE(listener_tasks.WaitFor(1s));
  EXPECT_TRUE(service_tasks.WaitFor(1s));
}

TEST(UdpMulticastSetupTest, AFrameThatCannotBeListenedToStopsTheSetup) {
  logging::ScopedCapture cap;
  ethpd::model::Frames frames;
  // The address has no port, so creating the listener fails and the setup returns before it starts
  // a task for this frame.
  frames.emplace("ETH_BAD_M", Def("ETH_BAD_M", "239.255.14.5", "HMI_CAB1", 32));
  auto out = std::make_shared<MessageQueue>(0);
  async::StopSignal stop;
  async::TaskCounter service_tasks, listener_tasks;
  auto err = UdpMulticastSetup(stop, service_tasks, stop, listener_tasks, out, frames, {}, {});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("missing port"), std::string::npos) << err.Message();
  EXPECT_EQ(cap->Count(logging::Level::Error, "Could not start UDP listener for frame ETH_BAD_M"),
            1);
  EXPECT_EQ(listener_tasks.Count(), 0);
}

TEST(UDPFrameSourceTest, StartsOnceAndStopsListenerBeforeSource) {
  logging::ScopedCapture cap;
  // A copy, so the changed address below does not touch the shared definition.
  auto sts = StsFrame();
  EXPECT_EQ(sts.name, "ETH_A2_PLC_OBITP_STS_M");
  EXPECT_EQ(sts.address, "239.34.0.70:12070");
  EXPECT_EQ(sts.source, "HMI_CAB2");
  EXPECT_EQ(sts.size, 1024u);
  sts.address = "239.255.14.6:14006";
  UDPFrameSource source(sts);
  auto out = std::make_shared<MessageQueue>(0);
  async::StopSignal stop;
  ASSERT_FALSE(source.Start(stop, out));
  ASSERT_FALSE(source.Start(stop, out));  // starts nothing more
  SendTo(sts.address, std::vector<std::uint8_t>(128, 3));
  // A single entry shows that the second Start did not lead to a second delivery of the frame.
  EXPECT_EQ(Collect(out, 200ms), (std::multiset<std::string>{"ETH_A2_PLC_OBITP_STS_M"}));

  std::atomic<bool> cancelled{false};
  source.Stop([&] { cancelled = true; });
  // Stop returns at once and works in a task of its own, so the notice has to be polled for, about
  // one second at most.
  for (int i = 0; i < 200 && !cancelled; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(cancelled);
  // Both ended before the notice, the listener first.
  std::vector<std::string> order;
  // The captured log is read in the order of its entries: "l" marks the end of the listener, "s"
  // the end of the source. Comparing the whole list also proves that each ended exactly once.
  for (const auto& e : cap->Entries()) {
    if (e.message == "udp listener 239.255.14.6:14006 received done signal") order.push_back("l");
    if (e.message == "Closing source 239.255.14.6:14006") order.push_back("s");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"l", "s"}));
}

// The whole UDP path: sources, filter stage, handler, store; then the
// two-level stop.
TEST(PipelineTest, FramesReachTheStoreFilteredAndListenersStopFirst) {
  logging::ScopedCapture cap;
  ethpd::model::Frames frames;
  frames.emplace("ETH_A1_ERTMS_INFO_M",
                 Def("ETH_A1_ERTMS_INFO_M", "239.255.15.1:15001", "HMI_PIPE", 1024));
  frames.emplace("ETH_A2_PLC_OBITP_STS_M",
                 Def("ETH_A2_PLC_OBITP_STS_M", "239.255.15.2:15001", "HMI_CAB2", 1024));
  frames.emplace("ETH_A2_PLC_APS_STS_M",
                 Def("ETH_A2_PLC_APS_STS_M", "239.255.15.3:15001", "HMI_CAB2", 128));
  auto prefilter = std::make_shared<MessageQueue>(0);
  auto messages = std::make_shared<MessageQueue>(42);
  auto s = store::New();
  async::StopSignal service_stop;
  async::StopSignal listener_stop = service_stop.Derive();
  async::TaskCounter service_tasks, listener_tasks;

  auto [filter, version] = SetupEthpdFilters();
  // This thread is in neither task counter and watches no stop signal; it ends when the pre-filter
  // queue is closed further down. The init-capture gives it a filter pointer of its own.
  std::thread stage([&, f = filter] { f->Run(prefilter, messages); });
  ASSERT_FALSE(UdpMulticastSetup(service_stop, service_tasks, listener_stop, listener_tasks,
                                 prefilter, frames, {}, {}));
  SetupMeasurementsHandler(service_stop, service_tasks, messages, s, frames);

  // The lengths follow from the definitions: 1024 bits are 128 bytes and 128 bits are 16.
  std::vector<std::uint8_t> ertms(128, 0xFF), status(128, 0), aps(16, 0);
  // These two bytes are the source of the version "4.87" expected below.
  status[88] = 4, status[89] = 87;
  aps[12] = 0xC1;
  // Dropped by its source, so it never reaches the store, but it still counts in the rate of
  // HMI_PIPE.
  SendTo("239.255.15.1:15001", std::vector<std::uint8_t>(100, 1));  // wrong size
  SendTo("239.255.15.1:15001", ertms);
  SendTo("239.255.15.2:15001", status);
  SendTo("239.255.15.3:15001", aps);
  // Waits up to about two seconds for the three frames of the right size; the dropped datagram
  // adds no message.
  for (int i = 0; i < 400 && s->GetAllMessages().size() < 3; ++i) std::this_thread::sleep_for(5ms);

  listener_stop.Cancel();
  ASSERT_TRUE(listener_tasks.WaitFor(1s));
  // Three sources and the measurements handler. They run on the service signal, so stopping the
  // listeners leaves them untouched.
  EXPECT_EQ(service_tasks.Count(), 4);  // sources and handler still run
  service_stop.Cancel();
  ASSERT_TRUE(service_tasks.WaitFor(1s));
  // Closed only after the sources have ended, so no source is still handing over a message.
  // Without this step the join below would not return.
  prefilter->Close();
  stage.join();

  auto got =
      s->GetMeasurements({"ETH_A1_ERTMS_INFO_M", "ETH_A2_PLC_OBITP_STS_M", "ETH_A2_PLC_APS_STS_M"});
  ASSERT_EQ(got.size(), 3u);
  const auto& e = got.at("ETH_A1_ERTMS_INFO_M").Message;
  EXPECT_EQ(e.Source, "239.255.15.1:15001");
  // The frame was sent with each byte at 0xFF; the filter stage has zeroed bytes 48 to 63 and left
  // the others alone.
  for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(e.Message[i], (i >= 48 && i < 64) ? 0 : 0xFF);
  EXPECT_EQ(version->GetVersion().String(), "4.87");
  EXPECT_EQ(cap->Count(logging::Level::Warning, "Frame size mismatch, got 100 and expected 128"),
            1);
  EXPECT_EQ(chainmonitoring::String("FromRS_HMI_CAB2", "trainmodedescription")->GetValue(),
            "COUPLING,OPERATED,STANDBY");
  // One for the datagram of 100 bytes and one for the correct one.
  EXPECT_EQ(chainmonitoring::Rate("FromRS_HMI_PIPE", "ethpd")->GetValue(), 2u);
}

}  // namespace
}  // namespace dpx::multicast
