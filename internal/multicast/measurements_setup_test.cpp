// Starts real listeners: needs the private network namespace of the
// "multicast" label.
#include "internal/multicast/measurements_setup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "pkg/logging/capture.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;
namespace ef = dpx_amqp::enumeration_files;

ethpd::model::Frame Def(std::string name, std::string address, std::chrono::nanoseconds period) {
  ethpd::model::Frame f;
  f.name = std::move(name);
  f.address = std::move(address);
  f.source = "HMI_SETUP";
  f.period = period;
  f.size = 32;
  return f;
}

// A complete set of parameters for version 5.1 that starts without errors, using UDP reception and
// a running receiver. Each test then changes just the part it is about. The callbacks capture
// this, so a fixture must stay where it was built.
struct Fixture {
  async::StopSignal listener_stop;
  async::TaskCounter listener_tasks;
  std::shared_ptr<store::Store> frames_stored = store::New();
  MeasurementsSetupParams p;
  ethpd::model::Frames frames;
  std::vector<std::string> retrieved_files;

  Fixture() {
    frames.emplace("ETH_A1_FAST_M", Def("ETH_A1_FAST_M", "239.255.16.1:16001", 256ms));
    frames.emplace("ETH_A1_SLOW_M", Def("ETH_A1_SLOW_M", "239.255.16.2:16001", 4096ms));
    p.receiver = kdudp::NewReceiver();
    p.receiver->Start(listener_stop, listener_tasks);
    p.pipeline = std::make_shared<Pipeline>(SetupEthpdFilters(), frames_stored,
                                            std::make_shared<baseline::VersionQueue>(1));
    // The capacity of one makes a second error fail to queue unless the first has been taken off,
    // and that failure is what ends the start-up.
    p.errors = std::make_shared<ErrorQueue>(1);
    p.multicast_bridge_disabled = true;
    p.enumerations_config = {
        {"5.1",
         {"/e", {{"ztr_general", "measurements", 1s}, {"ztr_version", "measurements", 60s}}}}};
    enumeration_files::LoadedEnumerations loaded;
    // Two empty entries are enough: their number lets the retriever callback tell that it was
    // given this version's list.
    loaded["5.1"].Measurements.resize(2);
    p.enumerations =
        std::make_shared<const std::optional<enumeration_files::LoadedEnumerations>>(loaded);
    // The frames are read when the decoder is asked for, so a test can still change them after the
    // fixture is built.
    p.new_decoder = [this](std::string_view v) -> errors::Result<ethpd::Decoder> {
      if (v != "5.1") return ethpd::NoDefinitionsForVersionError(v);
      return ethpd::NewDecoderWithDefinitions(frames, {});
    };
    p.start_retrievers = [this](const RetrieverStart& r) {
      EXPECT_EQ(r.measurements.size(), 2u);
      EXPECT_EQ(r.config.base_directory, "/e");
      for (const auto& [file, names] : r.frames) retrieved_files.push_back(file);
    };
  }
  // The stop signal has to come first, as Wait would otherwise block on a receiver that is still
  // running.
  ~Fixture() {
    listener_stop.Cancel();
    listener_tasks.Wait();
  }
  std::size_t Sockets() const { return p.receiver->SocketCount(); }
  // Takes the error off the queue, so a second call gives the empty text unless another error has
  // been queued. Call it after the start-up, or it would free the slot that the second error must
  // find taken.
  std::string Error() {
    auto e = p.errors->TryReceive().first;
    return e ? e->Message() : "";
  }
};

// Sends one datagram from a throwaway socket, the way a frame reaches its group.
void SendTo(const std::string& ip, std::uint16_t port, std::vector<std::uint8_t> data) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  close(fd);
}

TEST(MeasurementsSetupTest, StartsReceptionRetrieversAndStoring) {
  Fixture f;
  MeasurementsSetup(f.p, {5, 1});
  EXPECT_EQ(f.Error(), "");
  EXPECT_EQ(f.Sockets(), 2u);
  // The order in which files are handed over is not part of the check.
  std::sort(f.retrieved_files.begin(), f.retrieved_files.end());
  EXPECT_EQ(f.retrieved_files, (std::vector<std::string>{"ztr_general", "ztr_version"}));
  // A frame now travels from its group to the store.
  SendTo("239.255.16.1", 16001, {1, 2, 3, 4});
  // Delivery runs on other threads, so the store is polled for up to 400 * 5 ms = 2 s.
  for (int i = 0; i < 400 && f.frames_stored->IsEmpty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.frames_stored->GetMeasurements({"ETH_A1_FAST_M"}).size(), 1u);
}

