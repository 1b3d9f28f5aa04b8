/*
 * Looks up a processor by frame name and runs it on the payload, giving back the payload to pass
 * on, or nothing when the frame must be dropped. Processors take the payload by value: one blanks
 * part of it, the others return it unchanged after taking a version or a train mode from it.
 * SetupEthpdFilters builds the table, which has no lock and so must be filled before other threads
 * deliver frames.
 */
#include "internal/multicast/filter.h"

#include <fmt/format.h>

#include <algorithm>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/logging/logger.h"

namespace dpx::multicast {

const errors::Error ErrNoVersionInformation = errors::New("no version information available");

namespace {

constexpr std::size_t kDriverFrameSize = 128;
constexpr std::size_t kDriverDataBegin = 48;
// One past the last blanked byte: 48 to 63 are cleared, 16 bytes.
constexpr std::size_t kDriverDataEnd = 64;

// The status frame that carries the baseline version: 1024 bits.
constexpr std::size_t kStatusFrameSize = 1024 / 8;
constexpr std::size_t kMajorByte = 88;
constexpr std::size_t kMinorByte = 89;

constexpr std::size_t kTrainModeFrameSize = 16;
constexpr std::size_t kTrainModeByte = 96 / 8;

struct ModeBit {
  std::uint16_t mask;
  const char* name;
};
constexpr ModeBit kTrainModeMapping[] = {
    {0x8000, "OPERATED"}, {0x4000, "STANDBY"},      {0x2000, "READY"},    {0x1000, "DOZE"},
    {0x0800, "CLEAN"},    {0x0400, "ON_TRANSPORT"}, {0x0200, "WASHING"},  {0x0100, "COUPLING"},
    {0x0080, "TOWING"},   {0x0040, "SHUTDOWN"},     {0x0020, "WORKSHOP"},
};

}  // namespace

// A second processor for the same name replaces the first.
void Filter::AddFilter(const std::string& frame, std::shared_ptr<MessageProcessor> processor) {
  processors_[frame] = std::move(processor);
}

// The pointer is borrowed from the table and lasts while the entry does. The map's default lookup
// needs a std::string, hence the copy of the name.
MessageProcessor* Filter::Find(std::string_view frame) const {
  auto it = processors_.find(std::string(frame));
  return it == processors_.end() ? nullptr : it->second.get();
}

std::optional<Payload> Filter::Apply(std::string_view frame, std::string_view address,
                                     Payload payload) const {
  MessageProcessor* p = Find(frame);
  if (p == nullptr) return payload;
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debug(fmt::format("Applying filter {}", p->TypeName()),
                   {{"frame", frame}, {"address", address}});
  }
  // The payload is moved in, so after a failure there is nothing left to pass on unfiltered.
  auto result = p->Process(std::move(payload));
  if (!result.ok()) {
    logging::Error(fmt::format("{} filter failed", p->TypeName()),
                   {{"frame", frame}, {"address", address}, {"error", result.error()}});
    return std::nullopt;
  }
  return std::move(result).value();
}

errors::Result<Payload> DriverFilter::Process(Payload payload) {
  if (payload.size() != kDriverFrameSize) {
    return errors::Errorf("unexpected frame size, expected {} and got {}", kDriverFrameSize,
                          payload.size());
  }
  // The payload is this call's own copy: the caller's bytes stay as they were.
  std::fill(payload.begin() + kDriverDataBegin, payload.begin() + kDriverDataEnd, 0);
  return payload;
}

errors::Result<Payload> BaselineVersionFilter::Process(Payload payload) {
  // A frame of the wrong size is refused before its bytes are read, and the version held from an
  // earlier frame stays.
  if (payload.size() != kStatusFrameSize) {
    return errors::Errorf("unexpected frame size in bytes, expected {} and got {}",
                          kStatusFrameSize, payload.size());
  }
  auto v = std::make_shared<const baseline::Version>(
      baseline::Version{payload[kMajorByte], payload[kMinorByte]});
  std::lock_guard lock(mu_);
  version_ = std::move(v);
  return payload;
}

errors::Result<baseline::Version> BaselineVersionFilter::GetBaselineVersion() const {
  std::shared_ptr<const baseline::Version> v;
  {
    std::lock_guard lock(mu_);
    // Copying the pointer keeps this version alive after the lock is released, even if Process
    // swaps in another.
    v = version_;
  }
  if (!v) return ErrNoVersionInformation;
  return *v;
}

baseline::Version BaselineVersionFilter::GetVersion() const {
  auto v = GetBaselineVersion();
  if (!v.ok()) {
    logging::Debug(fmt::format("Error getting baseline version: {}", v.error()));
    // Callers that must tell a missing version from a real 0.0 need GetBaselineVersion.
    return {};
  }
  return *v;
}

std::string TrainModes::String() const { return fmt::format("{}", fmt::join(*this, ",")); }

// For 0x8100 the table matches OPERATED (0x8000) and COUPLING (0x0100), which sort to
// COUPLING,OPERATED. The low five bits have no name and are ignored; 0 gives an empty list.
TrainModes ParseTrainMode(std::uint16_t word) {
  TrainModes modes;
  for (const auto& bit : kTrainModeMapping) {
    if ((word & bit.mask) == bit.mask) modes.emplace_back(bit.name);
  }
  std::sort(modes.begin(), modes.end());
  return modes;
}

TrainModeMetricFilter::TrainModeMetricFilter(std::shared_ptr<chainmonitoring::StringMetric> text,
                                             std::shared_ptr<chainmonitoring::GaugeMetric> gauge)
    : text_(std::move(text)), gauge_(std::move(gauge)) {}

errors::Result<Payload> TrainModeMetricFilter::Process(Payload payload) {
  // Without both metrics the frame passes through, whatever its size.
  if (!text_ || !gauge_) return payload;
  if (payload.size() != kTrainModeFrameSize) {
    return errors::Errorf("unexpected frame size, expected {} and got {}", kTrainModeFrameSize,
                          payload.size());
  }
  // High byte first: bytes 0x81 and 0x00 make 0x8100, so the gauge shows 33024.
  auto word =
      static_cast<std::uint16_t>(payload[kTrainModeByte] << 8 | payload[kTrainModeByte + 1]);
  gauge_->SetValue(static_cast<double>(word));
  text_->SetValue(ParseTrainMode(word).String());
  return payload;
}

std::shared_ptr<TrainModeMetricFilter> NewTrainModeMetricFilter() {
  std::string title =
      chainmonitoring::tsb::GetName(chainmonitoring::tsb::Prefix::kFromRS, "HMI_CAB2");
  return std::make_shared<TrainModeMetricFilter>(
      chainmonitoring::String(title, "trainmodedescription"),
      chainmonitoring::Gauge(title, "trainmode"));
}

EthpdFilters SetupEthpdFilters() {
  EthpdFilters f{NewFilter(), std::make_shared<BaselineVersionFilter>()};
  auto driver = std::make_shared<DriverFilter>();
  f.filter->AddFilter("ETH_A1_ERTMS_INFO_M", driver);
  f.filter->AddFilter("ETH_A2_ERTMS_INFO_M", driver);
  // Both status frames write to the one version filter, so the latest to be processed decides the
  // version.
  f.filter->AddFilter("ETH_A1_PLC_OBITP_STS_M", f.version_filter);
  f.filter->AddFilter("ETH_A2_PLC_OBITP_STS_M", f.version_filter);
  f.filter->AddFilter("ETH_A2_PLC_APS_STS_M", NewTrainModeMetricFilter());
  return f;
}

}  // namespace dpx::multicast
