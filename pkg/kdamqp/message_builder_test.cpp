/*
 * Exercises the builder without a connection: messages are built in memory and the resulting
 * proton message is inspected. The cases cover the error for each missing part, the fields the
 * setters fill, and the AMQP type each kind of payload takes. Types are compared as well as
 * values, since the C++ type of an argument decides the encoding.
 */
#include "pkg/kdamqp/message_builder.h"

#include <gtest/gtest.h>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>

#include <chrono>

namespace dpx::kdamqp {
namespace {

using namespace std::chrono_literals;

// Elements stay proton values, so a test can still check the AMQP type of each one.
std::vector<proton::value> AsList(const proton::value& v) {
  std::vector<proton::value> l;
  proton::get(v, l);
  return l;
}

TEST(MessageBuilder, RequiredParts) {
  struct Case {
    const char* name;
    // The setters return an lvalue reference, so the table below needs std::move to move the
    // builder in rather than copy it.
    MessageBuilder b;
    std::string want;
  } cases[] = {
      {"nothing", NewMessageBuilder(), "no message properties set"},
      {"no properties", std::move(NewMessageBuilder().WithTTL(1s).WithPayload(1)),
       "no message properties set"},
      {"no subject", std::move(NewMessageBuilder().WithTo("a").WithPayload(1)),
       "missing required property Subject"},
      {"no payload", std::move(NewMessageBuilder().WithTo("a").WithSubject("a")),
       "missing payload"},
      {"absent value", std::move(NewMessageBuilder().WithSubject("a").WithPayload(proton::value())),
       "missing payload"},
  };
  // Some cases lack several parts, so they also fix the order of the checks: "no properties" has
  // no subject either, yet the properties error comes first.
  for (auto& c : cases) {
    auto r = c.b.Build();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(MessageBuilder, HeaderPropertiesAndApplicationProperties) {
  // Taken before Build() stamps the message, so it is a lower bound for the creation time.
  auto before = std::chrono::system_clock::now();
  // Kept in a variable so that Build() can be called on it again at the end.
  auto b = NewMessageBuilder();
  auto r = b.WithTo("addr")
               .WithSubject("addr")
               .WithTTL(30000ms)
               .WithPriority(4)
               .WithDurability(true)
               .WithProperty("x-generated-by", "dpx_ztr")
               .WithProperty("sequence", std::int64_t{9})
               .WithProperty("designation", std::uint16_t{421})
               .WithPayload(Table{})
               .Build();
  ASSERT_TRUE(r.ok());
  const proton::message& m = r->amqp();
  EXPECT_EQ(m.to(), "addr");
  EXPECT_EQ(m.subject(), "addr");
  EXPECT_EQ(m.ttl().milliseconds(), 30000u);
  EXPECT_EQ(m.priority(), 4);
  EXPECT_TRUE(m.durable());
  EXPECT_GE(
      m.creation_time().milliseconds(),
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count() - 1)
      << "a missing creation time is set to now";
  // The text went in as a C string and the numbers as int64 and uint16; each must keep its
  // matching AMQP type.
  EXPECT_EQ(m.properties().get("x-generated-by").type(), proton::STRING);
  EXPECT_EQ(m.properties().get("sequence").type(), proton::LONG);
  EXPECT_EQ(m.properties().get("designation").type(), proton::USHORT);
  // Only the JSON payload sets a content type.
  EXPECT_TRUE(m.content_type().empty());
  // The message was handed over: the builder has nothing left.
  EXPECT_EQ(b.Build().error().Message(), "no message properties set");
}

TEST(MessageBuilder, PayloadKinds) {
  // Adds the subject Build() requires. On failure it returns an empty value, so the caller's type
  // checks fail without dereferencing an error.
  auto body = [](MessageBuilder& b) {
    auto r = b.WithSubject("s").Build();
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->amqp().body() : proton::value();
  };
  {
    // Plain auto copies the builder out of the returned reference; a reference here would dangle
    // once the temporary is gone.
    auto b = NewMessageBuilder().WithPayload(Table{{"k", proton::value(1)}});
    auto v = body(b);
    ASSERT_EQ(v.type(), proton::LIST) << "a table goes as a one-element list";
    auto l = AsList(v);
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].type(), proton::MAP);
  }
  {
    auto b = NewMessageBuilder().WithPayload(List{proton::value(1), proton::value(2)});
    auto v = body(b);
    ASSERT_EQ(v.type(), proton::LIST);
    EXPECT_EQ(AsList(v).size(), 2u) << "a list goes as it is";
  }
  {
    // Goes through the vector template, which converts element by element, so the integers stay
    // INT.
    auto b = NewMessageBuilder().WithPayload(std::vector<std::int32_t>{1, 2, 3});
    auto l = AsList(body(b));
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[2].type(), proton::INT);
  }
  {
    // The byte overload is not a template and wins over the vector template, which would have
    // produced a list of three-part conversions instead of binary.
    auto b = NewMessageBuilder().WithPayload(std::vector<std::uint8_t>{1, 2});
    EXPECT_EQ(body(b).type(), proton::BINARY) << "bytes go as AMQP binary";
  }
  {
    auto b = NewMessageBuilder().WithPayload(std::int64_t{5});
    auto l = AsList(body(b));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].type(), proton::LONG);
  }
  {
    auto b = NewMessageBuilder().WithPayload("text");
    auto l = AsList(body(b));
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].type(), proton::STRING);
  }
}

TEST(MessageBuilder, RecordPayloadIsJSONText) {
  auto r = NewMessageBuilder().WithSubject("s").WithJSONPayload(R"({"a":1})").Build();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->amqp().content_type(), "application/json");
  // Reads the body directly as a string, which would throw if the text had been wrapped in a list.
  EXPECT_EQ(proton::get<std::string>(r->amqp().body()), R"({"a":1})");
}

}  // namespace
}  // namespace dpx::kdamqp
