/*
 * Drives the detector through a fake source wired to a real pipeline and filter table, so the
 * assertions cover the path from a delivered payload to the version queue, the status board and
 * the log. The cases are a version found, a stop while waiting, a frame of the wrong size and a
 * source that fails to start. The callbacks are expected to have run by the time Deliver or Cancel
 * returns, so nothing here waits or polls.
 */
#include "internal/multicast/detector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/multicast/udp.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/logging/capture.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;

// A frame source driven by the test, delivering status frames the way the
// bridge's will: through a detection inlet, from a thread of its own.
class FakeSource final : public FrameSource {
 public:
  errors::Error start_error;
  std::atomic<int> stop_calls{0};
  std::atomic<bool> stopped{false};

  errors::Error Start(const async::StopSignal&, std::shared_ptr<Pipeline> pipeline) override {
    // A failed start keeps neither pipeline nor inlet, so Deliver must not follow it.
    if (start_error) return start_error;
    pipeline_ = std::move(pipeline);
    inlet_ = pipeline_->NewDetectionInlet(StsFrame(), Origin::kBridge);
    return {};
  }
  void Stop(std::function<void()> cancel) override {
    ++stop_calls;
    stopped = true;
    // Reports the end at once, on the caller's thread, so the detector's Ended() is true as soon
    // as Stop returns.
    cancel();
  }
  void Deliver(Payload p) {
    std::thread t([&] {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_port = htons(4242);
      inet_pton(AF_INET, "10.1.2.3", &from.sin_addr);
      pipeline_->Deliver(*inlet_, p, std::chrono::system_clock::now(), &from);
    });
    // Joining keeps the captured references valid and makes the delivery's effects visible to the
    // assertions that follow.
    t.join();
  }

 private:
  std::shared_ptr<Pipeline> pipeline_;
  std::shared_ptr<const FrameInlet> inlet_;
};

Payload Status(std::uint8_t major, std::uint8_t minor) {
  Payload p(128, 0);
  // The bytes BaselineVersionFilter reads: Status(5, 1) gives version 5.1 in a frame of the
  // required 128 bytes.
  p[88] = major;
  p[89] = minor;
  return p;
}

struct Fixture {
  std::shared_ptr<baseline::VersionQueue> versions = std::make_shared<baseline::VersionQueue>(1);
  std::shared_ptr<store::Store> frames = store::New();
  std::shared_ptr<Pipeline> pipeline =
      std::make_shared<Pipeline>(SetupEthpdFilters(), frames, versions);
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  // Built from pipeline and source, so it must be declared after them.
  BaselineVersionDetector detector{pipeline, source};
  async::StopSignal stop;
};

TEST(DetectorTest, PublishesTheFirstVersionOnceAndStopsTheSource) {
  logging::ScopedCapture cap;
  Fixture f;
  f.detector.Start(f.stop);
  f.source->Deliver(Status(5, 1));
  // A second status frame before the source has stopped is ignored.
  f.source->Deliver(Status(4, 87));
  EXPECT_TRUE(f.source->stopped);
  EXPECT_TRUE(f.detector.Ended());
  EXPECT_EQ(f.source->stop_calls, 1);
  auto v = f.versions->TryReceive().first;
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->String(), "5.1");
  EXPECT_FALSE(f.versions->TryReceive().first.has_value());
  // Still 5.1: the second frame did not reach the filter either, which would have replaced the
  // held version with 4.87.
  EXPECT_EQ(f.pipeline->VersionFilter()->GetVersion().String(), "5.1");
  EXPECT_EQ(f.pipeline->VersionSender(), "10.1.2.3:4242");
  // The status page shows it, with its sender.
  const auto board = flowboard::Default().Get();
  ASSERT_TRUE(board.baseline.has_value());
  EXPECT_EQ(board.baseline->version, "5.1");
  EXPECT_EQ(board.baseline->sender, "10.1.2.3:4242");
  EXPECT_TRUE(f.frames->IsEmpty());  // status frames of the detection are not stored
  EXPECT_EQ(cap->Count(logging::Level::kInfo,
                       "Received initial ETH_A2_PLC_OBITP_STS_M frame containing baseline "
                       "version 5.1"),
            1);
  EXPECT_EQ(cap->Count(logging::Level::kDebug,
                       "Waiting for initial ETH_A2_PLC_OBITP_STS_M frame containing baseline "
                       "version"),
            1);
  f.stop.Cancel();  // after detection: nothing more happens
  EXPECT_EQ(f.source->stop_calls, 1);
  // The stop callback logs this line only while detection is still running, and the stop_requested
  // flag keeps it from stopping the source again.
  EXPECT_EQ(cap->Count(logging::Level::kDebug, "frame getter routine closing"), 0);
}

TEST(DetectorTest, StopWhileWaitingStopsTheSource) {
  logging::ScopedCapture cap;
  Fixture f;
  f.detector.Start(f.stop);
  f.stop.Cancel();
  EXPECT_TRUE(f.source->stopped);
  EXPECT_TRUE(f.detector.Ended());
  EXPECT_EQ(f.source->stop_calls, 1);
  EXPECT_EQ(cap->Count(logging::Level::kDebug, "frame getter routine closing"), 1);
  EXPECT_FALSE(f.versions->TryReceive().first.has_value());
}

TEST(DetectorTest, AStatusFrameOfTheWrongSizeEndsTheDetectionWithoutAVersion) {
  logging::ScopedCapture cap;
  Fixture f;
  f.detector.Start(f.stop);
  // Half the required 128 bytes: the filter refuses it and holds no version, yet the detection
  // still ends.
  f.source->Deliver(Payload(64));
  f.source->Deliver(Status(5, 1));  // too late: detection is over
  EXPECT_TRUE(f.source->stopped);
  EXPECT_FALSE(f.versions->TryReceive().first.has_value());
  EXPECT_EQ(cap->Count(logging::Level::kError, "Could not process baseline version"), 1);
  EXPECT_EQ(cap->Count(logging::Level::kError,
                       "Cannot get version from frame, exiting baseline version detector"),
            1);
}

TEST(DetectorTest, ASourceThatCannotStartEndsTheDetector) {
  logging::ScopedCapture cap;
  Fixture f;
  f.source->start_error = errors::New("bind: address in use");
  f.detector.Start(f.stop);
  EXPECT_EQ(cap->Count(logging::Level::kError, "Could not start baseline frame source"), 1);
  EXPECT_EQ(f.source->stop_calls, 0);
  f.stop.Cancel();
  // Start returned before registering either callback, so the signal has nothing to call.
  EXPECT_EQ(f.source->stop_calls, 0);
}

}  // namespace
}  // namespace dpx::multicast
