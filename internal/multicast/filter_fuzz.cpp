// Fuzzes the service's frame filters (driver blanking, baseline version,
// train mode) with a stream of frames of random names and sizes, as the
// pipeline hands them over.
//
// Properties beyond "no crash, no leak":
// - a frame without a filter passes unchanged;
// - an ERTMS information frame passes only at 128 bytes, with bytes 48 to 63
//   zero and every other byte unchanged;
// - a status frame passes unchanged only at 128 bytes, and the version held
//   afterwards is that of the last status frame that passed;
// - an APS status frame passes unchanged only at 16 bytes, and the published
//   train mode is the word of the last one that passed.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/baseline/version.h"
#include "internal/multicast/filter.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/metrics.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/logging/logger.h"
#include "tests/fuzz/property.h"

namespace mc = dpx::multicast;
namespace cm = dpx::chainmonitoring;

namespace {

using dpx::fuzz::Check;

// Formats every entry, as a real output would, and drops the line.
class FormattingSink final : public dpx::logging::Output {
 public:
  dpx::logging::Level level() const override { return dpx::logging::Level::kTrace; }
  void Write(const dpx::logging::Entry& entry) override {
    Check(!dpx::logging::FormatLine(entry, dpx::logging::Form::kJSON).empty(),
          "a log entry formats to a line");
  }
};

constexpr std::array<const char*, 7> kFrames{
    "ETH_A1_ERTMS_INFO_M",    "ETH_A2_ERTMS_INFO_M",  "ETH_A1_PLC_OBITP_STS_M",
    "ETH_A2_PLC_OBITP_STS_M", "ETH_A2_PLC_APS_STS_M", "ETH_A1_PLC_APS_STS_M",
    "ETH_A1_BCU_A1_INFO_M",
};

std::string TrainModeTitle() { return cm::tsb::GetName(cm::tsb::Prefix::kFromRS, "HMI_CAB2"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dpx::logging::SetOutputs({std::make_shared<FormattingSink>()});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  mc::EthpdFilters filters = mc::SetupEthpdFilters();
  auto gauge = cm::Gauge(TrainModeTitle(), "trainmode");
  auto text = cm::String(TrainModeTitle(), "trainmodedescription");
  gauge->SetValue(-1);
  text->SetValue("-");

  std::optional<dpx::baseline::Version> version;
  std::optional<std::uint16_t> train_mode;
  while (in.remaining_bytes() > 0) {
    std::string frame;
    std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, kFrames.size());
    frame = pick < kFrames.size() ? kFrames[pick] : in.ConsumeRandomLengthString(32);
    std::size_t length = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        length = 128;
        break;
      case 1:
        length = 16;
        break;
      default:
        length = in.ConsumeIntegralInRange<std::size_t>(0, 300);
    }
    mc::Payload payload = in.ConsumeBytes<std::uint8_t>(length);
    const mc::Payload sent = payload;
    std::optional<mc::Payload> out = filters.filter->Apply(frame, "239.0.0.1:1", payload);

    if (frame == "ETH_A1_ERTMS_INFO_M" || frame == "ETH_A2_ERTMS_INFO_M") {
      Check(out.has_value() == (sent.size() == 128), "driver frames pass only at 128 bytes");
      if (out) {
        for (std::size_t i = 0; i < sent.size(); ++i) {
          Check((*out)[i] == (i >= 48 && i < 64 ? 0 : sent[i]),
                "only the driver identification is blanked");
        }
      }
    } else if (frame == "ETH_A1_PLC_OBITP_STS_M" || frame == "ETH_A2_PLC_OBITP_STS_M") {
      Check(out.has_value() == (sent.size() == 128), "status frames pass only at 128 bytes");
      if (out) {
        Check(*out == sent, "status frames pass unchanged");
        version = dpx::baseline::Version{sent[88], sent[89]};
      }
    } else if (frame == "ETH_A2_PLC_APS_STS_M") {
      Check(out.has_value() == (sent.size() == 16), "APS status frames pass only at 16 bytes");
      if (out) {
        Check(*out == sent, "APS status frames pass unchanged");
        train_mode = static_cast<std::uint16_t>(sent[12] << 8 | sent[13]);
      }
    } else {
      Check(out.has_value() && *out == sent, "frames without a filter pass unchanged");
    }

    auto held = filters.version_filter->GetBaselineVersion();
    Check(held.ok() == version.has_value() && (!held.ok() || *held == *version),
          "the held version is that of the last status frame that passed");
    if (train_mode) {
      Check(gauge->GetValue() == static_cast<double>(*train_mode),
            "the train mode gauge holds the last word");
      mc::TrainModes modes = mc::ParseTrainMode(*train_mode);
      Check(std::is_sorted(modes.begin(), modes.end()) &&
                std::adjacent_find(modes.begin(), modes.end()) == modes.end(),
            "train modes are sorted and distinct");
      Check(text->GetValue() == modes.String(), "the train mode text names the last word's modes");
    } else {
      Check(gauge->GetValue() == -1 && text->GetValue() == "-",
            "no train mode is published before an APS status frame passes");
    }
  }
  return 0;
}
