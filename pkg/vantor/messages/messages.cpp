/*
 * Writes the message structs as JSON and maps message types to their names and paths. Each
 * MarshalJSON starts a new string, writes the header and then the payload, handing the same string
 * down to the AppendJSON methods of the nested structs. Members appear in the order of the calls,
 * so moving a call changes the bytes sent. Marshalling fails only on a float in a counter or a
 * position, and the error is passed up at once.
 */
#include "pkg/vantor/messages/messages.h"

#include "pkg/vantor/messages/json.h"

namespace dpx::vantor::messages {

namespace {

// Indexed by the numeric value of MessageType, so the order must follow the enum. The empty first
// entry stands for kTypeUnknown.
constexpr std::string_view kTypeNames[] = {
    "",
    "TrainSystemsMonitoringDataMeasurements",
    "TrainSystemsMonitoringDataPerformanceCounters",
    "TrainSystemsMonitoringDataConditionMonitoringEvents",
    "TrainSystemsMonitoringDataOpenEvents",
};

// Appends `,"key":` (without the comma for the first member).
void Key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  // The key is copied without escaping, so it must be a name that needs none.
  out.append(key);
  out.append("\":");
}

}  // namespace

std::string_view String(MessageType type) {
  // The enum's 8-bit type can hold values up to 255, far beyond the table, hence the bounds check.
  return type < std::size(kTypeNames) ? kTypeNames[type] : std::string_view();
}

// An unknown type gives an empty JSON string instead of an error. UnmarshalMessageType refuses
// that string, so only the named types survive a round trip.
std::string MarshalMessageType(MessageType type) {
  std::string out;
  json::AppendString(out, String(type));
  return out;
}

errors::Result<MessageType> UnmarshalMessageType(std::string_view raw) {
  // Starts behind the empty name; otherwise a token of just two quotes would be read as
  // kTypeUnknown.
  for (std::size_t t = kTypeMeasurements; t < std::size(kTypeNames); ++t) {
    const std::string_view name = kTypeNames[t];
    // The length is compared first, so front and back are never called on an empty token.
    if (raw.size() == name.size() + 2 && raw.front() == '"' && raw.back() == '"' &&
        raw.substr(1, name.size()) == name) {
      return static_cast<MessageType>(t);
    }
  }
  return errors::Errorf("unknonwn message type: '{}'", raw);
}

std::string_view PathFor(MessageType type) {
  switch (type) {
    case kTypeMeasurements:
      return kMeasurementsPath;
    case kTypeCounters:
      return kCountersPath;
    case kTypeEvents:
      return kEventsPath;
    case kTypeOpenEvents:
      return kOpenEventsPath;
    default:
      return {};
  }
}

Bytes Bytes::Copy(std::span<const std::uint8_t> bytes) {
  return Shared(std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
}

Bytes Bytes::Shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  // A null pointer gives an empty view without an owner instead of being dereferenced.
  if (!bytes) return {};
  Bytes b;
  // The view must be set before the pointer is moved away in the next step. The vector itself
  // stays where it is, so the view remains valid, and each copy of the result holds its own
  // reference.
  b.view = std::span<const std::uint8_t>(*bytes);
  b.owner = std::move(bytes);
  return b;
}

void Header::AppendJSON(std::string& out) const {
  out.push_back('{');
  Key(out, "messageType", true);
  json::AppendString(out, String(messageType));
  Key(out, "rollingStockNumber");
  json::AppendString(out, rollingStockNumber);
  Key(out, "messageCreation");
  messageCreation.AppendJSON(out);
  Key(out, "sequenceNumber");
  json::AppendUint(out, sequenceNumber);
  out.push_back('}');
}

void Device::AppendJSON(std::string& out) const {
  out.push_back('{');
  Key(out, "deviceName", true);
  json::AppendString(out, name);
  // The flag matters only when there is no value. A configuration that is present but empty is
  // written either way.
  if (softwareConfiguration || !omitEmptySoftwareConfiguration) {
    Key(out, "softwareConfiguration");
    json::AppendString(out, softwareConfiguration.value_or(""));
  }
  // No flag here: an absent revision is always left out, while an empty one that is present is
  // written.
  if (hardwareRevision) {
    Key(out, "hardwareRevision");
    json::AppendString(out, *hardwareRevision);
  }
  out.push_back('}');
}

void Measurement::AppendJSON(std::string& out) const {
  out.push_back('{');
  Key(out, "device", true);
  device.AppendJSON(out);
  Key(out, "measurementDatetime");
  measurementDatetime.AppendJSON(out);
  Key(out, "data");
  // An empty payload is written as an empty string, not left out.
  json::AppendBase64String(out, data.view);
  Key(out, "measurementSetType");
  json::AppendString(out, measurementSetType);
  out.push_back('}');
}

errors::Error Counter::AppendJSON(std::string& out) const {
  out.push_back('{');
  Key(out, "counterName", true);
  json::AppendString(out, counterName);
  Key(out, "counterValue");
  // On failure the object stays half written in the output, so the caller has to discard the
  // string.
  if (auto err = json::AppendFloat32(out, counterValue)) return err;
  out.push_back('}');
  return {};
}

errors::Error GPSPosition::AppendJSON(std::string& out) const {
  out.push_back('{');
  Key(out, "datetimeUTC", true);
  datetimeUTC.AppendJSON(out);
  Key(out, "longitude");
  if (auto err = json::AppendFloat32(out, longitude)) return err;
  Key(out, "latitude");
  if (auto err = json::AppendFloat32(out, latitude)) return err;
  // Tests for presence, not for zero: an hdop of 0 is written.
  if (hdop) {
    Key(out, "hdop");
    if (auto err = json::AppendFloat32(out, *hdop)) return err;
  }
  out.push_back('}');
  return {};
}

