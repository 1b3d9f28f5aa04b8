// Frame acquisition as the service runs it, over real multicast with the
// built-in 5.1 definitions: the detector takes the baseline from the status
// frame, the measurement start-up starts a listener per frame, every frame
// reaches the store through the filter stage, and the two-level stop ends
// the listeners first. Needs the namespace of the "multicast" label.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "internal/multicast/detector.h"
#include "internal/multicast/filter.h"
#include "internal/multicast/measurements_setup.h"
#include "internal/multicast/udp.h"
#include "pkg/async/event_loop.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/logging/capture.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;

// Opens a fresh socket for each datagram. ASSERT_TRUE needs a void function and returns only from
// here, so after a bad address the calling test carries on with nothing sent.
void SendTo(const std::string& address, const std::vector<std::uint8_t>& data) {
  auto hp = kdudp::SplitHostPort(address);
  ASSERT_TRUE(hp.ok());
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(hp->second);
  inet_pton(AF_INET, hp->first.c_str(), &sa.sin_addr);
  sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  close(fd);
}

// Polls `done` every 5 ms and stops at its first true, so a predicate may consume what it finds.
template <typename F>
bool Eventually(F done, std::chrono::milliseconds limit = 5s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return done();
}

// Member order matters: `listener_stop` derives from `service_stop`, `wait` uses `loop` and
// `versions`, and `pipeline` is built from `filters`, `frames`, `versions` and `wait`. Each must
// stay declared after what it uses.
struct Service {
  async::EventLoop loop;
  async::StopSignal service_stop;
  // Derived, so the listeners can be stopped while the rest of the service runs on, yet cancelling
  // `service_stop` ends them too.
  async::StopSignal listener_stop = service_stop.Derive();
  async::TaskCounter listener_tasks, loose_tasks;
  std::shared_ptr<baseline::VersionQueue> versions = std::make_shared<baseline::VersionQueue>(1);
  std::shared_ptr<ErrorQueue> errors = std::make_shared<ErrorQueue>(1);
  std::shared_ptr<store::Store> frames = store::New();
  EthpdFilters filters = SetupEthpdFilters();
  baseline::VersionWait wait{loop, versions};
  std::shared_ptr<Pipeline> pipeline =
      std::make_shared<Pipeline>(filters, frames, versions, wait.Notifier());
  std::shared_ptr<kdudp::Receiver> receiver = kdudp::NewReceiver();
  std::unique_ptr<BaselineVersionDetector> detector;
  MeasurementsSetupParams p;

  explicit Service(bool with_enumerations) {
    p.receiver = receiver;
    p.pipeline = pipeline;
    p.errors = errors;
    p.multicast_bridge_disabled = true;
    p.enumerations_config = {
        {"5.1",
         {"/e",
          {{"ztr_general_5_1", "measurements", 1s}, {"ztr_version_5_1", "measurements", 60s}}}}};
    enumeration_files::LoadedEnumerations loaded;
    // Without this entry the optional below still holds a value, but one with nothing for "5.1",
    // which is the case the second test reports.
    if (with_enumerations) loaded["5.1"].Measurements.resize(2);
    p.enumerations =
        std::make_shared<const std::optional<enumeration_files::LoadedEnumerations>>(loaded);

    receiver->Start(listener_stop, listener_tasks);
    detector = std::make_unique<BaselineVersionDetector>(
        pipeline, std::make_shared<UDPFrameSource>(receiver));
    detector->Start(service_stop);
    // The callback captures `this` and reads `p`, so `p` must be filled before this point and the
    // Service must outlive the task.
    wait.Start({[this](baseline::Version v) { MeasurementsSetup(p, v); }}, service_stop,
               loose_tasks);
  }
  // The entry's shutdown: listeners first, then the rest.
  void Shutdown() {
    listener_stop.Cancel();
    // A timeout returns from Shutdown early; the destructor then still cancels `service_stop`.
    ASSERT_TRUE(listener_tasks.WaitFor(2s));
    service_stop.Cancel();
    ASSERT_TRUE(loose_tasks.WaitFor(2s));
  }
  // Also runs after Shutdown, and then cancels a second time. The waits have no limit: the tasks
  // use members of this object, so none may be left when these are destroyed.
  ~Service() {
    service_stop.Cancel();
    listener_tasks.Wait();
    loose_tasks.Wait();
  }
};

// Bytes 88 and 89 carry the baseline version, here 5 and 1 for "5.1"; the remaining bytes are
// zero.
std::vector<std::uint8_t> StatusFrame() {
  std::vector<std::uint8_t> status(128, 0);
  status[88] = 5;
  status[89] = 1;
  return status;
}

