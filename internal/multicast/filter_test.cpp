/*
 * Checks the frame processors first on their own and then behind the stage that SetupEthpdFilters
 * builds, which picks a processor by frame name. The processors are fed payloads of right and
 * wrong sizes, and their result is compared with the bytes sent. The state a frame leaves behind
 * is checked as well: the held version, the published metrics and the log lines. One test runs a
 * writer and a reader thread together, as the version is read while frames arrive.
 */
#include "internal/multicast/filter.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/multicast/message.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/logging/capture.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;

// The fill is not zero by default, so blanked bytes stand out from those that were kept.
Payload Bytes(std::size_t n, std::uint8_t fill = 0xAB) { return Payload(n, fill); }

TEST(DriverFilterTest, BlanksBytes48To63OfA128ByteFrame) {
  DriverFilter f;
  Payload in(128);
  // The bytes run from 1 to 128: none is zero, so a blanked byte can't pass for an original one,
  // and no two are equal, so a shifted copy would show.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i + 1);
  auto out = f.Process(in);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out->size(), 128u);
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_EQ((*out)[i], (i >= 48 && i < 64) ? 0 : i + 1) << i;
  }
  EXPECT_EQ(in[50], 51);  // the caller's bytes are untouched
}

TEST(DriverFilterTest, RejectsOtherSizes) {
  DriverFilter f;
  // 127 and 129 sit right beside the accepted size, so a check written as "at least" or "at most"
  // 128 would fail here.
  for (std::size_t n : {0, 64, 127, 129}) {
    auto out = f.Process(Bytes(n));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Message(),
              "unexpected frame size, expected 128 and got " + std::to_string(n));
  }
}

TEST(BaselineVersionFilterTest, TakesTheVersionFromBytes88And89) {
  logging::ScopedCapture cap;
  BaselineVersionFilter f;
  // Before any frame, GetBaselineVersion returns an error while GetVersion falls back to 0.0 and
  // logs it. The count of 1 shows that only the second call writes that line.
  EXPECT_TRUE(errors::Is(f.GetBaselineVersion().error(), ErrNoVersionInformation));
  EXPECT_EQ(f.GetVersion(), (baseline::Version{0, 0}));
  EXPECT_EQ(cap->Count(logging::Level::kDebug,
                       "Error getting baseline version: no version information available"),
            1);
  Payload p = Bytes(128, 0);
  p[88] = 5;
  p[89] = 1;
  auto out = f.Process(p);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, p);
  EXPECT_EQ(f.GetVersion().String(), "5.1");
  p[88] = 4;
  // Read as a signed byte, 250 would come out as -6.
  p[89] = 250;  // unsigned bytes
  ASSERT_TRUE(f.Process(p).ok());
  EXPECT_EQ(f.GetVersion().String(), "4.250");
}

TEST(BaselineVersionFilterTest, RejectsOtherSizesAndKeepsTheVersion) {
  BaselineVersionFilter f;
  auto out = f.Process(Bytes(127));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "unexpected frame size in bytes, expected 128 and got 127");
  EXPECT_FALSE(f.GetBaselineVersion().ok());
}

// The two frames differ in both bytes, so a reader that mixed them would get 4.1 or 5.87, and
// neither is accepted.
TEST(BaselineVersionFilterTest, ReadersSeeMajorAndMinorOfTheSameFrame) {
  BaselineVersionFilter f;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    Payload a = Bytes(128, 0), b = Bytes(128, 0);
    a[88] = 4, a[89] = 87, b[88] = 5, b[89] = 1;
    // Odd turns send 4.87 and even ones 5.1, so the held version changes with every frame.
    for (int i = 0; i < 20000; ++i) (void)f.Process(i % 2 ? a : b);
    done = true;
  });
  while (!done) {
    auto v = f.GetBaselineVersion();
    // The reader may run before the writer's first frame, when there is no version to compare yet.
    if (v.ok()) {
      ASSERT_TRUE(*v == (baseline::Version{4, 87}) || *v == (baseline::Version{5, 1}));
    }
  }
  writer.join();
}

TEST(TrainModeTest, ParseTrainMode) {
  struct Case {
    std::uint16_t word;
    std::string text;
  };
  // Each named bit adds one word, and the words come out in alphabetical order. 0xC100 sets bits
  // 15, 14 and 8 and gives three names; 0xFFE0 sets the upper eleven bits and gives eleven. The
  // low five bits have no name, so 0x001F gives an empty text.
  for (const auto& c : std::vector<Case>{
           {0xC100, "COUPLING,OPERATED,STANDBY"},
           {0x0000, ""},
           {0x001F, ""},
           {0xFFE0,
            "CLEAN,COUPLING,DOZE,ON_TRANSPORT,OPERATED,READY,SHUTDOWN,STANDBY,TOWING,WASHING,"
            "WORKSHOP"},
           {0x0020, "WORKSHOP"},
       }) {
    EXPECT_EQ(ParseTrainMode(c.word).String(), c.text) << std::hex << c.word;
  }
}