void Context::AppendJSON(std::string& out) const {
  out.push_back('{');
  Key(out, "enumeration", true);
  json::AppendString(out, enumeration);
  Key(out, "measurements");
  // This is one string, not a list, and goes out quoted and escaped as a whole.
  json::AppendString(out, measurements);
  out.push_back('}');
}

void OpenEvent::AppendJSON(std::string& out) const {
  out.push_back('{');
  Key(out, "eventCode", true);
  json::AppendString(out, eventCode);
  if (category || !omitEmptyCategory) {
    Key(out, "category");
    json::AppendString(out, category.value_or(""));
  }
  // Each timestamp is written on its own, and this method accepts an event with neither. Requiring
  // at least one is left to the builder.
  if (eventOpenTimestamp) {
    Key(out, "datetimeStart");
    eventOpenTimestamp->AppendJSON(out);
  }
  if (eventClosedTimestamp) {
    Key(out, "datetimeEnd");
    eventClosedTimestamp->AppendJSON(out);
  }
  out.push_back('}');
}

void DeviceOpenEvent::AppendJSON(std::string& out) const {
  out.push_back('{');
  Key(out, "deviceName", true);
  json::AppendString(out, deviceName);
  Key(out, "softwareConfiguration");
  json::AppendString(out, softwareConfiguration);
  Key(out, "measurementTime");
  measurementTime.AppendJSON(out);
  Key(out, "activeEvents");
  out.push_back('[');
  for (std::size_t i = 0; i < activeEvents.size(); ++i) {
    // The comma goes before each entry but the first, so none is left trailing.
    if (i > 0) out.push_back(',');
    activeEvents[i].AppendJSON(out);
  }
  out.append("]}");
}

errors::Result<std::string> MeasurementsMessage::MarshalJSON() const {
  std::string out;
  // Base64 grows a frame by a third; the rest of an entry is about 200 bytes.
  std::size_t estimate = 256;
  // Only a hint for the reservation: a low guess costs a reallocation, not data. A frame of 3000
  // bytes adds 256 + 4000.
  for (const auto& m : measurements) estimate += 256 + m.data.view.size() * 4 / 3;
  out.reserve(estimate);
  out.push_back('{');
  Key(out, "header", true);
  header.AppendJSON(out);
  Key(out, "trainSystemsMonitoringDataMeasurements");
  // The payload is the array itself, unlike in the other three documents, which wrap theirs in an
  // object.
  out.push_back('[');
  for (std::size_t i = 0; i < measurements.size(); ++i) {
    if (i > 0) out.push_back(',');
    measurements[i].AppendJSON(out);
  }
  out.append("]}");
  return out;
}

errors::Result<std::string> CountersMessage::MarshalJSON() const {
  std::string out;
  out.push_back('{');
  Key(out, "header", true);
  header.AppendJSON(out);
  Key(out, "trainSystemsMonitoringDataPerformanceCounters");
  out.push_back('{');
  Key(out, "device", true);
  payload.device.AppendJSON(out);
  Key(out, "measurementTime");
  payload.measurementTime.AppendJSON(out);
  Key(out, "counters");
  out.push_back('[');
  for (std::size_t i = 0; i < payload.counters.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Returning here drops the unfinished string, so the caller gets either a complete document or
    // an error.
    if (auto err = payload.counters[i].AppendJSON(out)) return err;
  }
  // Closes the list of counters, the payload object and the document.
  out.append("]}}");
  return out;
}

errors::Result<std::string> EventsMessage::MarshalJSON() const {
  std::string out;
  out.push_back('{');
  Key(out, "header", true);
  header.AppendJSON(out);
  Key(out, "trainSystemsMonitoringDataConditionMonitoringEvents");
  out.push_back('{');
  Key(out, "device", true);
  payload.device.AppendJSON(out);
  // A plain string cannot tell absent from empty, so an empty category is left out. An OpenEvent
  // differs: by default it writes an empty one.
  if (!payload.category.empty()) {
    Key(out, "category");
    json::AppendString(out, payload.category);
  }
  if (payload.datetimeStart) {
    Key(out, "datetimeStart");
    payload.datetimeStart->AppendJSON(out);
  }
  if (payload.datetimeEnd) {
    Key(out, "datetimeEnd");
    payload.datetimeEnd->AppendJSON(out);
  }
  // Written unconditionally, even when empty, and placed between the timestamps and the position.
  Key(out, "eventCode");
  json::AppendString(out, payload.eventCode);
  if (payload.gpsPosition) {
    Key(out, "gpsPosition");
    if (auto err = payload.gpsPosition->AppendJSON(out)) return err;
  }
  if (payload.context) {
    Key(out, "context");
    payload.context->AppendJSON(out);
  }
  out.append("}}");
  return out;
}

errors::Result<std::string> OpenEventsMessage::MarshalJSON() const {
  std::string out;
  out.push_back('{');
  Key(out, "header", true);
  header.AppendJSON(out);
  Key(out, "trainSystemsMonitoringDataOpenEvents");
  out.push_back('{');
  // The device object sits under its own key inside the payload and carries the active events with
  // it. Nothing in it can fail, as it holds no floats.
  Key(out, "device", true);
  device.AppendJSON(out);
  out.append("}}");
  return out;
}

}  // namespace dpx::vantor::messages