TEST(AcquisitionTest, DetectsTheBaselineAndStoresEveryFrame) {
  // Declared before the Service so that it captures the start-up lines and outlives the tasks that
  // log.
  logging::ScopedCapture cap;
  auto decoder = ethpd::NewDecoder("5.1");
  ASSERT_TRUE(decoder.ok()) << decoder.error().Message();
  const auto& definitions = decoder->Definitions();
  Service s(true);

  std::this_thread::sleep_for(50ms);  // the status-frame listener has joined
  SendTo("239.34.0.70:12070", StatusFrame());
  // One socket per definition means every listener is open. Multicast sent before a socket has
  // joined is lost, and each frame below is sent only once.
  ASSERT_TRUE(Eventually([&] { return s.receiver->SocketCount() == definitions.size(); }));
  EXPECT_EQ(cap->Count(logging::Level::kInfo,
                       "Received initial ETH_A2_PLC_OBITP_STS_M frame containing baseline "
                       "version 5.1"),
            1);

  for (const auto& [name, frame] : definitions) {
    // `frame.size` is in bits: 1024 gives a payload of 128 bytes.
    std::vector<std::uint8_t> payload(frame.size / 8, 0x5A);
    // The 0x5A filler would put 90 in both version bytes, so status frames keep the valid 5.1
    // payload.
    if (name.find("OBITP_STS") != std::string::npos) payload = StatusFrame();
    // The comma keeps both assignments under the `if`; as two statements, byte 13 would be cleared
    // in every payload.
    if (name == "ETH_A2_PLC_APS_STS_M") payload[12] = 0x80, payload[13] = 0;
    SendTo(frame.address, payload);
  }
  // Half the expected length and filled with 1, so if it replaced the good copy in the store, the
  // byte comparison below would see it.
  SendTo(definitions.at("ETH_A1_ERTMS_INFO_M").address, std::vector<std::uint8_t>(64, 1));
  ASSERT_TRUE(Eventually([&] { return s.frames->GetAllMessages().size() == definitions.size(); }))
      << s.frames->GetAllMessages().size() << " of " << definitions.size();

  auto ertms = s.frames->GetMeasurements({"ETH_A1_ERTMS_INFO_M", "ETH_A2_ERTMS_INFO_M"});
  ASSERT_EQ(ertms.size(), 2u);
  for (const auto& [name, m] : ertms) {
    for (std::size_t i = 0; i < 128; ++i) {
      // Bytes 48 to 63 were sent as 0x5A but must be stored as zero, while their neighbours 47 and
      // 64 stay unchanged.
      ASSERT_EQ(m.Message.Message[i], (i >= 48 && i < 64) ? 0 : 0x5A) << name << " byte " << i;
    }
  }
  // The short datagram follows the good copy on the same socket: its warning
  // may come just after the store is complete.
  constexpr const char* kMismatch = "Frame size mismatch, got 64 and expected 128";
  EXPECT_TRUE(Eventually([&] { return cap->Count(logging::Level::kWarning, kMismatch) >= 1; }));
  EXPECT_EQ(cap->Count(logging::Level::kWarning, kMismatch), 1);
  EXPECT_EQ(s.filters.version_filter->GetVersion().String(), "5.1");
  EXPECT_EQ(chainmonitoring::String("FromRS_HMI_CAB2", "trainmodedescription")->GetValue(),
            "OPERATED");
  // An empty result means the measurement setup reported no error.
  EXPECT_FALSE(s.errors->TryReceive().first.has_value());

  const std::size_t stored = s.frames->GetAllMessages().size();
  s.Shutdown();
  // The receive loop closed every frame's socket; what it read is stored.
  EXPECT_EQ(s.receiver->SocketCount(), 0u);
  EXPECT_EQ(s.frames->GetAllMessages().size(), stored);
  int closed = 0;
  // Counted after Shutdown, whose wait for the listener tasks lets the closing lines be logged
  // first.
  for (const auto& e : cap->Entries()) {
    if (e.message.find("received done signal") != std::string::npos) ++closed;
  }
  // The status frame's own socket closed when the version was known.
  EXPECT_EQ(closed, static_cast<int>(definitions.size()) + 1);
}

TEST(AcquisitionTest, ABaselineWithoutEnumerationsIsReportedAndNothingIsReceived) {
  Service s(false);
  std::this_thread::sleep_for(50ms);
  SendTo("239.34.0.70:12070", StatusFrame());
  std::optional<errors::Error> err;
  // TryReceive takes the error off the queue, so the predicate keeps it in `err`; polling ends at
  // that first success, before another call could overwrite it with an empty result.
  ASSERT_TRUE(Eventually([&] { return (err = s.errors->TryReceive().first).has_value(); }));
  EXPECT_EQ(err->Message(), "no enumerations loaded for baseline version 5.1");
  // Zero covers both sides: the status-frame socket is closed again and no frame listener was
  // opened.
  EXPECT_EQ(s.receiver->SocketCount(), 0u);
  s.Shutdown();
}

}  // namespace
}  // namespace dpx::multicast
