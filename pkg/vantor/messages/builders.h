// Builders for the VT documents: New... makes an empty builder, With.../Add...
// set parts and return the builder, Build checks the required parts and gives
// the record or one of the errors
//   missing required field "<name>"
//   missing required structure "<name>"
//   missing at least one "<name>"
// A zero time where a time stamp is required is replaced by the current time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pkg/errors/result.h"
#include "pkg/vantor/messages/messages.h"

namespace dpx::vantor::messages {

errors::Error MissingField(std::string_view name);
errors::Error MissingStructure(std::string_view name);
errors::Error MissingAtLeastOne(std::string_view name);

class HeaderBuilder {
 public:
  HeaderBuilder& WithDesignation(std::string designation);
  HeaderBuilder& WithMessageType(MessageType type);
  HeaderBuilder& WithCreationTime(Time t);
  HeaderBuilder& WithSequenceNumber(std::uint64_t n);
  errors::Result<Header> Build() const;

 private:
  std::string designation_;
  MessageType message_type_ = kTypeUnknown;
  Time message_creation_;
  std::uint64_t sequence_number_ = 0;
};
HeaderBuilder NewHeaderBuilder();

class DeviceBuilder {
 public:
  DeviceBuilder& WithName(std::string name);
  DeviceBuilder& WithSoftwareConfiguration(std::string configuration);
  errors::Result<Device> Build() const;

 private:
  std::string name_;
  std::optional<std::string> software_configuration_;
  bool omit_empty_software_configuration_ = false;
  std::optional<std::string> hardware_revision_;
};
DeviceBuilder NewDeviceBuilder();

class MeasurementBuilder {
 public:
  MeasurementBuilder& WithDevice(Device device);
  MeasurementBuilder& WithMeasurementTimestamp(Time t);
  // The payload is shared with its owner, not copied.
  MeasurementBuilder& WithData(Bytes data);
  MeasurementBuilder& WithData(std::span<const std::uint8_t> data);  // copies
  MeasurementBuilder& WithMeasurementSetType(std::string set_type);
  errors::Result<Measurement> Build() const;

 private:
  std::optional<Device> device_;
  Time measurement_timestamp_;
  Bytes data_;
  std::string set_type_;
};
MeasurementBuilder NewMeasurementBuilder();

class MeasurementsMessageBuilder {
 public:
  MeasurementsMessageBuilder& WithHeader(Header header);
  MeasurementsMessageBuilder& AddMeasurement(Measurement measurement);
  // On an rvalue builder Build moves the measurements instead of copying them.
  errors::Result<MeasurementsMessage> Build() const&;
  errors::Result<MeasurementsMessage> Build() &&;

 private:
  std::optional<Header> header_;
  std::vector<Measurement> measurements_;
};
MeasurementsMessageBuilder NewMeasurementsMessageBuilder();

class CountersMessageBuilder {
 public:
  CountersMessageBuilder& WithHeader(Header header);
  CountersMessageBuilder& WithDevice(Device device);
  CountersMessageBuilder& WithCounterTimestamp(Time t);
  CountersMessageBuilder& AddCounter(Counter counter);
  errors::Result<CountersMessage> Build() const;

 private:
  std::optional<Header> header_;
  std::optional<Device> device_;
  Time counter_timestamp_;
  std::vector<Counter> counters_;
};
CountersMessageBuilder NewCountersMessageBuilder();

class EventsMessageBuilder {
 public:
  EventsMessageBuilder& WithHeader(Header header);
  EventsMessageBuilder& WithDevice(Device device);
  EventsMessageBuilder& WithCategory(std::string category);
  EventsMessageBuilder& WithEventCode(std::string code);
  EventsMessageBuilder& WithEventOpenTimestamp(Time t);
  EventsMessageBuilder& WithEventClosedTimestamp(Time t);
  EventsMessageBuilder& WithGPSPosition(GPSPosition position);
  EventsMessageBuilder& WithContext(Context context);
  errors::Result<EventsMessage> Build() const;

 private:
  Header header_;
  Device device_;
  std::string category_;
  std::optional<Time> event_open_timestamp_;
  std::optional<Time> event_closed_timestamp_;
  std::string event_code_;
  std::optional<GPSPosition> gps_position_;
  std::optional<Context> context_;
};
EventsMessageBuilder NewEventsMessageBuilder();

class OpenEventBuilder {
 public:
  OpenEventBuilder& WithEventCode(std::string code);
  OpenEventBuilder& WithCategory(std::string category);
  OpenEventBuilder& WithEventOpenTimestamp(Time t);
  OpenEventBuilder& WithEventClosedTimestamp(Time t);
  errors::Result<OpenEvent> Build() const;

 private:
  std::string event_code_;
  std::optional<std::string> category_;
  bool omit_empty_category_ = false;
  std::optional<Time> event_open_timestamp_;
  std::optional<Time> event_closed_timestamp_;
};
OpenEventBuilder NewOpenEventBuilder();

// The device part of an open-events document.
class OpenEventsBuilder {
 public:
  OpenEventsBuilder& WithDeviceName(std::string name);
  OpenEventsBuilder& WithEventTimestamp(Time t);
  OpenEventsBuilder& AddOpenEvent(OpenEvent event);
  errors::Result<DeviceOpenEvent> Build() const;

 private:
  std::string device_name_;
  Time event_timestamp_;
  std::vector<OpenEvent> open_events_;
};
OpenEventsBuilder NewOpenEventsBuilder();

class OpenEventsMessageBuilder {
 public:
  OpenEventsMessageBuilder& WithHeader(Header header);
  // Only the first device added goes into the document.
  OpenEventsMessageBuilder& AddOpenEvents(DeviceOpenEvent device);
  errors::Result<OpenEventsMessage> Build() const;

 private:
  Header header_;
  std::vector<DeviceOpenEvent> devices_;
};
OpenEventsMessageBuilder NewOpenEventsMessageBuilder();

}  // namespace dpx::vantor::messages
