/*
 * Runs the real handler thread between a queue and a store, and checks what was stored and logged
 * once the thread has ended.
 */
#include "internal/multicast/handler.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/logging/capture.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;

ethpd::model::Frames Definitions() {
  ethpd::model::Frames frames;
  ethpd::model::Frame f;
  f.name = "ETH_A1_BCU_A1_INFO_M";
  f.address = "239.34.0.16:12016";
  f.period = 256ms;
  f.size = 32;
  frames.emplace(f.name, f);
  return frames;
}

TEST(MessageHandlerTest, StoresKnownFramesAndDropsUnknownOnes) {
  logging::ScopedCapture cap;
  auto s = store::New();
  auto queue = std::make_shared<MessageQueue>(42);
  async::StopSignal stop;
  async::TaskCounter tasks;
  SetupMeasurementsHandler(stop, tasks, queue, s, Definitions());
  EXPECT_EQ(tasks.Count(), 1);
  auto t0 = std::chrono::system_clock::now();
  // The unknown frame goes first, so the two stored after it also prove that the loop survives it.
  ASSERT_EQ(queue->Send({"ETH_X_UNKNOWN_M", "239.1.1.1:1", t0, {1}}), async::QueueStatus::kOk);
  ASSERT_EQ(queue->Send({"ETH_A1_BCU_A1_INFO_M", "239.34.0.16:12016", t0, {1, 2, 3, 4}}),
            async::QueueStatus::kOk);
  ASSERT_EQ(queue->Send({"ETH_A1_BCU_A1_INFO_M", "239.34.0.16:12016", t0, {5, 6, 7, 8}}),
            async::QueueStatus::kOk);
  // Polls for up to 200 * 5 ms = 1 s until both known frames are logged; stopping earlier could
  // leave some in the queue.
  for (int i = 0; i < 200 && cap->Count(logging::Level::Debug, "added frame to storage") < 2; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  stop.Cancel();
  // The log line is written before the frame is added, so only the end of the thread guarantees
  // that the second frame is in the store.
  ASSERT_TRUE(tasks.WaitFor(1s));
  auto all = s->GetAllMessages();
  // Two frames of the same name leave one entry, holding the later bytes.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Frame, "ETH_A1_BCU_A1_INFO_M");
  EXPECT_EQ(all[0].Source, "239.34.0.16:12016");
  EXPECT_EQ(all[0].Received, t0);
  EXPECT_EQ(all[0].Message, (std::vector<std::uint8_t>{5, 6, 7, 8}));
  auto m = s->GetMeasurements({"ETH_A1_BCU_A1_INFO_M"});
  // Storing happens at or after t0, so t0 plus the period is the lower bound; the exact time isn't
  // known here.
  EXPECT_GE(m.at("ETH_A1_BCU_A1_INFO_M").ExpiresAt, t0 + 256ms);
  EXPECT_EQ(cap->Count(logging::Level::Error, "error occurred creating new storage measurement"),
            1);
  EXPECT_EQ(cap->Count(logging::Level::Debug, "ethpd message handler shutdown"), 1);
  for (const auto& e : cap->Entries()) {
    if (e.message == "error occurred creating new storage measurement") {
      EXPECT_EQ(e.fields.at("error"), "frame definition for frame ETH_X_UNKNOWN_M not found");
      EXPECT_EQ(e.fields.at("frame"), "ETH_X_UNKNOWN_M");
    }
  }
}

}  // namespace
}  // namespace dpx::multicast
