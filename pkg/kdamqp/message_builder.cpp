/*
 * Setters write straight into one proton message and return the builder, while four flags record
 * which required parts have been given. Payloads end up either as they are (list, binary, array)
 * or wrapped in a one-element list, except JSON text, which is a bare string. Build() checks the
 * flags, moves the message out and resets the builder for reuse.
 */
#include "pkg/kdamqp/message_builder.h"

#include <proton/timestamp.hpp>

namespace dpx::kdamqp {

MessageBuilder NewMessageBuilder() { return MessageBuilder(); }

MessageBuilder& MessageBuilder::WithTo(const std::string& address) {
  TouchProperties();
  msg_.to(address);
  return *this;
}

MessageBuilder& MessageBuilder::WithSubject(const std::string& subject) {
  TouchProperties();
  msg_.subject(subject);
  has_subject_ = true;
  return *this;
}

MessageBuilder& MessageBuilder::WithCreationTimestamp(std::chrono::system_clock::time_point t) {
  TouchProperties();
  // AMQP timestamps are whole milliseconds since the Unix epoch; the cast drops the rest, so
  // 1.2345 s becomes 1234.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  msg_.creation_time(proton::timestamp(ms));
  has_creation_ = true;
  return *this;
}

// TTL, priority, durability and application properties do not count as message properties: a
// builder given only these and a payload still fails in Build().
MessageBuilder& MessageBuilder::WithTTL(std::chrono::milliseconds ttl) {
  msg_.ttl(proton::duration(ttl.count()));
  return *this;
}

MessageBuilder& MessageBuilder::WithPriority(std::uint8_t priority) {
  msg_.priority(priority);
  return *this;
}

MessageBuilder& MessageBuilder::WithDurability(bool durable) {
  msg_.durable(durable);
  return *this;
}

MessageBuilder& MessageBuilder::WithProperty(const std::string& key, const proton::scalar& value) {
  msg_.properties().put(key, value);
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const List& list) {
  msg_.body(proton::value(list));
  has_body_ = true;
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const proton::binary& bytes) {
  msg_.body(proton::value(bytes));
  has_body_ = true;
  return *this;
}

MessageBuilder& MessageBuilder::WithPayload(const proton::value& value) {
  // has_body_ is not touched, so Build() reports a missing payload unless an earlier call supplied
  // one.
  if (value.empty()) return *this;  // an absent value leaves the body empty
  if (value.type() == proton::LIST || value.type() == proton::BINARY ||
      value.type() == proton::ARRAY) {
    msg_.body(value);
    has_body_ = true;
    return *this;
  }
  return WithScalarPayload(value);
}

MessageBuilder& MessageBuilder::WithScalarPayload(const proton::value& v) {
  // The number 5 travels as [5], and a table as a list holding one map.
  msg_.body(proton::value(List{v}));
  has_body_ = true;
  return *this;
}

MessageBuilder& MessageBuilder::WithJSONPayload(const std::string& json_text) {
  TouchProperties();
  msg_.content_type("application/json");
  msg_.body(proton::value(json_text));
  has_body_ = true;
  return *this;
}

// The first missing part decides the error. A failed call keeps what was set, including a creation
// time stamped just before the payload check.
errors::Result<Message> MessageBuilder::Build() {
  if (!has_properties_) return errors::New("no message properties set");
  if (!has_subject_) return errors::New("missing required property Subject");
  if (!has_creation_) WithCreationTimestamp(std::chrono::system_clock::now());
  if (!has_body_) return errors::New("missing payload");
  // The move alone would leave the flags set; assigning a fresh builder clears them, so a second
  // Build() fails instead of returning a moved-from message.
  Message out(std::move(msg_));
  *this = MessageBuilder();
  return out;
}

}  // namespace dpx::kdamqp
