#include "internal/measurements/vt_sender.h"

#include "pkg/vantor/messages/builders.h"

namespace dpx::measurements {

namespace vt = vantor::messages;

namespace {

vt::Time ToVTTime(std::chrono::system_clock::time_point t) {
  return vt::Time(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

}  // namespace

VTMeasurementsSenderTask::VTMeasurementsSenderTask(
    std::shared_ptr<const multicast::Storage> ethpdStateStore,
    std::shared_ptr<const baseline::VersionSource> versionSource, Deliver deliver,
    std::string rollingStockNumber, std::string ethpdSource, const async::TimeSource& time)
    : ethpdStateStore_(std::move(ethpdStateStore)),
      versionSource_(std::move(versionSource)),
      deliver_(std::move(deliver)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      ethpdSource_(std::move(ethpdSource)),
      time_(time) {}

errors::Error VTMeasurementsSenderTask::Run(const async::StopSignal& /*stop*/) {
  if (ethpdStateStore_->IsEmpty()) return {};
  auto message = PrepareMessage();
  if (!message.ok()) {
    return errors::Annotate("failed to prepare measurements message for VT", message.error());
  }
  deliver_(std::make_shared<const vt::MeasurementsMessage>(std::move(*message)));
  // Read after the delivery returned: frames that arrived while VT was busy
  // are not lost, they are newer than this and go into the next document.
  lastSent_ = time_.SystemTime();
  ++sequenceNumber_;
  return {};
}

errors::Result<vt::MeasurementsMessage> VTMeasurementsSenderTask::PrepareMessage() const {
  auto header = vt::NewHeaderBuilder()
                    .WithMessageType(vt::TypeMeasurements)
                    .WithDesignation(rollingStockNumber_)
                    .WithCreationTime(ToVTTime(time_.SystemTime()))
                    .WithSequenceNumber(sequenceNumber_)
                    .Build();
  if (!header.ok()) return header.error();

  auto builder = vt::NewMeasurementsMessageBuilder();
  builder.WithHeader(std::move(*header));
  std::optional<vt::Device> device;
  for (auto& message : ethpdStateStore_->GetAllMessages()) {
    if (message.Received < lastSent_) continue;
    if (!device) {
      // One version for the whole document, read once.
      auto built = vt::NewDeviceBuilder()
                       .WithName(ethpdSource_)
                       .WithSoftwareConfiguration(versionSource_->GetVersion().String())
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
    if (!measurement.ok()) return measurement.error();
    builder.AddMeasurement(std::move(*measurement));
  }
  return std::move(builder).Build();
}

std::shared_ptr<VTMeasurementsSenderTask> NewVTMeasurementsSenderTask(
    std::shared_ptr<const multicast::Storage> ethpdStateStore,
    std::shared_ptr<const baseline::VersionSource> versionSource,
    std::shared_ptr<vantor::client::VTClient> vtClient, std::string rollingStockNumber,
    std::string ethpdSource, const async::TimeSource& time) {
  auto deliver =
      [vtClient = std::move(vtClient)](std::shared_ptr<const vt::MeasurementsMessage> document) {
        if (!vtClient) return;
        vantor::client::Envelope envelope;
        envelope.Path = std::string(vt::kMeasurementsPath);
        envelope.Method = "PUT";
        envelope.Message = std::move(document);
        envelope.Retry = false;
        vtClient->DoRequest(envelope);
      };
  return std::make_shared<VTMeasurementsSenderTask>(
      std::move(ethpdStateStore), std::move(versionSource), std::move(deliver),
      std::move(rollingStockNumber), std::move(ethpdSource), time);
}

errors::Result<std::shared_ptr<async::PeriodicTask>> NewVTMeasurementsSender(
    std::shared_ptr<VTMeasurementsSenderTask> task, std::chrono::nanoseconds interval,
    bool vtClientDisabled) {
  return async::NewPeriodicTask({.name = kVTMeasurementsSenderName,
                                 .task = std::move(task),
                                 .interval = interval,
                                 .disabled = vtClientDisabled});
}

}  // namespace dpx::measurements
