/*
 * Gathers the parts of VT documents through chained setters and turns them into records in Build.
 * Results nest: a built Header or Device is handed to the message builders, a Measurement to
 * MeasurementsMessageBuilder, and an OpenEvent to OpenEventsBuilder, whose result goes to
 * OpenEventsMessageBuilder. Setters may be called in any order; a repeated With replaces the
 * earlier value, while Add appends. Setters check nothing, so a gap shows up only in Build, which
 * reports the first one it meets. Build leaves its builder unchanged, except for the rvalue form
 * in MeasurementsMessageBuilder.
 */
#include "pkg/vantor/messages/builders.h"

namespace dpx::vantor::messages {

namespace {

// The clock is read during Build, not when the builder is made, so building twice without a set
// time can give two different stamps.
Time OrNow(const Time& t) { return t.IsZero() ? Time::Now() : t; }

// The inner quotes are deliberate: MissingAtLeastOne adds the outer pair, which gives: missing at
// least one "EventOpenTimestamp" or "EventClosedTimestamp".
const char kEitherTimestamp[] = "EventOpenTimestamp\" or \"EventClosedTimestamp";

}  // namespace

errors::Error MissingField(std::string_view name) {
  return errors::Errorf("missing required field \"{}\"", name);
}
errors::Error MissingStructure(std::string_view name) {
  return errors::Errorf("missing required structure \"{}\"", name);
}
errors::Error MissingAtLeastOne(std::string_view name) {
  return errors::Errorf("missing at least one \"{}\"", name);
}

// --- HeaderBuilder ---

HeaderBuilder NewHeaderBuilder() { return {}; }
HeaderBuilder& HeaderBuilder::WithDesignation(std::string designation) {
  designation_ = std::move(designation);
  return *this;
}
HeaderBuilder& HeaderBuilder::WithMessageType(MessageType type) {
  message_type_ = type;
  return *this;
}
HeaderBuilder& HeaderBuilder::WithCreationTime(Time t) {
  message_creation_ = t;
  return *this;
}
HeaderBuilder& HeaderBuilder::WithSequenceNumber(std::uint64_t n) {
  sequence_number_ = n;
  return *this;
}
// With both parts missing, the error names MessageType, as it is tested first. The sequence number
// is not checked, so an unset one goes out as 0.
errors::Result<Header> HeaderBuilder::Build() const {
  if (message_type_ == kTypeUnknown) return MissingField("MessageType");
  if (designation_.empty()) return MissingField("Designation");
  return Header{message_type_, designation_, OrNow(message_creation_), sequence_number_};
}

// --- DeviceBuilder ---

DeviceBuilder NewDeviceBuilder() { return {}; }
DeviceBuilder& DeviceBuilder::WithName(std::string name) {
  name_ = std::move(name);
  return *this;
}
// Passing an empty string still makes the optional present, which differs from never calling this
// setter.
DeviceBuilder& DeviceBuilder::WithSoftwareConfiguration(std::string configuration) {
  software_configuration_ = std::move(configuration);
  return *this;
}
errors::Result<Device> DeviceBuilder::Build() const {
  if (name_.empty()) return MissingField("Name");
  return Device{name_, software_configuration_, omit_empty_software_configuration_,
                hardware_revision_};
}

// --- MeasurementBuilder ---

MeasurementBuilder NewMeasurementBuilder() { return {}; }
MeasurementBuilder& MeasurementBuilder::WithDevice(Device device) {
  device_ = std::move(device);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::WithMeasurementTimestamp(Time t) {
  measurement_timestamp_ = t;
  return *this;
}
MeasurementBuilder& MeasurementBuilder::WithData(Bytes data) {
  data_ = std::move(data);
  return *this;
}
// The copy gives the builder its own bytes, so the caller may reuse or free the buffer after this
// call.
MeasurementBuilder& MeasurementBuilder::WithData(std::span<const std::uint8_t> data) {
  data_ = Bytes::Copy(data);
  return *this;
}
MeasurementBuilder& MeasurementBuilder::WithMeasurementSetType(std::string set_type) {
  set_type_ = std::move(set_type);
  return *this;
}
// Needs a set type and a device. Data is not checked, so a measurement with an empty payload still
// builds.
errors::Result<Measurement> MeasurementBuilder::Build() const {
  const Time timestamp = OrNow(measurement_timestamp_);
  if (set_type_.empty()) return MissingField("SetType");
  if (!device_) return MissingStructure("Device");
  return Measurement{*device_, timestamp, data_, set_type_};
}

// --- MeasurementsMessageBuilder ---

MeasurementsMessageBuilder NewMeasurementsMessageBuilder() { return {}; }
MeasurementsMessageBuilder& MeasurementsMessageBuilder::WithHeader(Header header) {
  header_ = std::move(header);
  return *this;
}
MeasurementsMessageBuilder& MeasurementsMessageBuilder::AddMeasurement(Measurement measurement) {
  measurements_.push_back(std::move(measurement));
  return *this;
}
// Copies the builder and calls Build on the temporary, which selects the rvalue overload below.
// The checks thus live in one place, and this builder keeps its parts and can be built again.
errors::Result<MeasurementsMessage> MeasurementsMessageBuilder::Build() const& {
  return MeasurementsMessageBuilder(*this).Build();
}
// The checks run before anything is moved, so a failed call leaves the builder intact. After a
// success the header and measurements have been moved out, and the builder should not be used
// again without setting them anew.
errors::Result<MeasurementsMessage> MeasurementsMessageBuilder::Build() && {
  if (!header_) return MissingStructure("Header");
  if (measurements_.empty()) return MissingAtLeastOne("DeviceMeasurement");
  MeasurementsMessage m;
  m.header = std::move(*header_);
  m.measurements = std::move(measurements_);
  return m;
}

// --- CountersMessageBuilder ---

CountersMessageBuilder NewCountersMessageBuilder() { return {}; }
CountersMessageBuilder& CountersMessageBuilder::WithHeader(Header header) {
  header_ = std::move(header);
  return *this;
}
CountersMessageBuilder& CountersMessageBuilder::WithDevice(Device device) {
  device_ = std::move(device);
  return *this;
}
CountersMessageBuilder& CountersMessageBuilder::WithCounterTimestamp(Time t) {
  counter_timestamp_ = t;
  return *this;
}
CountersMessageBuilder& CountersMessageBuilder::AddCounter(Counter counter) {
  counters_.push_back(std::move(counter));
  return *this;
}
// Any header or device that was set counts as present, even a default one, because only the
// optional is tested. The counter time is filled in here separately from the header's creation
// time, so the two can differ.
errors::Result<CountersMessage> CountersMessageBuilder::Build() const {
  if (!header_) return MissingStructure("Header");
  if (!device_) return MissingStructure("Device");
  if (counters_.empty()) return MissingAtLeastOne("Counter");
  CountersMessage m;
  m.header = *header_;
  m.payload = CountersPayload{*device_, OrNow(counter_timestamp_), counters_};
  return m;
}

// --- EventsMessageBuilder ---

EventsMessageBuilder NewEventsMessageBuilder() { return {}; }
EventsMessageBuilder& EventsMessageBuilder::WithHeader(Header header) {
  header_ = std::move(header);
  return *this;
}
EventsMessageBuilder& EventsMessageBuilder::WithDevice(Device device) {
  device_ = std::move(device);
  return *this;
}
EventsMessageBuilder& EventsMessageBuilder::WithCategory(std::string category) {
  category_ = std::move(category);
  return *this;
}
EventsMessageBuilder& EventsMessageBuilder::WithEventCode(std::string code) {
  event_code_ = std::move(code);
  return *this;
}
EventsMessageBuilder& EventsMessageBuilder::WithEventOpenTimestamp(Time t) {
  event_open_timestamp_ = t;
  return *this;
}
EventsMessageBuilder& EventsMessageBuilder::WithEventClosedTimestamp(Time t) {
  event_closed_timestamp_ = t;
  return *this;
}
EventsMessageBuilder& EventsMessageBuilder::WithGPSPosition(GPSPosition position) {
  gps_position_ = std::move(position);
  return *this;
}
EventsMessageBuilder& EventsMessageBuilder::WithContext(Context context) {
  context_ = std::move(context);
  return *this;
}
// Header and device are plain values here, not optionals, so "missing" means equal to a
// default-constructed one; passing Header{} explicitly is reported just like never setting it.
errors::Result<EventsMessage> EventsMessageBuilder::Build() const {
  if (header_ == Header{}) return MissingStructure("Header");
  if (device_ == Device{}) return MissingStructure("Device");
  if (category_.empty()) return MissingField("Category");
  if (event_code_.empty()) return MissingField("EventCode");
  // One of the two times is enough. Presence is what counts: a zero time that was set passes and
  // is kept as it is, since OrNow is not applied to event times.
  if (!event_open_timestamp_ && !event_closed_timestamp_)
    return MissingAtLeastOne(kEitherTimestamp);
  EventsMessage m;
  m.header = header_;
  // The values are matched by position. The open and closed times have the same type and stand
  // side by side, so swapping them would still compile.
  m.payload = EventsPayload{
      device_,       category_, event_open_timestamp_, event_closed_timestamp_, event_code_,
      gps_position_, context_};
  return m;
}

// --- OpenEventBuilder ---

OpenEventBuilder NewOpenEventBuilder() { return {}; }
OpenEventBuilder& OpenEventBuilder::WithEventCode(std::string code) {
  event_code_ = std::move(code);
  return *this;
}
OpenEventBuilder& OpenEventBuilder::WithCategory(std::string category) {
  category_ = std::move(category);
  return *this;
}
OpenEventBuilder& OpenEventBuilder::WithEventOpenTimestamp(Time t) {
  event_open_timestamp_ = t;
  return *this;
}
OpenEventBuilder& OpenEventBuilder::WithEventClosedTimestamp(Time t) {
  event_closed_timestamp_ = t;
  return *this;
}
// Category is not checked here, unlike in EventsMessageBuilder; left unset, it stays absent in the
// record. As there, either timestamp alone is enough.
errors::Result<OpenEvent> OpenEventBuilder::Build() const {
  if (event_code_.empty()) return MissingStructure("EventCode");
  if (!event_open_timestamp_ && !event_closed_timestamp_)
    return MissingAtLeastOne(kEitherTimestamp);
  return OpenEvent{event_code_, category_, omit_empty_category_, event_open_timestamp_,
                   event_closed_timestamp_};
}

// --- OpenEventsBuilder ---

OpenEventsBuilder NewOpenEventsBuilder() { return {}; }
OpenEventsBuilder& OpenEventsBuilder::WithDeviceName(std::string name) {
  device_name_ = std::move(name);
  return *this;
}
OpenEventsBuilder& OpenEventsBuilder::WithEventTimestamp(Time t) {
  event_timestamp_ = t;
  return *this;
}
OpenEventsBuilder& OpenEventsBuilder::AddOpenEvent(OpenEvent event) {
  open_events_.push_back(std::move(event));
  return *this;
}
// Only the name is required. An empty event list is accepted, so a device with no open events can
// still be built.
errors::Result<DeviceOpenEvent> OpenEventsBuilder::Build() const {
  if (device_name_.empty()) return MissingStructure("Name");
  return DeviceOpenEvent{device_name_, "", OrNow(event_timestamp_), open_events_};
}

// --- OpenEventsMessageBuilder ---

OpenEventsMessageBuilder NewOpenEventsMessageBuilder() { return {}; }
OpenEventsMessageBuilder& OpenEventsMessageBuilder::WithHeader(Header header) {
  header_ = std::move(header);
  return *this;
}
OpenEventsMessageBuilder& OpenEventsMessageBuilder::AddOpenEvents(DeviceOpenEvent device) {
  devices_.push_back(std::move(device));
  return *this;
}
errors::Result<OpenEventsMessage> OpenEventsMessageBuilder::Build() const {
  if (header_ == Header{}) return MissingStructure("Header");
  // This check also guards front() below, which is undefined on an empty vector.
  if (devices_.empty()) return MissingStructure("Devices");
  OpenEventsMessage m;
  m.header = header_;
  // With devices A and B added in that order, the document carries A, and B is dropped without an
  // error.
  m.device = devices_.front();
  return m;
}

}  // namespace dpx::vantor::messages
