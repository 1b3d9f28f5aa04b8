/*
 * Drives a Pipeline directly with hand-made definitions and payloads, without sockets, and checks
 * what reaches the store, the captured log, the metrics and the flow board. Each test builds its
 * own store and pipeline through Fixture. Metrics and the flow board are shared by the whole
 * process, so their values are read before the action and compared as differences.
 */
#include "internal/multicast/pipeline.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/multicast/udp.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/logging/capture.h"
#include "pkg/metrics/prometheus.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The size is given in bits, as in a real definition: 32 makes the pipeline expect 4 bytes from
// UDP.
ethpd::model::Frame Def(std::string name, std::string source, std::uint32_t bits) {
  ethpd::model::Frame f;
  f.name = std::move(name);
  f.address = "239.34.0.16:12016";
  f.source = std::move(source);
  f.period = 256ms;
  f.size = bits;
  return f;
}

// The store is declared before the pipeline because members are initialised in that order and the
// pipeline's initialiser takes it. Storing is not started here; each test does that itself.
struct Fixture {
  std::shared_ptr<store::Store> frames = store::New();
  std::shared_ptr<Pipeline> pipeline = std::make_shared<Pipeline>(
      SetupEthpdFilters(), frames, std::make_shared<baseline::VersionQueue>(1));
  ethpd::model::Frames definitions;
  Fixture() {
    for (auto f : {Def("ETH_A1_BCU_A1_INFO_M", "HMI_PIPE_T", 32),
                   Def("ETH_A1_ERTMS_INFO_M", "HMI_PIPE_T", 1024)}) {
      definitions.emplace(f.name, f);
    }
  }
};

// A frame that has not been counted yet has no sample and reads as 0, so a reading taken before
// the first loss works as a starting point.
double Counter(const std::string& family, const std::string& frame) {
  for (const auto& f : metrics::prometheus::DefaultRegistry().Gather()) {
    if (f.name != family) continue;
    for (const auto& s : f.samples) {
      if (s.labels.size() == 1 && s.labels[0].second == frame) return s.value;
    }
  }
  return 0;
}

// The store step: nothing before storing starts; then the latest frame per
// name, its payload shared with readers and never changed under them.
TEST(PipelineStoreTest, StoresTheLatestFramePerNameOnceStoringHasStarted) {
  logging::ScopedCapture cap;
  Fixture f;
  auto inlet = f.pipeline->NewInlet(f.definitions.at("ETH_A1_BCU_A1_INFO_M"), Origin::kUdp);
  EXPECT_EQ(inlet->Source(), "239.34.0.16:12016");
  auto t0 = std::chrono::system_clock::now();
  auto frames_noted = [] {
    return flowboard::Default().Get().sources[static_cast<std::size_t>(flowboard::Source::kFrames)];
  };
  const auto noted_before = frames_noted();
  // Four bytes is the right size, so this frame passes the check and is noted on the flow board,
  // but stops there because no period table is set.
  f.pipeline->Deliver(*inlet, Bytes{9, 9, 9, 9}, t0);
  EXPECT_TRUE(f.frames->IsEmpty());

  f.pipeline->StartStoring(f.definitions);
  f.pipeline->Deliver(*inlet, Bytes{1, 2, 3, 4}, t0);
  // Taken between the two stored deliveries, to show further down that the second one does not
  // alter what a reader already holds.
  auto held = f.frames->GetAllMessages();
  std::thread other([&] { f.pipeline->Deliver(*inlet, Bytes{5, 6, 7, 8}, t0 + 1ms); });
  // Joined before the store is read, so the delivery from the other thread is certain to be
  // finished.
  other.join();
  auto all = f.frames->GetAllMessages();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Frame, "ETH_A1_BCU_A1_INFO_M");
  EXPECT_EQ(all[0].Source, "239.34.0.16:12016");
  EXPECT_EQ(all[0].Received, t0 + 1ms);
  EXPECT_EQ(all[0].Message, (Bytes{5, 6, 7, 8}));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Message, (Bytes{1, 2, 3, 4}));  // a reader's copy stays as it was
  auto again = f.frames->GetAllMessages();
  EXPECT_EQ(again[0].Message.Shared(), all[0].Message.Shared());  // shared, not copied
  // A lower bound, not an exact time: expiry is the filing time plus 256 ms, and filing happens
  // some time after t0.
  EXPECT_GE(
      f.frames->GetMeasurements({"ETH_A1_BCU_A1_INFO_M"}).at("ETH_A1_BCU_A1_INFO_M").ExpiresAt,
      t0 + 256ms);
  // Two entries for three deliveries, since the one before StartStoring never got as far as the
  // store.
  EXPECT_EQ(cap->Count(logging::Level::kDebug, "added frame to storage"), 2);
  // Every frame received counts on the flow board, stored or not yet.
  EXPECT_EQ(frames_noted().items, noted_before.items + 3);
  EXPECT_EQ(frames_noted().last_item, t0 + 1ms);
}