TEST(MeasurementsSetupTest, StartUpErrorsEndItBeforeAnyFrameIsReceived) {
  struct Case {
    std::string name;
    baseline::Version version;
    std::function<void(MeasurementsSetupParams&)> change;
    std::string error;
  };
  // The cases follow the order of the checks: the decoder refuses 4.9, then the enumerations lack
  // 5.1, then they are absent altogether, then the configuration has no entry. The two in the
  // middle give the same text, since both mean that nothing is loaded for the version.
  const std::vector<Case> cases = {
      {"unknown definitions", {4, 9}, [](auto&) {}, "definitions do not exist for version 4.9"},
      {"no 5.1 enumerations loaded",
       {5, 1},
       [](auto& p) {
         p.enumerations =
             std::make_shared<const std::optional<enumeration_files::LoadedEnumerations>>(
                 enumeration_files::LoadedEnumerations{{"4.87", {}}});
       },
       "no enumerations loaded for baseline version 5.1"},
      {"enumerations failed to load",
       {5, 1},
       [](auto& p) {
         // Here the pointer is set but the optional is empty, unlike the case above, where a map
         // exists without 5.1.
         p.enumerations =
             std::make_shared<const std::optional<enumeration_files::LoadedEnumerations>>();
       },
       "no enumerations loaded for baseline version 5.1"},
      {"no 5.1 configuration",
       {5, 1},
       [](auto& p) { p.enumerations_config.clear(); },
       "no enumerations config defined for baseline version 5.1"},
  };
  for (const auto& c : cases) {
    Fixture f;
    c.change(f.p);
    MeasurementsSetup(f.p, c.version);
    EXPECT_EQ(f.Error(), c.error) << c.name;
    // No socket may be open, as these errors have to end the start-up before reception.
    EXPECT_EQ(f.Sockets(), 0u) << c.name;
  }
}

TEST(MeasurementsSetupTest, TheFirstErrorIsKeptAndTheSecondEndsTheStartUp) {
  logging::ScopedCapture cap;
  Fixture f;
  f.frames.clear();
  // The address has no port, so UDP setup fails and its error takes the queue's only slot.
  f.frames.emplace("ETH_BAD_M", Def("ETH_BAD_M", "239.255.16.3", 256ms));
  // No frame belongs to this file, so the selection fails as well. That second error finds the
  // queue full, and the start-up returns before the retrievers.
  f.p.enumerations_config["5.1"].files = {{"ztr_other", "measurements", 1s}};
  bool retrievers = false;
  f.p.start_retrievers = [&](const RetrieverStart&) { retrievers = true; };
  MeasurementsSetup(f.p, {5, 1});
  // The text is that of the first error, which shows that the second did not replace it.
  EXPECT_NE(f.Error().find("missing port"), std::string::npos);
  EXPECT_FALSE(retrievers);
  EXPECT_EQ(f.Sockets(), 0u);
}

TEST(MeasurementsSetupTest, FrameSelectionFailureIsReportedAndTheRestStarts) {
  Fixture f;
  // This time reception succeeds, so the selection error is the first one and finds room in the
  // queue.
  f.p.enumerations_config["5.1"].files = {{"ztr_other", "measurements", 1s}};
  // Starting from 99 tells a callback that ran with an empty map, which sets 0, from one that
  // never ran.
  std::size_t lists = 99;
  f.p.start_retrievers = [&](const RetrieverStart& r) { lists = r.frames.size(); };
  MeasurementsSetup(f.p, {5, 1});
  EXPECT_EQ(f.Error(), "no frames found");
  EXPECT_EQ(lists, 0u);
  // Both groups are still joined, so the failed selection did not undo reception.
  EXPECT_EQ(f.Sockets(), 2u);
}

}  // namespace
}  // namespace dpx::multicast
