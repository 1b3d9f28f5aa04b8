#include "internal/multicast/bridge.h"

#include <gtest/gtest.h>
#include <proton/binary.hpp>
#include <proton/codec/encoder.hpp>
#include <proton/codec/vector.hpp>
#include <proton/message.hpp>

#include <algorithm>

#include "pkg/logging/capture.h"

namespace dpx::multicast {
namespace {

// The message as a receiver sees it: encoded by the sender, decoded here.
proton::message OverTheWire(const proton::message& sent) {
  std::vector<char> bytes;
  proton::message copy = sent;
  copy.encode(bytes);
  proton::message received;
  received.decode(bytes);
  return received;
}

struct Case {
  const char* name;
  std::function<void(proton::message&)> make;
  const char* error;  // "" when valid
};

// Bridged frame messages, valid and not, with the error each must get.
std::vector<Case> Cases() {
  static const proton::binary payload(std::string("\x01\x02\x00\xFF", 4));
  return std::vector<Case>{
      {"valid",
       [&](proton::message& m) {
         m.properties().put("frameName", std::string("ETH_A2_PLC_OBITP_STS_M"));
         m.body(payload);
       },
       ""},
      {"frameName missing", [&](proton::message& m) { m.body(payload); }, "no frameName present"},
      {"frameName a number",
       [&](proton::message& m) {
         m.properties().put("frameName", std::int64_t{7});
         m.body(payload);
       },
       "frameName is not a string"},
      {"frameName a symbol",
       [&](proton::message& m) {
         m.properties().put("frameName", proton::symbol("ETH_A2_PLC_OBITP_STS_M"));
         m.body(payload);
       },
       "frameName is not a string"},
      {"frameName empty",
       [&](proton::message& m) {
         m.properties().put("frameName", std::string());
         m.body(payload);
       },
       "frameName is an empty string"},
      {"body a data section",
       [&](proton::message& m) {
         m.properties().put("frameName", std::string("ETH_A2_PLC_OBITP_STS_M"));
         m.body(payload);
         m.inferred(true);
       },
       "message value type not bytes"},
      {"body a string",
       [&](proton::message& m) {
         m.properties().put("frameName", std::string("ETH_A2_PLC_OBITP_STS_M"));
         m.body(std::string("\x01\x02"));
       },
       "message value type not bytes"},
      {"no body",
       [&](proton::message& m) {
         m.properties().put("frameName", std::string("ETH_A2_PLC_OBITP_STS_M"));
       },
       "message value type not bytes"},
      // The name is checked before the body.
      {"both wrong",
       [&](proton::message& m) {
         m.properties().put("frameName", std::string());
         m.body(std::string("x"));
       },
       "frameName is an empty string"},
  };
}

TEST(ValidateMessage, TakesTheFrameNameAndABinaryValue) {
  for (const Case& c : Cases()) {
    proton::message m;
    c.make(m);
    auto got = ValidateMessage(OverTheWire(m));
    if (*c.error == 0) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->FrameName, "ETH_A2_PLC_OBITP_STS_M");
      EXPECT_EQ(got->Payload, (std::vector<std::uint8_t>{1, 2, 0, 0xFF}));
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

// A message as it arrives with the given entries as its application
// properties (any types, also those Proton's property map refuses) and a
// binary body.
std::vector<char> WithProperties(const std::function<void(proton::codec::encoder&)>& entries) {
  proton::value props;
  proton::codec::encoder e(props);
  e << proton::codec::start::map();
  entries(e);
  e << proton::codec::finish();
  proton::message body_only;
  body_only.body(proton::binary(std::string("\x01\x02", 2)));
  std::vector<char> bytes;
  body_only.encode(bytes);
  // The application-properties section goes right before the body section.
  const std::string body_section("\x00\x53\x77", 3);
  auto at = std::search(bytes.begin(), bytes.end(), body_section.begin(), body_section.end());
  const std::string section = std::string("\x00\x53\x74", 3) + e.encode();
  bytes.insert(at, section.begin(), section.end());
  return bytes;
}

// The frame read in place judges every message as the full conversion does:
// the same frame or the same error. Plain messages are read without a copy;
// those with unusual properties go through the full conversion.
TEST(ViewMessage, AgreesWithValidateMessage) {
  struct Unusual {
    const char* name;
    std::function<void(proton::codec::encoder&)> entries;
  };
  const std::string frame = "ETH_A2_PLC_OBITP_STS_M";
  std::vector<std::pair<std::string, std::vector<char>>> messages;  // as they arrive
  for (const Case& c : Cases()) {
    proton::message m;
    c.make(m);
    messages.emplace_back(c.name, std::vector<char>());
    m.encode(messages.back().second);
  }
  for (const Unusual& u : std::vector<Unusual>{
           {"a described value",
            [&](auto& e) {
              e << std::string("frameName") << frame << std::string("x")
                << proton::codec::start::described() << proton::symbol("d") << std::int64_t{1}
                << proton::codec::finish();
            }},
           {"a null value",
            [&](auto& e) {
              e << std::string("frameName") << frame << std::string("x") << proton::value();
            }},
           {"a symbol key",
            [&](auto& e) { e << std::string("frameName") << frame << proton::symbol("x") << 1; }},
           {"a list value",
            [&](auto& e) {
              e << std::string("frameName") << frame << std::string("x")
                << std::vector<proton::value>{proton::value(1)};
            }},
           {"the name twice",
            [&](auto& e) {
              e << std::string("frameName") << frame << std::string("frameName") << std::int64_t{7};
            }},
       }) {
    messages.emplace_back(std::string("unusual: ") + u.name, WithProperties(u.entries));
  }
  const std::string unreadable(
      "\x00\x53\x70\xc0\x08\x03\x41\x40\x70\x00\x00\x03\xe8\x00\x53\x73\x45\x00\x53\x74\xd1\x00"
      "\x00\x00\x27\x00\x00\x00\x02\xa1\x09\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x66\x72\x61\x6d\x65\x4e\x61\x6d\x65\xa1\x16\x45\x54\x48\x5f\x41\x32\x5f\x50\x4c\x43"
      "\x5f\x4f\x42\x49\x54\x50\x5f\x4d\x00\x53\x77\xa0\x80\x05\x05\x05\x05\x05\x05\x05",
      86);
  messages.emplace_back("unusual: unreadable",
                        std::vector<char>(unreadable.begin(), unreadable.end()));

  for (const auto& [name, bytes] : messages) {
    SCOPED_TRACE(name);
    // Each check on a message of its own: Proton's conversion of the
    // properties, once failed, does not fail the same way again.
    proton::message for_view;
    for_view.decode(bytes);
    proton::message for_full;
    for_full.decode(bytes);
    std::optional<BridgedFrame> copy;
    auto viewed = ViewMessage(for_view, copy);
    auto full = ValidateMessage(for_full);
    ASSERT_EQ(viewed.ok(), full.ok()) << (viewed.ok() ? full.error() : viewed.error()).Message();
    EXPECT_EQ(copy.has_value(), name.starts_with("unusual: ") && viewed.ok());
    if (!full.ok()) {
      EXPECT_EQ(viewed.error().Message(), full.error().Message());
      continue;
    }
    EXPECT_EQ(viewed->FrameName, full->FrameName);
    EXPECT_EQ(std::vector<std::uint8_t>(viewed->Payload.begin(), viewed->Payload.end()),
              full->Payload);
  }
}

// A message whose application properties proton decodes only when they are
// first read, and then cannot convert (a property that is a described value):
// the check refuses it instead of letting proton's exception end the listener.
TEST(ValidateMessage, RefusesPropertiesThatCannotBeConverted) {
  const std::string bytes(
      "\x00\x53\x70\xc0\x08\x03\x41\x40\x70\x00\x00\x03\xe8\x00\x53\x73\x45\x00\x53\x74\xd1\x00"
      "\x00\x00\x27\x00\x00\x00\x02\xa1\x09\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
      "\x00\x66\x72\x61\x6d\x65\x4e\x61\x6d\x65\xa1\x16\x45\x54\x48\x5f\x41\x32\x5f\x50\x4c\x43"
      "\x5f\x4f\x42\x49\x54\x50\x5f\x4d\x00\x53\x77\xa0\x80\x05\x05\x05\x05\x05\x05\x05",
      86);
  proton::message m;
  m.decode(std::vector<char>(bytes.begin(), bytes.end()));
  auto got = ValidateMessage(m);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("message unreadable: ")) << got.error().Message();
}

TEST(EthpdMulticastBridgeListener, DoesNotRunWithAMQPDisabledOrWithoutConnection) {
  logging::ScopedCapture log;
  async::TaskCounter tasks;
  auto pipeline = std::make_shared<Pipeline>(SetupEthpdFilters(), store::New(),
                                             std::make_shared<baseline::VersionQueue>(1));
  NewEthpdMulticastBridgeListener(false, nullptr, pipeline, "a", {}, std::nullopt)
      ->Start(async::Never(), tasks);
  NewEthpdMulticastBridgeListener(true, nullptr, pipeline, "a", {}, std::nullopt)
      ->Start(async::Never(), tasks);
  EXPECT_EQ(tasks.Count(), 0);
  EXPECT_EQ(log->Count(logging::Level::kDebug,
                       "ethpd multicast bridge listener disabled - amqp disabled"),
            1);
  EXPECT_EQ(log->Count(logging::Level::kWarning,
                       "ethpd multicast bridge listener not started - no amqp connection"),
            1);
}

}  // namespace
}  // namespace dpx::multicast