TEST(PipelineStoreTest, AFrameTheBaselineDoesNotDefineIsNotStored) {
  logging::ScopedCapture cap;
  Fixture f;
  f.pipeline->StartStoring(f.definitions);
  // The definition says 8 bits, one byte, yet three bytes are sent below. A bridge inlet has no
  // size to check, so the payload gets through to the period lookup, which is the step that fails.
  auto unknown = f.pipeline->NewInlet(Def("ETH_X_UNKNOWN_M", "HMI_X", 8), Origin::kBridge);
  EXPECT_EQ(unknown->Source(), "HMI_X");
  f.pipeline->Deliver(*unknown, Bytes{1, 2, 3}, std::chrono::system_clock::now());  // unchecked
  EXPECT_TRUE(f.frames->IsEmpty());
  ASSERT_EQ(cap->Count(logging::Level::kError, "error occurred creating new storage measurement"),
            1);
  for (const auto& e : cap->Entries()) {
    if (e.message == "error occurred creating new storage measurement") {
      EXPECT_EQ(e.fields.at("error"), "frame definition for frame ETH_X_UNKNOWN_M not found");
      EXPECT_EQ(e.fields.at("frame"), "ETH_X_UNKNOWN_M");
    }
  }
}

TEST(PipelineStoreTest, FiltersRunOnTheDeliveringThreadAndFailuresAreDropped) {
  logging::ScopedCapture cap;
  Fixture f;
  f.pipeline->StartStoring(f.definitions);
  auto ertms = f.pipeline->NewInlet(f.definitions.at("ETH_A1_ERTMS_INFO_M"), Origin::kBridge);
  // Half of the 128 bytes defined. Over UDP the size check would stop it; through the bridge it
  // reaches the driver filter, whose failure keeps it out of the store.
  f.pipeline->Deliver(*ertms, Bytes(64, 1), std::chrono::system_clock::now());
  EXPECT_TRUE(f.frames->IsEmpty());
  EXPECT_EQ(cap->Count(logging::Level::kError, "multicast.DriverFilter filter failed"), 1);
  // Filled with 0xFF so that blanked bytes stand out: the filter must zero the 16 bytes from 48 to
  // 63 and leave the other 112 alone.
  f.pipeline->Deliver(*ertms, Bytes(128, 0xFF), std::chrono::system_clock::now());
  auto got = f.frames->GetAllMessages();
  ASSERT_EQ(got.size(), 1u);
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(got[0].Message[i], (i >= 48 && i < 64) ? 0 : 0xFF) << i;
  }
}

// A flood of wrong-size and empty datagrams writes one warning per frame
// (then one a minute), and every one of them is counted.
TEST(PipelineLossTest, WrongSizeFloodIsCountedExactlyAndLoggedOnce) {
  logging::ScopedCapture cap;
  Fixture f;
  f.pipeline->StartStoring(f.definitions);
  auto inlet = f.pipeline->NewInlet(f.definitions.at("ETH_A1_BCU_A1_INFO_M"), Origin::kUdp);
  // The same title and metric name that CountLoss uses, so this is the rate the pipeline raises.
  auto rate = chainmonitoring::Rate("FromRS_HMI_PIPE_T", "ethpd_size_mismatch");
  const std::uint64_t rate_before = rate->GetValue();
  const double before = Counter("ethpd_frame_size_mismatch_total", "ETH_A1_BCU_A1_INFO_M");
  constexpr int kFlood = 10000;
  for (int i = 0; i < kFlood; ++i) {
    // Even rounds send 3 bytes and odd rounds 5, both wrong for a 4-byte frame. Round 0 sends 3,
    // so the single warning let through names 3, and those for 5 are held back.
    f.pipeline->Deliver(*inlet, Bytes(i % 2 ? 5 : 3, 0), std::chrono::system_clock::now());
  }
  // Empty datagrams share the frame's throttle, already used up by the flood, so they add 7 to the
  // counts but no warning.
  for (int i = 0; i < 7; ++i) f.pipeline->DeliverEmpty(*inlet);
  // A datagram of the right size after the flood is still stored: rejections leave no state that
  // stops later frames.
  f.pipeline->Deliver(*inlet, Bytes(4, 1), std::chrono::system_clock::now());
  EXPECT_EQ(f.frames->GetAllMessages().size(), 1u);
  EXPECT_EQ(cap->Count(logging::Level::kWarning, "Frame size mismatch, got 3 and expected 4"), 1);
  EXPECT_EQ(cap->Count(logging::Level::kWarning, "Frame size mismatch, got 5 and expected 4"), 0);
  EXPECT_EQ(cap->Count(logging::Level::kWarning, "no data received from UDP connection"), 0);
  // 10000 wrong-size datagrams and 7 empty ones make 10007, in the counter and in the rate alike;
  // the good one adds nothing.
  EXPECT_EQ(Counter("ethpd_frame_size_mismatch_total", "ETH_A1_BCU_A1_INFO_M") - before,
            kFlood + 7);
  EXPECT_EQ(rate->GetValue() - rate_before, static_cast<std::uint64_t>(kFlood + 7));

  const double dropped = Counter("ethpd_frame_kernel_dropped_total", "ETH_A1_BCU_A1_INFO_M");
  // One call reports 12 datagrams at once, and the kernel counter must rise by that number, not by
  // one.
  f.pipeline->CountDropped(*inlet, 12);
  EXPECT_EQ(Counter("ethpd_frame_kernel_dropped_total", "ETH_A1_BCU_A1_INFO_M") - dropped, 12);
}

}  // namespace
}  // namespace dpx::multicast
