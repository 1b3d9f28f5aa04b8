/*
 * Checks that Describe keeps the AMQP type of each value once a message has been encoded and
 * decoded. One message with a nested body goes through OverTheWire, and the resulting JSON is
 * compared by position: the type names first, then a few values.
 */
#include "tools/shoresink/sink.h"

#include <gtest/gtest.h>
#include <proton/binary.hpp>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include <proton/message.hpp>
#include <proton/symbol.hpp>
#include <proton/timestamp.hpp>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dpx::shoresink {
namespace {

// Through the AMQP encoding and back, as a receiver gets it.
proton::message OverTheWire(const proton::message& m) {
  // Decoding builds a new message from the bytes alone, so the types seen later come from the
  // encoding and not from the C++ values put in.
  std::vector<char> bytes;
  m.encode(bytes);
  proton::message out;
  out.decode(bytes);
  return out;
}

TEST(DescribeTest, KeepsEveryValuesWireType) {
  proton::message m;
  m.to("pubsub/quil/toshore/4711/dpx/measurements.v1");
  m.subject("pubsub/quil/toshore/4711/dpx/measurements.v1");
  m.creation_time(proton::timestamp(1700000000123));
  m.ttl(proton::duration(259200000));
  m.priority(4);
  m.properties().put("sequence", std::int64_t{3});
  m.properties().put("designation", std::uint16_t{4711});
  // The integers from ubyte to long have their own list position as magnitude: the ushort 2 is at
  // index 2, the byte -5 at index 5.
  std::vector<proton::value> list{proton::value(true),
                                  proton::value(std::uint8_t{1}),
                                  proton::value(std::uint16_t{2}),
                                  proton::value(std::uint32_t{3}),
                                  proton::value(std::uint64_t{4}),
                                  proton::value(std::int8_t{-5}),
                                  proton::value(std::int16_t{-6}),
                                  proton::value(std::int32_t{-7}),
                                  proton::value(std::int64_t{-8}),
                                  proton::value(1.5f),
                                  proton::value(2.5),
                                  proton::value(std::string("s")),
                                  proton::value(proton::binary("\x01\xff")),
                                  proton::value()};
  std::map<std::string, proton::value> table{{"measurements", proton::value(list)}};
  m.body(std::vector<proton::value>{proton::value(table)});

  const auto j = Describe("addr", OverTheWire(m));
  EXPECT_EQ(j["header"]["ttl_ms"], 259200000);
  EXPECT_EQ(j["header"]["priority"], 4);
  EXPECT_EQ(j["properties"]["creation_time_ms"], 1700000000123);
  // nlohmann::json compares integers by value whatever their width, so the type tag is what would
  // reveal a widened number.
  EXPECT_EQ(j["application_properties"]["sequence"],
            (nlohmann::json{{"type", "long"}, {"value", 3}}));
  EXPECT_EQ(j["application_properties"]["designation"],
            (nlohmann::json{{"type", "ushort"}, {"value", 4711}}));
  ASSERT_EQ(j["body"]["type"], "list");
  const auto& map = j["body"]["value"][0];
  ASSERT_EQ(map["type"], "map");
  EXPECT_EQ(map["value"][0][0], (nlohmann::json{{"type", "string"}, {"value", "measurements"}}));
  // The path to the list is the map's first pair, [1] for that pair's value, then the payload
  // beside the type tag.
  const auto& elements = map["value"][0][1]["value"];
  const std::vector<std::string> types{"boolean", "ubyte",  "ushort", "uint", "ulong",
                                       "byte",    "short",  "int",    "long", "float",
                                       "double",  "string", "binary", "null"};
  // Has to end the test on a mismatch, since the loop and the fixed indexes below rely on this
  // many elements.
  ASSERT_EQ(elements.size(), types.size());
  for (std::size_t i = 0; i < types.size(); ++i) EXPECT_EQ(elements[i]["type"], types[i]) << i;
  EXPECT_EQ(elements[5]["value"], -5);
  EXPECT_EQ(elements[12]["value"], "01ff");
  EXPECT_FALSE(elements[13].contains("value"));
}

}  // namespace
}  // namespace dpx::shoresink
