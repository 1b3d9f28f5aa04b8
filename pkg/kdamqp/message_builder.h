// MessageBuilder: assembles one AMQP message in a chain of setters.
//
//   auto msg = kdamqp::NewMessageBuilder()
//                  .WithTo(address).WithSubject(address)
//                  .WithCreationTimestamp(now).WithTTL(ttl).WithPriority(4)
//                  .WithProperty("sequence", std::int64_t{seq})
//                  .WithPayload(table)
//                  .Build();
#pragma once

#include <proton/binary.hpp>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include <proton/message.hpp>
#include <proton/scalar.hpp>
#include <proton/value.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "pkg/errors/result.h"
#include "pkg/kdamqp/interface.h"

namespace dpx::kdamqp {

// A table from text key to AMQP value; travels as an AMQP map.
using Table = std::map<std::string, proton::value>;
// A list of AMQP values; travels as an AMQP list.
using List = std::vector<proton::value>;

class MessageBuilder {
 public:
  MessageBuilder() = default;

  MessageBuilder& WithTo(const std::string& address);
  MessageBuilder& WithSubject(const std::string& subject);
  MessageBuilder& WithCreationTimestamp(std::chrono::system_clock::time_point t);
  MessageBuilder& WithTTL(std::chrono::milliseconds ttl);
  MessageBuilder& WithPriority(std::uint8_t priority);
  MessageBuilder& WithDurability(bool durable);
  // Application properties are AMQP scalars: the C++ type picks the AMQP
  // type (std::int64_t long, std::uint16_t ushort, std::string string, ...).
  MessageBuilder& WithProperty(const std::string& key, const proton::scalar& value);
  MessageBuilder& WithProperty(const std::string& key, const char* value) {
    return WithProperty(key, proton::scalar(std::string(value)));
  }
  template <typename T, std::enable_if_t<!std::is_same_v<std::decay_t<T>, proton::scalar>, int> = 0>
  MessageBuilder& WithProperty(const std::string& key, const T& value) {
    return WithProperty(key, proton::scalar(value));
  }

  // The body, by the kind of the value:
  //  - a list (of any element type) or a byte sequence: the value itself, an
  //    AMQP list or AMQP binary;
  //  - anything else (a table, a number, a text): a one-element list holding it.
  MessageBuilder& WithPayload(const List& list);
  MessageBuilder& WithPayload(const proton::binary& bytes);
  MessageBuilder& WithPayload(const std::vector<std::uint8_t>& bytes) {
    return WithPayload(proton::binary(bytes.begin(), bytes.end()));
  }
  template <typename T>
  MessageBuilder& WithPayload(const std::vector<T>& list) {
    List values;
    values.reserve(list.size());
    for (const auto& e : list) values.emplace_back(e);
    return WithPayload(values);
  }
  MessageBuilder& WithPayload(const Table& table) {
    return WithScalarPayload(proton::value(table));
  }
  // A ready AMQP value: a list or binary goes as it is, anything else wrapped.
  MessageBuilder& WithPayload(const proton::value& value);
  MessageBuilder& WithPayload(const char* text) { return WithScalarPayload(std::string(text)); }
  template <typename T>
  MessageBuilder& WithPayload(const T& value) {
    return WithScalarPayload(proton::value(value));
  }
  // A plain record: its JSON text, with content type "application/json".
  MessageBuilder& WithJSONPayload(const std::string& json_text);

  // Checks the required parts and hands the message over; the builder is
  // empty afterwards.
  errors::Result<Message> Build();

 private:
  MessageBuilder& WithScalarPayload(const proton::value& v);
  void TouchProperties() { has_properties_ = true; }

  proton::message msg_;
  bool has_properties_ = false;
  bool has_subject_ = false;
  bool has_creation_ = false;
  bool has_body_ = false;
};

MessageBuilder NewMessageBuilder();

}  // namespace dpx::kdamqp