TEST(TrainModeTest, PublishesWordAndText) {
  // These use the title and names the filter publishes under, so the values read below are the
  // ones it set.
  auto gauge = chainmonitoring::Gauge("FromRS_HMI_CAB2", "trainmode");
  auto text = chainmonitoring::String("FromRS_HMI_CAB2", "trainmodedescription");
  ASSERT_TRUE(gauge && text);
  auto f = NewTrainModeMetricFilter();
  struct Case {
    std::uint8_t hi, lo;
    double gauge;
    std::string text;
  };
  // Byte 12 is the high half of the word: 0xC1 and 0x00 make 193 * 256 + 0 = 49408. The last row
  // shows that bits without a name still reach the gauge, as 31, though the text stays empty.
  for (const auto& c : std::vector<Case>{{0xC1, 0x00, 49408, "COUPLING,OPERATED,STANDBY"},
                                         {0x00, 0x00, 0, ""},
                                         {0x00, 0x1F, 31, ""}}) {
    // With 0xEE all around, reading the word one byte off would change the result.
    Payload p(16, 0xEE);
    p[12] = c.hi;
    p[13] = c.lo;
    auto out = f->Process(p);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, p);
    EXPECT_EQ(gauge->GetValue(), c.gauge);
    EXPECT_EQ(text->GetValue(), c.text);
  }
  auto bad = f->Process(Bytes(17));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unexpected frame size, expected 16 and got 17");
}

// With neither metric to publish to, the size check is skipped too: 3 bytes pass here, where 16
// are otherwise required.
TEST(TrainModeTest, WithoutMetricsEveryPayloadPasses) {
  TrainModeMetricFilter f(nullptr, nullptr);
  auto out = f.Process(Bytes(3));
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, Bytes(3));
}

Message Msg(std::string frame, Payload p) {
  return Message{std::move(frame), "239.1.1.1:1", std::chrono::system_clock::now(), std::move(p)};
}

TEST(FilterStageTest, RunsEachFramesProcessorAndDropsFailures) {
  logging::ScopedCapture cap;
  auto [filter, version] = SetupEthpdFilters();

  Payload status = Bytes(128, 0);
  status[88] = 5, status[89] = 1;
  std::vector<Message> got;
  // The first message has the wrong size and is dropped; the last has no processor and passes as
  // it is. Three of the four remain, so got[0] is the second message sent.
  for (auto m : {Msg("ETH_A1_ERTMS_INFO_M", Bytes(64)), Msg("ETH_A1_ERTMS_INFO_M", Bytes(128)),
                 Msg("ETH_A1_PLC_OBITP_STS_M", status), Msg("ETH_A1_BCU_A1_INFO_M", Bytes(8))}) {
    if (auto out = filter->Apply(m.Frame, m.Source, m.Message)) {
      m.Message = std::move(*out);
      got.push_back(std::move(m));
    }
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Frame, "ETH_A1_ERTMS_INFO_M");
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(got[0].Message[i], (i >= 48 && i < 64) ? 0 : 0xAB) << i;
  }
  EXPECT_EQ(got[1].Message, status);
  EXPECT_EQ(got[2].Message, Bytes(8));
  EXPECT_EQ(version->GetVersion().String(), "5.1");
  EXPECT_EQ(cap->Count(logging::Level::kError, "multicast.DriverFilter filter failed"), 1);
  // Two driver frames were applied, and the line is written for the one that failed as well.
  EXPECT_EQ(cap->Count(logging::Level::kDebug, "Applying filter multicast.DriverFilter"), 2);
}

TEST(FilterStageTest, InstallsTheFiveProcessors) {
  auto [filter, version] = SetupEthpdFilters();
  EXPECT_EQ(filter->Find("ETH_A1_ERTMS_INFO_M")->TypeName(), "multicast.DriverFilter");
  EXPECT_EQ(filter->Find("ETH_A2_ERTMS_INFO_M")->TypeName(), "multicast.DriverFilter");
  // Both status frames share the very object handed out as the version filter, so a version from
  // either one is seen by its readers.
  EXPECT_EQ(filter->Find("ETH_A1_PLC_OBITP_STS_M"), version.get());
  EXPECT_EQ(filter->Find("ETH_A2_PLC_OBITP_STS_M"), version.get());
  EXPECT_EQ(filter->Find("ETH_A2_PLC_APS_STS_M")->TypeName(), "multicast.TrainModeMetricFilter");
  // Only the A2 frame has a train mode processor; its A1 counterpart passes without one.
  EXPECT_EQ(filter->Find("ETH_A1_PLC_APS_STS_M"), nullptr);
}

}  // namespace
}  // namespace dpx::multicast
