// The frame filters between reception and the store: a processor per frame
// name blanks driver data, takes the baseline version from the status frames
// and publishes the train mode. The pipeline (pipeline.h) runs them on the
// thread that delivers the frame.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/baseline/version.h"
#include "pkg/errors/result.h"

namespace dpx::chainmonitoring {
class GaugeMetric;
class StringMetric;
}  // namespace dpx::chainmonitoring

namespace dpx::multicast {

using Payload = std::vector<std::uint8_t>;

class MessageProcessor {
 public:
  virtual ~MessageProcessor() = default;
  // The payload to pass on, or why the frame must be dropped.
  virtual errors::Result<Payload> Process(Payload payload) = 0;
  // The name printed in the stage's log lines.
  virtual std::string_view TypeName() const = 0;
};

// Frame name → processor; frames of other names pass unchanged.
class Filter {
 public:
  void AddFilter(const std::string& frame, std::shared_ptr<MessageProcessor> processor);
  // The processor for the frame, or nullptr.
  MessageProcessor* Find(std::string_view frame) const;

  // Runs the frame's processor, if any, on the payload. A processor that
  // fails is logged ("%T filter failed", with the frame, its address and the
  // error) and the frame is to be dropped: no payload is returned.
  std::optional<Payload> Apply(std::string_view frame, std::string_view address,
                               Payload payload) const;

 private:
  std::unordered_map<std::string, std::shared_ptr<MessageProcessor>> processors_;
};

inline std::shared_ptr<Filter> NewFilter() { return std::make_shared<Filter>(); }

// Zeroes bytes 48 to 63 (the driver identification) of a 128-byte ERTMS
// information frame.
class DriverFilter final : public MessageProcessor {
 public:
  errors::Result<Payload> Process(Payload payload) override;
  std::string_view TypeName() const override { return "multicast.DriverFilter"; }
};

// Holds the baseline version of the latest status frame (bytes 88 and 89 of
// a 128-byte payload). Written by the filter stage and the detector, read by
// any task: the version is swapped as one value, so readers never see the
// major of one frame with the minor of another.
class BaselineVersionFilter final : public MessageProcessor, public baseline::VersionSource {
 public:
  errors::Result<Payload> Process(Payload payload) override;
  std::string_view TypeName() const override { return "multicast.BaselineVersionFilter"; }

  // The held version, or "no version information available".
  errors::Result<baseline::Version> GetBaselineVersion() const;
  // The held version, 0.0 (with a debug line) while there is none.
  baseline::Version GetVersion() const override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const baseline::Version> version_;  // replaced whole, under mu_
};

// "no version information available".
extern const errors::Error ErrNoVersionInformation;

using TrainMode = std::string;
struct TrainModes : std::vector<TrainMode> {
  using std::vector<TrainMode>::vector;
  // The names joined by ",", "" for none.
  std::string String() const;
};

// The modes whose bits are all set in the 16-bit train-mode word, sorted by
// name (byte order).
TrainModes ParseTrainMode(std::uint16_t word);

// Publishes the train mode (bytes 12 and 13 of the 16-byte APS status frame)
// as the gauge FromRS_HMI_CAB2/trainmode and the text
// FromRS_HMI_CAB2/trainmodedescription.
class TrainModeMetricFilter final : public MessageProcessor {
 public:
  TrainModeMetricFilter(std::shared_ptr<chainmonitoring::StringMetric> text,
                        std::shared_ptr<chainmonitoring::GaugeMetric> gauge);
  errors::Result<Payload> Process(Payload payload) override;
  std::string_view TypeName() const override { return "multicast.TrainModeMetricFilter"; }

 private:
  std::shared_ptr<chainmonitoring::StringMetric> text_;
  std::shared_ptr<chainmonitoring::GaugeMetric> gauge_;
};

// Gets (or creates) the two metrics from the process-wide chain monitoring.
std::shared_ptr<TrainModeMetricFilter> NewTrainModeMetricFilter();

struct EthpdFilters {
  std::shared_ptr<Filter> filter;
  std::shared_ptr<BaselineVersionFilter> version_filter;
};

// The filter table of the service: driver data blanked in
// ETH_A1/A2_ERTMS_INFO_M, the version taken from ETH_A1/A2_PLC_OBITP_STS_M
// (one shared filter, also the service's version source), the train mode
// published from ETH_A2_PLC_APS_STS_M.
EthpdFilters SetupEthpdFilters();

}  // namespace dpx::multicast
