// The four JSON documents the service sends to VT, the on-board message sink.
//
// Every document is {"header":{...},"<payloadKey>":...}; members are written
// in the order the structs declare them, and optional members are left out
// when they hold nothing. The documents are assembled by the builders in
// builders.h, which check the required parts; MarshalJSON writes the exact
// bytes VT expects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/result.h"
#include "pkg/vantor/pseudotime/pseudotime.h"

namespace dpx::vantor::messages {

using Time = pseudotime::PseudoIso8601Time;

// The kind of a document, an unsigned 8-bit code.
enum MessageType : std::uint8_t {
  kTypeUnknown = 0,
  kTypeMeasurements = 1,
  kTypeCounters = 2,
  kTypeEvents = 3,
  kTypeOpenEvents = 4,
};

// The type name ("TrainSystemsMonitoringDataMeasurements", ...); "" for
// TypeUnknown and any value outside the table.
std::string_view String(MessageType type);
// The JSON string of the type name, quotes included.
std::string MarshalMessageType(MessageType type);
// Reads a raw JSON token: it must be one of the four quoted type names, byte
// for byte (no white space, no escapes). Anything else fails with
// "unknonwn message type: '<token>'".
errors::Result<MessageType> UnmarshalMessageType(std::string_view raw);

// Where each kind of document is PUT on VT.
inline constexpr std::string_view kMeasurementsPath = "/v2/trainsystemsmonitoringdatameasurements";
inline constexpr std::string_view kCountersPath =
    "/v2/trainsystemsmonitoringdataperformancecounters";
inline constexpr std::string_view kEventsPath =
    "/v2/trainsystemsmonitoringdataconditionmonitoringevents";
inline constexpr std::string_view kOpenEventsPath = "/v1/trainsystemsmonitoringdataopenevents";
// The path for a type; "" for TypeUnknown.
std::string_view PathFor(MessageType type);

struct Header {
  MessageType messageType = kTypeUnknown;
  std::string rollingStockNumber;  // the designation
  Time messageCreation;
  std::uint64_t sequenceNumber = 0;

  void AppendJSON(std::string& out) const;
  friend bool operator==(const Header&, const Header&) = default;
};

// The sending device. With omitEmptySoftwareConfiguration false (the shape all
// senders of this service use) "softwareConfiguration" is always written, ""
// when absent; with it true an absent configuration is left out.
struct Device {
  std::string name;
  std::optional<std::string> softwareConfiguration;
  bool omitEmptySoftwareConfiguration = false;  // never written
  std::optional<std::string> hardwareRevision;

  void AppendJSON(std::string& out) const;
  friend bool operator==(const Device&, const Device&) = default;
};

// Payload bytes shared with their owner (the frame store) rather than copied.
struct Bytes {
  std::span<const std::uint8_t> view;
  std::shared_ptr<const void> owner;  // keeps `view` alive; may be empty

  static Bytes Copy(std::span<const std::uint8_t> bytes);
  static Bytes Shared(std::shared_ptr<const std::vector<std::uint8_t>> bytes);
};

struct Measurement {
  Device device;
  Time measurementDatetime;
  Bytes data;  // written as Base64
  std::string measurementSetType;

  void AppendJSON(std::string& out) const;
};

struct Counter {
  std::string counterName;
  float counterValue = 0;

  errors::Error AppendJSON(std::string& out) const;
};

struct GPSPosition {
  Time datetimeUTC;
  float longitude = 0;
  float latitude = 0;
  std::optional<float> hdop;

  errors::Error AppendJSON(std::string& out) const;
};

struct Context {
  std::string enumeration;
  std::string measurements;

  void AppendJSON(std::string& out) const;
};

// One active event of an open-events document. With omitEmptyCategory false
// (the shape this service uses) "category" is always written, "" when absent.
struct OpenEvent {
  std::string eventCode;
  std::optional<std::string> category;
  bool omitEmptyCategory = false;  // never written
  std::optional<Time> eventOpenTimestamp;
  std::optional<Time> eventClosedTimestamp;

  void AppendJSON(std::string& out) const;
};

struct DeviceOpenEvent {
  std::string deviceName;
  std::string softwareConfiguration;  // always written
  Time measurementTime;
  std::vector<OpenEvent> activeEvents;  // [] when empty

  void AppendJSON(std::string& out) const;
};

// What every document offers its sender: its kind and its JSON bytes.
class Document {
 public:
  virtual ~Document() = default;
  virtual MessageType Type() const = 0;
  // Fails only for values JSON cannot carry (a NaN or infinite float).
  virtual errors::Result<std::string> MarshalJSON() const = 0;
};

class MeasurementsMessage : public Document {
 public:
  Header header;
  std::vector<Measurement> measurements;  // "trainSystemsMonitoringDataMeasurements"

  MessageType Type() const override { return kTypeMeasurements; }
  errors::Result<std::string> MarshalJSON() const override;
};

struct CountersPayload {
  Device device;
  Time measurementTime;
  std::vector<Counter> counters;
};

class CountersMessage : public Document {
 public:
  Header header;
  CountersPayload payload;  // "trainSystemsMonitoringDataPerformanceCounters"

  MessageType Type() const override { return kTypeCounters; }
  errors::Result<std::string> MarshalJSON() const override;
};

struct EventsPayload {
  Device device;
  std::string category;  // left out when empty
  std::optional<Time> datetimeStart;
  std::optional<Time> datetimeEnd;
  std::string eventCode;
  std::optional<GPSPosition> gpsPosition;
  std::optional<Context> context;
};

class EventsMessage : public Document {
 public:
  Header header;
  EventsPayload payload;  // "trainSystemsMonitoringDataConditionMonitoringEvents"

  MessageType Type() const override { return kTypeEvents; }
  errors::Result<std::string> MarshalJSON() const override;
};

class OpenEventsMessage : public Document {
 public:
  Header header;
  DeviceOpenEvent device;  // "trainSystemsMonitoringDataOpenEvents": {"device": ...}

  MessageType Type() const override { return kTypeOpenEvents; }
  errors::Result<std::string> MarshalJSON() const override;
};

}  // namespace dpx::vantor::messages
