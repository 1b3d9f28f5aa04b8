#include "internal/multicast/detector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/logging/capture.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;

// A frame source driven by the test: it writes what the test gives it and
// stops when told, a little later, like the real one.
class FakeSource final : public FrameSource {
 public:
  errors::Error start_error;
  std::atomic<int> stop_calls{0};
  std::atomic<bool> stopped{false};

  errors::Error Start(const async::StopSignal&, MessageQueuePtr out) override {
    if (start_error) return start_error;
    std::lock_guard lock(mu_);
    out_ = std::move(out);
    cv_.notify_all();
    return {};
  }
  void Stop(std::function<void()> cancel) override {
    ++stop_calls;
    stopper_ = std::thread([this, cancel] {
      std::this_thread::sleep_for(30ms);
      stopped = true;
      cancel();
    });
  }
  // Waits until the detector takes the message (hand-over queue).
  async::QueueStatus Deliver(Payload p) {
    return Out()->Send(Message{"ETH_A2_PLC_OBITP_STS_M", "239.34.0.70:12070",
                               std::chrono::system_clock::now(), std::move(p)});
  }
  bool QueueClosed() {
    std::lock_guard lock(mu_);
    return out_ && out_->IsClosed();
  }
  ~FakeSource() override {
    if (stopper_.joinable()) stopper_.join();
  }

 private:
  MessageQueuePtr Out() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return out_ != nullptr; });
    return out_;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  MessageQueuePtr out_;
  std::thread stopper_;
};

Payload Status(std::uint8_t major, std::uint8_t minor) {
  Payload p(128, 0);
  p[88] = major;
  p[89] = minor;
  return p;
}

struct Fixture {
  std::shared_ptr<BaselineVersionFilter> filter = std::make_shared<BaselineVersionFilter>();
  std::shared_ptr<baseline::VersionQueue> versions = std::make_shared<baseline::VersionQueue>(1);
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  BaselineVersionDetector detector{filter, versions, source};
  async::StopSignal stop;
};

TEST(DetectorTest, PublishesTheFirstVersionOnceAndEndsWhenTheSourceHasStopped) {
  logging::ScopedCapture cap;
  Fixture f;
  std::thread run([&] { f.detector.Detect(f.stop); });
  std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.source->Deliver(Status(5, 1)), async::QueueStatus::kOk);
  // A second status frame before the source has stopped is taken and ignored.
  ASSERT_EQ(f.source->Deliver(Status(4, 87)), async::QueueStatus::kOk);
  run.join();
  EXPECT_TRUE(f.source->stopped);
  EXPECT_EQ(f.source->stop_calls, 1);
  EXPECT_TRUE(f.source->QueueClosed());
  auto v = f.versions->TryReceive().first;
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->String(), "5.1");
  EXPECT_FALSE(f.versions->TryReceive().first.has_value());
  EXPECT_EQ(f.filter->GetVersion().String(), "5.1");
  EXPECT_EQ(cap->Count(logging::Level::Info,
                       "Received initial ETH_A2_PLC_OBITP_STS_M frame containing baseline "
                       "version 5.1"),
            1);
  EXPECT_EQ(cap->Count(logging::Level::Debug,
                       "Waiting for initial ETH_A2_PLC_OBITP_STS_M frame containing baseline "
                       "version"),
            1);
}

TEST(DetectorTest, StopWhileWaitingStopsTheSourceAndClosesTheQueueOnlyAfterIt) {
  logging::ScopedCapture cap;
  Fixture f;
  std::thread run([&] { f.detector.Detect(f.stop); });
  std::this_thread::sleep_for(10ms);
  f.stop.Cancel();
  run.join();
  EXPECT_TRUE(f.source->stopped);
  EXPECT_TRUE(f.source->QueueClosed());
  EXPECT_EQ(f.source->stop_calls, 1);
  EXPECT_EQ(cap->Count(logging::Level::Debug, "frame getter routine closing"), 1);
  EXPECT_FALSE(f.versions->TryReceive().first.has_value());
}

TEST(DetectorTest, AStatusFrameOfTheWrongSizeEndsTheDetectorWithoutAVersion) {
  logging::ScopedCapture cap;
  Fixture f;
  std::thread run([&] { f.detector.Detect(f.stop); });
  std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.source->Deliver(Payload(64)), async::QueueStatus::kOk);
  run.join();
  EXPECT_TRUE(f.source->stopped);
  EXPECT_FALSE(f.versions->TryReceive().first.has_value());
  EXPECT_EQ(cap->Count(logging::Level::Error, "Could not process baseline version"), 1);
  EXPECT_EQ(cap->Count(logging::Level::Error,
                       "Cannot get version from frame, exiting baseline version detector"),
            1);
}

TEST(DetectorTest, ASourceThatCannotStartEndsTheDetector) {
  logging::ScopedCapture cap;
  Fixture f;
  f.source->start_error = errors::New("bind: address in use");
  f.detector.Detect(f.stop);
  EXPECT_EQ(cap->Count(logging::Level::Error, "Could not start baseline frame source"), 1);
  EXPECT_EQ(f.source->stop_calls, 0);
}

}  // namespace
}  // namespace dpx::multicast
