/*
 * Exercises the message builders: which missing part they report first, which times they fill in
 * themselves, and what they keep, share or drop of their input. The Valid helpers supply finished
 * parts, so that a test can leave out just the part it is about. Failed builds are turned into
 * text by ErrorOf and compared word for word with a table. The other tests build complete values
 * and look at the resulting fields.
 */
#include "pkg/vantor/messages/builders.h"

#include <gtest/gtest.h>

#include <functional>

namespace dpx::vantor::messages {
namespace {

// Dereferences the parse result unchecked, so the literal passed in must be a valid timestamp.
Time At(std::string_view rfc3339) { return *Time::Parse(rfc3339); }

// Like the helpers below, this unwraps the result of Build without a check and so relies on the
// given parts being all that is required. A new required field in a builder has to be added here
// too.
Header ValidHeader() {
  return *NewHeaderBuilder().WithMessageType(kTypeEvents).WithDesignation("4711").Build();
}
Device ValidDevice() { return *NewDeviceBuilder().WithName("D").Build(); }
// Sets neither a time nor data; ZeroTimesBecomeNow relies on the time being left out.
Measurement ValidMeasurement() {
  return *NewMeasurementBuilder().WithDevice(ValidDevice()).WithMeasurementSetType("S").Build();
}
// The device name alone is enough for a successful build. The measurement time is left out on
// purpose for ZeroTimesBecomeNow.
DeviceOpenEvent ValidOpenEvents() { return *NewOpenEventsBuilder().WithDeviceName("D").Build(); }

template <typename R>
std::string ErrorOf(const R& result) {
  // A success gives "<ok>", which equals none of the expected errors, so a build that should have
  // failed shows up as a readable mismatch.
  return result.ok() ? std::string("<ok>") : result.error().Message();
}

// Where a builder has several rows, they add its parts step by step and so pin the order of its
// checks. An events message, for example, asks for Header, Device, Category, EventCode and then a
// timestamp.
TEST(Builders, ReportMissingPartsInOrder) {
  // Shared by the events message and the single open event, which report the missing pair of
  // timestamps in the same words.
  const std::string either =
      R"(missing at least one "EventOpenTimestamp" or "EventClosedTimestamp")";
  struct Case {
    std::string name;
    // Returns the error text instead of the build result, so builders with different result types
    // fit into one table.
    std::function<std::string()> build;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"header without anything", [] { return ErrorOf(NewHeaderBuilder().Build()); },
       R"(missing required field "MessageType")"},
      {"header without designation",
       [] { return ErrorOf(NewHeaderBuilder().WithMessageType(kTypeCounters).Build()); },
       R"(missing required field "Designation")"},
      {"device without name",
       [] { return ErrorOf(NewDeviceBuilder().WithSoftwareConfiguration("5.1").Build()); },
       R"(missing required field "Name")"},
      {"measurement without anything", [] { return ErrorOf(NewMeasurementBuilder().Build()); },
       R"(missing required field "SetType")"},
      {"measurement without device",
       [] { return ErrorOf(NewMeasurementBuilder().WithMeasurementSetType("S").Build()); },
       R"(missing required structure "Device")"},
      {"measurements without header",
       [] {
         return ErrorOf(NewMeasurementsMessageBuilder().AddMeasurement(ValidMeasurement()).Build());
       },
       R"(missing required structure "Header")"},
      {"measurements without measurement",
       [] { return ErrorOf(NewMeasurementsMessageBuilder().WithHeader(ValidHeader()).Build()); },
       R"(missing at least one "DeviceMeasurement")"},
      {"counters without header",
       [] { return ErrorOf(NewCountersMessageBuilder().WithDevice(ValidDevice()).Build()); },
       R"(missing required structure "Header")"},
      {"counters without device",
       [] { return ErrorOf(NewCountersMessageBuilder().WithHeader(ValidHeader()).Build()); },
       R"(missing required structure "Device")"},
      {"counters without counter",
       [] {
         // With header and device in place, the check gets as far as the empty list of counters.
         return ErrorOf(NewCountersMessageBuilder()
                            .WithHeader(ValidHeader())
                            .WithDevice(ValidDevice())
                            .Build());
       },
       R"(missing at least one "Counter")"},
      {"events with the empty header",
       [] { return ErrorOf(NewEventsMessageBuilder().WithHeader(Header{}).Build()); },
       R"(missing required structure "Header")"},
      {"events without device",
       [] { return ErrorOf(NewEventsMessageBuilder().WithHeader(ValidHeader()).Build()); },
       R"(missing required structure "Device")"},
      {"events without category",
       [] {
         return ErrorOf(
             NewEventsMessageBuilder().WithHeader(ValidHeader()).WithDevice(ValidDevice()).Build());
       },
       R"(missing required field "Category")"},
      {"events without code",
       [] {
         return ErrorOf(NewEventsMessageBuilder()
                            .WithHeader(ValidHeader())
                            .WithDevice(ValidDevice())
                            .WithCategory("1")
                            .Build());
       },
       R"(missing required field "EventCode")"},
      {"events without timestamps",
       [] {
         // Everything but the timestamps is set. One of them would be enough:
         // EventsCopyTimestampsAndTakeOptionalParts succeeds with only the closed one.
         return ErrorOf(NewEventsMessageBuilder()
                            .WithHeader(ValidHeader())
                            .WithDevice(ValidDevice())
                            .WithCategory("1")
                            .WithEventCode("E")
                            .Build());
       },
       either},
      {"open event without code",
       [] { return ErrorOf(NewOpenEventBuilder().WithCategory("1").Build()); },
       R"(missing required structure "EventCode")"},
      {"open event without timestamps",
       [] { return ErrorOf(NewOpenEventBuilder().WithEventCode("E").Build()); }, either},
      {"open events without device name", [] { return ErrorOf(NewOpenEventsBuilder().Build()); },
       R"(missing required structure "Name")"},
      {"open events message without header",
       [] {
         return ErrorOf(NewOpenEventsMessageBuilder().AddOpenEvents(ValidOpenEvents()).Build());
       },
       R"(missing required structure "Header")"},
      {"open events message without devices",
       [] { return ErrorOf(NewOpenEventsMessageBuilder().WithHeader(ValidHeader()).Build()); },
       R"(missing required structure "Devices")"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row name tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.build(), c.error) << c.name;
}

// The values are built between two clock readings, so a time filled in by a builder must lie
// between them, both ends included, since two readings can be equal.
TEST(Builders, ZeroTimesBecomeNow) {
  const auto before = Time::Now();
  auto header = NewHeaderBuilder().WithMessageType(kTypeCounters).WithDesignation("1").Build();
  auto measurement = ValidMeasurement();
  auto counters = NewCountersMessageBuilder()
                      .WithHeader(ValidHeader())
                      .WithDevice(ValidDevice())
                      .AddCounter({"c", 1})
                      .Build();
  auto open_events = ValidOpenEvents();
  const auto after = Time::Now();
  // Must come before the loop, which dereferences both results. The other two values were already
  // unwrapped by their helpers.
  ASSERT_TRUE(header.ok() && counters.ok());
  for (const Time& t : {header->messageCreation, measurement.measurementDatetime,
                        counters->payload.measurementTime, open_events.measurementTime}) {
    EXPECT_GE(t, before);
    EXPECT_LE(t, after);
  }
}

TEST(Builders, GivenTimesAreKept) {
  // A fixed time in the past, so a builder that put in the current time would fail the comparison.
  const Time t = At("2024-03-07T04:06:07.089Z");
  auto header = NewHeaderBuilder()
                    .WithMessageType(kTypeCounters)
                    .WithDesignation("1")
                    .WithCreationTime(t)
                    .Build();
  ASSERT_TRUE(header.ok());
  EXPECT_EQ(header->messageCreation, t);
}

// The value in open is passed as the closed timestamp only. It has to arrive in datetimeEnd, while
// the start, the position and the context stay unset instead of holding default values.
TEST(Builders, EventsCopyTimestampsAndTakeOptionalParts) {
  const Time open = At("2024-03-07T04:06:07Z");
  auto plain = NewEventsMessageBuilder()
                   .WithHeader(ValidHeader())
                   .WithDevice(ValidDevice())
                   .WithCategory("1")
                   .WithEventCode("E")
                   .WithEventClosedTimestamp(open)
                   .Build();
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->payload.datetimeStart);
  ASSERT_TRUE(plain->payload.datetimeEnd);
  EXPECT_EQ(*plain->payload.datetimeEnd, open);
  EXPECT_FALSE(plain->payload.gpsPosition);
  EXPECT_FALSE(plain->payload.context);
}

// Adding a second device is not an error: the message has room for one, and the first one added
// wins.
TEST(Builders, OpenEventsMessageKeepsOnlyTheFirstDevice) {
  auto first = *NewOpenEventsBuilder().WithDeviceName("first").Build();
  auto second = *NewOpenEventsBuilder().WithDeviceName("second").Build();
  auto doc = NewOpenEventsMessageBuilder()
                 .WithHeader(ValidHeader())
                 .AddOpenEvents(first)
                 .AddOpenEvents(second)
                 .Build();
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->device.deviceName, "first");
  // Neither builder was given an event, so an empty list of active events is accepted.
  EXPECT_TRUE(doc->device.activeEvents.empty());
}

// Compares addresses rather than contents: the data must still point into the vector made here,
// which shows that the builder passed it on without copying the bytes.
TEST(Builders, MeasurementSharesThePayload) {
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2});
  auto m = NewMeasurementBuilder()
               .WithDevice(ValidDevice())
               .WithMeasurementSetType("S")
               .WithData(Bytes::Shared(payload))
               .Build();
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->data.view.data(), payload->data());
  EXPECT_EQ(m->data.view.size(), 2U);
}

// The builder is a named variable here, so Build must leave its parts in place. If it moved them
// out, the second call would find the header or the measurement gone.
TEST(Builders, BuildOnALvalueLeavesTheBuilderUsable) {
  auto builder = NewMeasurementsMessageBuilder();
  // The result of the chain is dropped, so this works only because the calls change the builder
  // itself.
  builder.WithHeader(ValidHeader()).AddMeasurement(ValidMeasurement());
  ASSERT_TRUE(builder.Build().ok());
  auto again = builder.Build();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->measurements.size(), 1U);
}

}  // namespace
}  // namespace dpx::vantor::messages
