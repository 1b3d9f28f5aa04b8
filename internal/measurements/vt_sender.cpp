/*
 * Collects stored frames into one VT document per cycle and hands it over. `Run` has
 * `PrepareMessage` select the frames and build the document, then calls the delivery function, and
 * only after that moves the last send time and the sequence number. An error while building leaves
 * both as they were. The two functions at the end wire the task to a VT client and to the periodic
 * runner.
 */
#include "internal/measurements/vt_sender.h"

#include "pkg/vantor/messages/builders.h"

namespace dpx::measurements {

namespace vt = vantor::messages;

namespace {

// The tick length of `system_clock` depends on the standard library, so the cast fixes it to
// nanoseconds.
vt::Time ToVTTime(std::chrono::system_clock::time_point t) {
  return vt::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

}  // namespace

// `time` is kept as a reference, so the time source must outlive the task.
VTMeasurementsSenderTask::VTMeasurementsSenderTask(
    std::shared_ptr<const multicast::Storage> ethpd_state_store,
    std::shared_ptr<const baseline::VersionSource> version_source, Deliver deliver,
    std::string rolling_stock_number, std::string ethpd_source, const async::TimeSource& time)
    : ethpd_state_store_(std::move(ethpd_state_store)),
      version_source_(std::move(version_source)),
      deliver_(std::move(deliver)),
      rolling_stock_number_(std::move(rolling_stock_number)),
      ethpd_source_(std::move(ethpd_source)),
      time_(time) {}

// The check for an empty store comes first because a document without measurements is an error;
// without it, each cycle before the first frame would report one. The stop signal isn't looked at,
// so a cycle that has begun runs to its end.
errors::Error VTMeasurementsSenderTask::Run(const async::StopSignal& /*stop*/) {
  if (ethpd_state_store_->IsEmpty()) return {};
  auto message = PrepareMessage();
  if (!message.ok()) {
    return errors::Annotate("failed to prepare measurements message for VT", message.error());
  }
  deliver_(std::make_shared<const vt::MeasurementsMessage>(std::move(*message)));
  // Read after the delivery returned: frames that arrived while VT was busy
  // are not lost, they are newer than this and go into the next document.
  last_sent_ = time_.SystemTime();
  // Counts documents handed over, whatever became of them. A failed preparation returns earlier
  // and uses up no number.
  ++sequence_number_;
  return {};
}

errors::Result<vt::MeasurementsMessage> VTMeasurementsSenderTask::PrepareMessage() const {
  auto header = vt::NewHeaderBuilder()
                    .WithMessageType(vt::kTypeMeasurements)
                    .WithDesignation(rolling_stock_number_)
                    .WithCreationTime(ToVTTime(time_.SystemTime()))
                    .WithSequenceNumber(sequence_number_)
                    .Build();
  if (!header.ok()) return header.error();

  auto builder = vt::NewMeasurementsMessageBuilder();
  builder.WithHeader(std::move(*header));
  std::optional<vt::Device> device;
  for (auto& message : ethpd_state_store_->GetAllMessages()) {
    // A frame stamped exactly at the last send still goes in; only strictly older ones are
    // skipped.
    if (message.Received < last_sent_) continue;
    // Built at the first frame that qualifies, so a cycle without new frames doesn't read the
    // version.
    if (!device) {
      // One version for the whole document, read once.
      auto built = vt::NewDeviceBuilder()
                       .WithName(ethpd_source_)
                       .WithSoftwareConfiguration(version_source_->GetVersion().String())
                       .Build();
      if (!built.ok()) return built.error();
      device = std::move(*built);
    }
    auto measurement = vt::NewMeasurementBuilder()
                           .WithDevice(*device)
                           .WithMeasurementTimestamp(ToVTTime(message.Received))
                           .WithData(vt::Bytes::Shared(message.Message.Shared()))
                           .WithMeasurementSetType(std::move(message.Source))
                           .Build();
    // One frame that can't be built, for example with an empty source, rejects the whole document.
    if (!measurement.ok()) return measurement.error();
    builder.AddMeasurement(std::move(*measurement));
  }
  // Fails when no frame was added, which is how a cycle without new frames becomes an error of
  // `Run`.
  return std::move(builder).Build();
}

std::shared_ptr<VTMeasurementsSenderTask> NewVTMeasurementsSenderTask(
    std::shared_ptr<const multicast::Storage> ethpd_state_store,
    std::shared_ptr<const baseline::VersionSource> version_source,
    std::shared_ptr<vantor::client::VTClient> vt_client, std::string rolling_stock_number,
    std::string ethpd_source, const async::TimeSource& time) {
  // The function owns the client pointer and so keeps the client alive as long as the task. Since
  // it returns nothing, `Run` counts a document as sent even when the client is null and it was
  // dropped.
  auto deliver =
      [vt_client = std::move(vt_client)](std::shared_ptr<const vt::MeasurementsMessage> document) {
        if (!vt_client) return;
        vantor::client::Envelope envelope;
        envelope.Path = std::string(vt::kMeasurementsPath);
        envelope.Method = "PUT";
        envelope.Message = std::move(document);
        envelope.Retry = false;
        vt_client->DoRequest(envelope);
      };
  return std::make_shared<VTMeasurementsSenderTask>(
      std::move(ethpd_state_store), std::move(version_source), std::move(deliver),
      std::move(rolling_stock_number), std::move(ethpd_source), time);
}

// The disabled flag is passed on to the runner, so the caller gets a task to start in either case.
errors::Result<std::shared_ptr<async::PeriodicTask>> NewVTMeasurementsSender(
    std::shared_ptr<VTMeasurementsSenderTask> task, std::chrono::nanoseconds interval,
    bool vt_client_disabled) {
  return async::NewPeriodicTask({.name = kVTMeasurementsSenderName,
                                 .task = std::move(task),
                                 .interval = interval,
                                 .disabled = vt_client_disabled});
}

}  // namespace dpx::measurements
