/*
 * Checks the payload builders by filling them through their chained setters, building, and reading
 * the resulting AMQP tables back by key. The helpers unwrap proton values into text, lists and
 * maps, and proton::get throws on a value of an unfitting type, so a wrong type fails a test as
 * well as wrong content. One fixed instant, kT, feeds the time fields, which lets the expected
 * texts be literals. Several tests call Build twice on the same builder to pin down that nothing
 * is carried over into a second message.
 */
#include <gtest/gtest.h>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>

#include <chrono>

#include "pkg/dpx_amqp/builders/common.h"
#include "pkg/dpx_amqp/builders/counter_message_builder.h"
#include "pkg/dpx_amqp/builders/event_message_builder.h"
#include "pkg/dpx_amqp/builders/measurement_message_builder.h"
#include "pkg/dpx_amqp/builders/openevents_message_builder.h"

namespace dpx::dpx_amqp::builders {
namespace {

using namespace std::chrono;

// 2024-03-07T04:06:07.089Z
const system_clock::time_point kT = sys_days{year{2024} / 3 / 7} + 4h + 6min + 7s + 89ms;

std::string Text(const proton::value& v) { return proton::get<std::string>(v); }

// Elements of an AMQP list may differ in type; decoding into proton::value keeps each one's own
// type for later checks.
std::vector<proton::value> AsList(const proton::value& v) {
  std::vector<proton::value> l;
  proton::get(v, l);
  return l;
}

std::map<std::string, proton::value> AsMap(const proton::value& v) {
  std::map<std::string, proton::value> m;
  proton::get(v, m);
  return m;
}

// The second case needs the zero padding to ".000". The last one shows that 999 us beyond the
// millisecond are cut off, as rounding up would move the text into the year 2000.
TEST(FormatTime, UTCWithExactlyThreeFractionDigits) {
  struct Case {
    system_clock::time_point t;
    std::string want;
  } cases[] = {
      {kT, "2024-03-07T04:06:07.089Z"},
      {sys_days{year{2024} / 1 / 1}, "2024-01-01T00:00:00.000Z"},
      {sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s + 999ms + 999us,
       "1999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t), c.want);
}

// "0421" must be read in base 10 despite its leading zero, "12a" shows that one stray character
// spoils the whole text, and the 23-digit number would wrap a 32-bit sum if it were not held at
// the limit.
TEST(Designation, RollingStockNumberAsUnsigned16) {
  struct Case {
    std::string rsu;
    std::uint16_t want;
  } cases[] = {{"0421", 421}, {"AB01", 0}, {"70000", 65535}, {"65535", 65535},
               {"", 0},       {"-5", 0},   {"12a", 0},       {"99999999999999999999999", 65535},
               {"1234", 1234}};
  for (const auto& c : cases) EXPECT_EQ(Designation(c.rsu), c.want) << c.rsu;
}

TEST(Addresses, ShoreAddressesOfTheRollingStock) {
  EXPECT_EQ(GetMeasurementsAddress("1234"), "pubsub/quil/toshore/1234/dpx/measurements.v1");
  EXPECT_EQ(GetEventsAddress("1234"), "pubsub/quil/toshore/1234/dpx/events.v1");
  EXPECT_EQ(GetCountersAddress("1234"), "pubsub/quil/toshore/1234/dpx/counters.v1");
}

// Uses both AddOpenEvent overloads on E1, so a ready text and a time point must end up in the same
// entry.
TEST(OpenEventMessageBuilder, OneEntryPerCodeAndNoOpenedForAnEmptyTime) {
  auto b = NewOpenEventMessageBuilder();
  Table t = b.WithCreatedTimestamp(kT)
                .WithReportedBy("ztr")
                .AddOpenEvent("E1", "2024-01-01T00:00:00.000Z")
                .AddOpenEvent("E1", kT)
                .AddOpenEvent("E2", "")
                .Build();
  EXPECT_EQ(Text(t["created"]), "2024-03-07T04:06:07.089Z");
  EXPECT_EQ(Text(t["reported_by"]), "ztr");
  auto events = AsList(t["events"]);
  ASSERT_EQ(events.size(), 2u);
  // Indexing the entries by code keeps the checks free of the order in which Build lists them.
  std::map<std::string, std::map<std::string, proton::value>> by_code;
  for (const auto& e : events) {
    auto m = AsMap(e);
    by_code[Text(m["code"])] = m;
  }
  EXPECT_EQ(Text(by_code["E1"]["opened"]), "2024-03-07T04:06:07.089Z") << "the later one wins";
  // The key has to be absent, not just hold an empty text, so this counts it instead of reading
  // it.
  EXPECT_EQ(by_code["E2"].count("opened"), 0u);
  // A second Build still writes "events", now holding an empty list.
  EXPECT_EQ(AsList(b.Build()["events"]).size(), 0u) << "Build leaves the builder empty";
}

TEST(EventMessageBuilder, KeysAndTypes) {
  // The setters return a reference to the temporary builder, which lives until the end of this
  // full expression; Build returns its table by value, so nothing dangles.
  Table gnss =
      NewGNSSBuilder().WithLatitude(47.25f).WithLongitude(8.5f).WithMeasuredTimestamp(kT).Build();
  auto b = NewEventMessageBuilder();
  Table t = b.WithEventCode("E7")
                .WithReportedBy("HMI1")
                .WithCategory("A")
                .WithCreatedTimestamp(kT)
                .WithOpenedTimestamp(kT)
                .WithClosedTimestamp(kT + 1s)
                .WithGNSS(gnss)
                .Build();
  EXPECT_EQ(Text(t["code"]), "E7");
  EXPECT_EQ(Text(t["reported_by"]), "HMI1");
  EXPECT_EQ(Text(t["category"]), "A");
  EXPECT_EQ(Text(t["closed"]), "2024-03-07T04:06:08.089Z");
  ASSERT_EQ(t["gnss"].type(), proton::MAP);
  auto g = AsMap(t["gnss"]);
  // A double would be encoded as another AMQP type, so the type is checked apart from the value.
  // 47.25 has an exact binary form, which makes the plain equality below reliable.
  ASSERT_EQ(g["latitude"].type(), proton::FLOAT);
  EXPECT_EQ(proton::get<float>(g["latitude"]), 47.25f);
  ASSERT_EQ(g["longitude"].type(), proton::FLOAT);
  EXPECT_EQ(Text(g["measured"]), "2024-03-07T04:06:07.089Z");
  EXPECT_TRUE(b.Build().empty());
}

TEST(MeasurementAndCounterBuilders, ListsOfEnumerationTables) {
  // Two different C++ types in one list, to see that they arrive as USHORT and BOOLEAN and are not
  // brought to a common type.
  List values{proton::value(std::uint16_t{3}), proton::value(true)};
  Table e = NewEnumerationBuilder()
                .WithEnumeration("meas-1")
                .WithCreatedTimestamp(kT)
                .WithMeasurements(values)
                .Build();
  auto mb = NewMeasurementMessageBuilder();
  // Adding the same table twice must give two entries: the list does not merge by enumeration.
  List body = mb.AddEnumeration(e).AddEnumeration(e).Build();
  ASSERT_EQ(body.size(), 2u);
  auto first = AsMap(body[0]);
  EXPECT_EQ(Text(first["enumeration"]), "meas-1");
  EXPECT_EQ(Text(first["created"]), "2024-03-07T04:06:07.089Z");
  auto m = AsList(first["measurements"]);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].type(), proton::USHORT);
  EXPECT_EQ(m[1].type(), proton::BOOLEAN);
  EXPECT_TRUE(mb.Build().empty());

  Table c = NewCounterMessageBuilder()
                .WithEnumeration("cnt-1")
                .WithCreatedTimestamp(kT)
                .WithCountersList(values)
                .Build();
  EXPECT_EQ(Text(c["enumeration"]), "cnt-1");
  EXPECT_EQ(AsList(c["counters"]).size(), 2u);
}

}  // namespace
}  // namespace dpx::dpx_amqp::builders
