// Golden outputs: the exact bytes VT receives for each kind of document.
#include "pkg/vantor/messages/messages.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/vantor/messages/builders.h"

namespace dpx::vantor::messages {
namespace {

// Uses EXPECT because ASSERT returns without a value and so only fits void functions. On a parse
// failure the zero Time is returned, and the test goes on with a failure already recorded.
Time At(std::string_view rfc3339) {
  auto t = Time::Parse(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? *t : Time();
}

// The creation time is fixed so that the golden texts never depend on the clock. It is given with
// an offset and microseconds on purpose: 05:06:07.089123+01:00 has to show up as 04:06:07.089Z in
// each golden header.
Header MakeHeader(MessageType type, std::uint64_t seq) {
  auto h = NewHeaderBuilder()
               .WithMessageType(type)
               .WithDesignation("4711")
               .WithCreationTime(At("2024-03-07T05:06:07.089123+01:00"))
               .WithSequenceNumber(seq)
               .Build();
  EXPECT_TRUE(h.ok());
  return *h;
}

Device MakeDevice(std::string name, std::string config) {
  auto d = NewDeviceBuilder().WithName(std::move(name)).WithSoftwareConfiguration(config).Build();
  EXPECT_TRUE(d.ok());
  return *d;
}

// Returns an empty text when marshalling fails. The caller's comparison then fails too, instead of
// an error result being dereferenced.
std::string Json(const Document& doc) {
  auto out = doc.MarshalJSON();
  EXPECT_TRUE(out.ok()) << out.error().Message();
  if (!out.ok()) return "";
  // Every golden text must also be valid JSON.
  EXPECT_TRUE(nlohmann::json::accept(*out)) << *out;
  return *out;
}

// Pins the member order, the truncated time stamps (.5 becomes .500, .999999 becomes .999 and does
// not carry into the next second) and the base64 form of the data. Three bytes need no padding,
// two bytes end in one "=". The second payload also pins the standard alphabet with "+" and "/".
TEST(MeasurementsMessage, Golden) {
  const std::vector<std::uint8_t> bytes1 = {0x01, 0x02, 0x03};
  auto m1 = NewMeasurementBuilder()
                .WithDevice(MakeDevice("ETHPD", "5.1"))
                .WithMeasurementTimestamp(At("2024-03-07T04:06:06.5Z"))
                .WithData(bytes1)
                .WithMeasurementSetType("239.34.0.16:12016")
                .Build();
  // Passes its bytes through Bytes::Shared where m1 passes a plain vector; both ways in must give
  // the same kind of text.
  auto m2 = NewMeasurementBuilder()
                .WithDevice(MakeDevice("ETHPD", "5.1"))
                .WithMeasurementTimestamp(At("2024-03-07T04:06:06.999999Z"))
                .WithData(Bytes::Shared(std::make_shared<const std::vector<std::uint8_t>>(
                    std::vector<std::uint8_t>{0xff, 0xee})))
                .WithMeasurementSetType("239.34.0.70:12070")
                .Build();
  // Stops the test here, as the dereferences below need both results to hold a value.
  ASSERT_TRUE(m1.ok() && m2.ok());
  auto doc = NewMeasurementsMessageBuilder()
                 .WithHeader(MakeHeader(kTypeMeasurements, 7))
                 .AddMeasurement(*m1)
                 .AddMeasurement(*m2)
                 .Build();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(
      Json(*doc),
      R"({"header":{"messageType":"TrainSystemsMonitoringDataMeasurements","rollingStockNumber":"4711",)"
      R"("messageCreation":"2024-03-07T04:06:07.089Z","sequenceNumber":7},)"
      R"("trainSystemsMonitoringDataMeasurements":[)"
      R"({"device":{"deviceName":"ETHPD","softwareConfiguration":"5.1"},)"
      R"("measurementDatetime":"2024-03-07T04:06:06.500Z","data":"AQID","measurementSetType":"239.34.0.16:12016"},)"
      R"({"device":{"deviceName":"ETHPD","softwareConfiguration":"5.1"},)"
      R"("measurementDatetime":"2024-03-07T04:06:06.999Z","data":"/+4=","measurementSetType":"239.34.0.70:12070"}]})");
}

TEST(CountersMessage, Golden) {
  auto doc = NewCountersMessageBuilder()
                 .WithHeader(MakeHeader(kTypeCounters, 1))
                 .WithDevice(MakeDevice("SDIAG", "4.92"))
                 .WithCounterTimestamp(At("2024-03-07T04:00:00Z"))
                 .AddCounter({"odometer", 16777217.0F})
                 .AddCounter({"temp<&>", 21.5F})
                 .AddCounter({"big", 123456789.0F})
                 .Build();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(
      Json(*doc),
      R"({"header":{"messageType":"TrainSystemsMonitoringDataPerformanceCounters","rollingStockNumber":"4711",)"
      R"("messageCreation":"2024-03-07T04:06:07.089Z","sequenceNumber":1},)"
      R"("trainSystemsMonitoringDataPerformanceCounters":{)"
      R"("device":{"deviceName":"SDIAG","softwareConfiguration":"4.92"},)"
      R"("measurementTime":"2024-03-07T04:00:00.000Z","counters":[)"
      R"({"counterName":"odometer","counterValue":16777216},)"
      R"({"counterName":"temp\u003c\u0026\u003e","counterValue":21.5},)"
      R"({"counterName":"big","counterValue":123456790}]}})");
}

// JSON has no form for NaN. The builder accepts the value, so the error first appears in
// MarshalJSON, and a caller has to check that result as well as the one from Build.
TEST(CountersMessage, NanCounterFailsToMarshal) {
  auto doc = NewCountersMessageBuilder()
                 .WithHeader(MakeHeader(kTypeCounters, 1))
                 .WithDevice(MakeDevice("SDIAG", "4.92"))
                 .AddCounter({"broken", std::numeric_limits<float>::quiet_NaN()})
                 .Build();
  ASSERT_TRUE(doc.ok());
  auto out = doc->MarshalJSON();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(), "json: unsupported value: NaN");
}

// The output order is fixed by the document and not by the builder calls: the event code is set
// before the time stamps here but written after them. The value 0.8F must be written as 0.8;
// widened to double first, it would show as 0.800000011920929.
TEST(EventsMessage, GoldenWithEveryPart) {
  auto doc = NewEventsMessageBuilder()
                 .WithHeader(MakeHeader(kTypeEvents, 3))
                 .WithDevice(MakeDevice("HMI1", "5.1"))
                 .WithCategory("2")
                 .WithEventCode("E-100")
                 .WithEventOpenTimestamp(At("2024-03-07T04:00:00.001Z"))
                 .WithEventClosedTimestamp(At("2024-03-07T04:00:01.002Z"))
                 .WithGPSPosition({At("2024-03-07T04:00:00Z"), 4.5F, 52.25F, 0.8F})
                 .WithContext({"enum-1", "m"})
                 .Build();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(
      Json(*doc),
      R"({"header":{"messageType":"TrainSystemsMonitoringDataConditionMonitoringEvents","rollingStockNumber":"4711",)"
      R"("messageCreation":"2024-03-07T04:06:07.089Z","sequenceNumber":3},)"
      R"("trainSystemsMonitoringDataConditionMonitoringEvents":{)"
      R"("device":{"deviceName":"HMI1","softwareConfiguration":"5.1"},"category":"2",)"
      R"("datetimeStart":"2024-03-07T04:00:00.001Z","datetimeEnd":"2024-03-07T04:00:01.002Z",)"
      R"("eventCode":"E-100","gpsPosition":{"datetimeUTC":"2024-03-07T04:00:00.000Z",)"
      R"("longitude":4.5,"latitude":52.25,"hdop":0.8},"context":{"enumeration":"enum-1","measurements":"m"}}})");
}

// Parts that were never set (end time, GPS position, context) are left out completely, not written
// as null or as empty members.
TEST(EventsMessage, OpenTimestampOnlyLeavesOutTheEnd) {
  auto doc = NewEventsMessageBuilder()
                 .WithHeader(MakeHeader(kTypeEvents, 4))
                 .WithDevice(MakeDevice("HMI1", "5.1"))
                 .WithCategory("1")
                 .WithEventCode("E-7")
                 .WithEventOpenTimestamp(At("2024-03-07T04:00:00Z"))
                 .Build();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(
      Json(*doc),
      R"({"header":{"messageType":"TrainSystemsMonitoringDataConditionMonitoringEvents","rollingStockNumber":"4711",)"
      R"("messageCreation":"2024-03-07T04:06:07.089Z","sequenceNumber":4},)"
      R"("trainSystemsMonitoringDataConditionMonitoringEvents":{)"
      R"("device":{"deviceName":"HMI1","softwareConfiguration":"5.1"},"category":"1",)"
      R"("datetimeStart":"2024-03-07T04:00:00.000Z","eventCode":"E-7"}})");
}

// Covers unset parts next to set ones. The device gets no software configuration and the second
// event no category, and both are written as empty strings. The first event has no closing time,
// and there datetimeEnd is left out instead.
TEST(OpenEventsMessage, GoldenWithEvents) {
  auto e1 = NewOpenEventBuilder()
                .WithEventCode("OE-1")
                .WithCategory("3")
                .WithEventOpenTimestamp(At("2024-03-07T03:00:00Z"))
                .Build();
  auto e2 = NewOpenEventBuilder()
                .WithEventCode("OE-2")
                .WithEventOpenTimestamp(At("2024-03-07T03:30:00Z"))
                .WithEventClosedTimestamp(At("2024-03-07T03:31:00Z"))
                .Build();
  ASSERT_TRUE(e1.ok() && e2.ok());
  auto device = NewOpenEventsBuilder()
                    .WithDeviceName("SDIAG")
                    .WithEventTimestamp(At("2024-03-07T04:00:00Z"))
                    .AddOpenEvent(*e1)
                    .AddOpenEvent(*e2)
                    .Build();
  ASSERT_TRUE(device.ok());
  auto doc = NewOpenEventsMessageBuilder()
                 .WithHeader(MakeHeader(kTypeOpenEvents, 9))
                 .AddOpenEvents(*device)
                 .Build();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(
      Json(*doc),
      R"({"header":{"messageType":"TrainSystemsMonitoringDataOpenEvents","rollingStockNumber":"4711",)"
      R"("messageCreation":"2024-03-07T04:06:07.089Z","sequenceNumber":9},)"
      R"("trainSystemsMonitoringDataOpenEvents":{"device":{"deviceName":"SDIAG","softwareConfiguration":"",)"
      R"("measurementTime":"2024-03-07T04:00:00.000Z","activeEvents":[)"
      R"({"eventCode":"OE-1","category":"3","datetimeStart":"2024-03-07T03:00:00.000Z"},)"
      R"({"eventCode":"OE-2","category":"","datetimeStart":"2024-03-07T03:30:00.000Z",)"
      R"("datetimeEnd":"2024-03-07T03:31:00.000Z"}]}}})");
}

// A device without open events must still send the member as [], neither null nor missing. The
// searched text includes the three closing braces, so it also pins activeEvents as the last member
// of the document.
TEST(OpenEventsMessage, NoActiveEventsIsAnEmptyList) {
  auto device = NewOpenEventsBuilder()
                    .WithDeviceName("SDIAG")
                    .WithEventTimestamp(At("2024-03-07T04:00:00Z"))
                    .Build();
  ASSERT_TRUE(device.ok());
  auto doc = NewOpenEventsMessageBuilder()
                 .WithHeader(MakeHeader(kTypeOpenEvents, 1))
                 .AddOpenEvents(*device)
                 .Build();
  ASSERT_TRUE(doc.ok());
  EXPECT_NE(Json(*doc).find(R"("activeEvents":[]}}})"), std::string::npos);
}

// The bool in third place decides what becomes of a missing software configuration: false writes
// it as an empty string, true leaves the member out. A configuration that is present is written in
// either case shown with one, even when it is empty. The hardware revision has no such switch and
// is simply left out when missing.
TEST(Device, TwoShapes) {
  struct Case {
    Device device;
    std::string_view json;
  };
  const Case cases[] = {
      {{"X", std::nullopt, false, std::nullopt},
       R"({"deviceName":"X","softwareConfiguration":""})"},
      {{"X", std::nullopt, true, std::nullopt}, R"({"deviceName":"X"})"},
      {{"X", "", true, std::nullopt}, R"({"deviceName":"X","softwareConfiguration":""})"},
      {{"X", "4.87", true, "B"},
       R"({"deviceName":"X","softwareConfiguration":"4.87","hardwareRevision":"B"})"},
      {{"X", std::nullopt, false, "r2"},
       R"({"deviceName":"X","softwareConfiguration":"","hardwareRevision":"r2"})"},
  };
  for (const auto& c : cases) {
    // Has to be fresh for each case, because AppendJSON adds to the text that is already there.
    std::string out;
    c.device.AppendJSON(out);
    EXPECT_EQ(out, c.json);
  }
  // A device from the builder with no configuration set must take the first shape, the one with
  // the empty string.
  auto built = NewDeviceBuilder().WithName("X").Build();
  ASSERT_TRUE(built.ok());
  std::string out;
  built->AppendJSON(out);
  EXPECT_EQ(out, R"({"deviceName":"X","softwareConfiguration":""})");
}

// The same switch as for Device, here applied to the category: a missing one is written as "" with
// false and left out with true. Missing time stamps are left out in both shapes.
TEST(OpenEvent, TwoShapes) {
  struct Case {
    OpenEvent event;
    std::string_view json;
  };
  const Case cases[] = {
      {{"C", std::nullopt, false, std::nullopt, std::nullopt},
       R"({"eventCode":"C","category":""})"},
      {{"C", std::nullopt, true, std::nullopt, std::nullopt}, R"({"eventCode":"C"})"},
      {{"C", "", true, std::nullopt, std::nullopt}, R"({"eventCode":"C","category":""})"},
  };
  for (const auto& c : cases) {
    std::string out;
    c.event.AppendJSON(out);
    EXPECT_EQ(out, c.json);
  }
}

// Values without a name, such as 5 and 255, must act like kTypeUnknown and give empty texts rather
// than fail. The paths are the names in lower case, with open events under /v1 and the other three
// under /v2.
TEST(MessageType, TextAndPaths) {
  struct Case {
    MessageType type;
    std::string_view name;
    std::string_view path;
  };
  const Case cases[] = {
      {kTypeUnknown, "", ""},
      {kTypeMeasurements, "TrainSystemsMonitoringDataMeasurements",
       "/v2/trainsystemsmonitoringdatameasurements"},
      {kTypeCounters, "TrainSystemsMonitoringDataPerformanceCounters",
       "/v2/trainsystemsmonitoringdataperformancecounters"},
      {kTypeEvents, "TrainSystemsMonitoringDataConditionMonitoringEvents",
       "/v2/trainsystemsmonitoringdataconditionmonitoringevents"},
      {kTypeOpenEvents, "TrainSystemsMonitoringDataOpenEvents",
       "/v1/trainsystemsmonitoringdataopenevents"},
      {static_cast<MessageType>(5), "", ""},
      {static_cast<MessageType>(255), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.type), c.name);
    // For a type without a name this expects a pair of quotes with nothing between them, which is
    // still a JSON string.
    EXPECT_EQ(MarshalMessageType(c.type), "\"" + std::string(c.name) + "\"");
    EXPECT_EQ(PathFor(c.type), c.path);
  }
}

// First a round trip for the four named types, then inputs that come close but must be refused.
// The reader compares raw text and does not decode JSON.
TEST(MessageType, ReadsOnlyTheExactQuotedNames) {
  for (MessageType t : {kTypeMeasurements, kTypeCounters, kTypeEvents, kTypeOpenEvents}) {
    auto read = UnmarshalMessageType(MarshalMessageType(t));
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, t);
  }
  for (std::string_view bad :
       {R"("TrainSystemsMonitoringDataOpenEvents ")", R"( "TrainSystemsMonitoringDataOpenEvents")",
        "TrainSystemsMonitoringDataOpenEvents", R"("trainsystemsmonitoringdataopenevents")",
        R"("TrainSystemsMonitoringData\u004fpenEvents")", R"("")", "4", "null", ""}) {
    auto read = UnmarshalMessageType(bad);
    ASSERT_FALSE(read.ok()) << bad;
    // The message is compared letter for letter and repeats the input undecoded between single
    // quotes, so the input null ends in 'null'.
    EXPECT_EQ(read.error().Message(), "unknonwn message type: '" + std::string(bad) + "'");
  }
}

}  // namespace
}  // namespace dpx::vantor::messages
