// The VT measurements sender: every cycle it puts each frame that the store
// received since the previous send, as raw bytes, into one measurements
// document and hands it to the VT client.
//
// The task runs under the periodic-task runner ("vt-measurements-sender"),
// one cycle at a time, so its send state needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/baseline/version.h"
#include "internal/multicast/handler.h"
#include "pkg/async/periodic_task.h"
#include "pkg/async/time_source.h"
#include "pkg/errors/result.h"
#include "pkg/vantor/client/client.h"
#include "pkg/vantor/messages/messages.h"

namespace dpx::measurements {

inline constexpr char kVTMeasurementsSenderName[] = "vt-measurements-sender";

class VTMeasurementsSenderTask final : public async::Task {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // Hands one finished document to VT; returns when VT is done with it. The
  // outcome is not reported back (the VT client logs failures itself).
  using Deliver = std::function<void(std::shared_ptr<const vantor::messages::MeasurementsMessage>)>;

  // Documents are stamped, and the last send read, on `time`'s wall clock.
  VTMeasurementsSenderTask(std::shared_ptr<const multicast::Storage> ethpd_state_store,
                           std::shared_ptr<const baseline::VersionSource> version_source,
                           Deliver deliver, std::string rolling_stock_number,
                           std::string ethpd_source,
                           const async::TimeSource& time = async::RealTimeSource());

  // One cycle: nothing when the store is empty; otherwise one document with
  // every frame received at or after the last send, or the error
  // "failed to prepare measurements message for VT: <cause>" (for example
  // when no frame is new) and nothing sent.
  errors::Error Run(const async::StopSignal& stop) override;
  void Stop() override {}

  std::uint64_t SequenceNumber() const { return sequence_number_; }
  TimePoint LastSent() const { return last_sent_; }

 private:
  errors::Result<vantor::messages::MeasurementsMessage> PrepareMessage() const;

  std::shared_ptr<const multicast::Storage> ethpd_state_store_;
  std::shared_ptr<const baseline::VersionSource> version_source_;
  Deliver deliver_;
  std::string rolling_stock_number_;
  std::string ethpd_source_;
  const async::TimeSource& time_;
  // The zero time point: the first document takes every stored frame.
  TimePoint last_sent_{};
  std::uint64_t sequence_number_ = 1;
};

// The task as the service runs it: each document goes to `vtClient` as a PUT
// on "/v2/trainsystemsmonitoringdatameasurements". With the VT client
// disabled `vtClient` is null and documents are dropped (the periodic task is
// disabled then and never runs the task anyway).
std::shared_ptr<VTMeasurementsSenderTask> NewVTMeasurementsSenderTask(
    std::shared_ptr<const multicast::Storage> ethpd_state_store,
    std::shared_ptr<const baseline::VersionSource> version_source,
    std::shared_ptr<vantor::client::VTClient> vt_client, std::string rolling_stock_number,
    std::string ethpd_source, const async::TimeSource& time = async::RealTimeSource());

// The periodic task "vt-measurements-sender": runs `task` every `interval`
// (measurements.ethpd_interval), first one interval after start, no start
// gate, at most 60 repeats of an equal error suppressed; disabled (never run)
// when the VT client is disabled.
errors::Result<std::shared_ptr<async::PeriodicTask>> NewVTMeasurementsSender(
    std::shared_ptr<VTMeasurementsSenderTask> task, std::chrono::nanoseconds interval,
    bool vt_client_disabled);

}  // namespace dpx::measurements
