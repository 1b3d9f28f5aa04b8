/*
 * Turns received AMQP messages into JSON that keeps each value's wire type, and runs the loop that
 * fetches them. Describe lays out one message and hands the body and the application properties to
 * TypedValue; TypedValue adds the type name and calls Payload, which calls TypedValue again for
 * the elements of lists, arrays and maps, so nested values keep their types too. Consume does this
 * for one address and calls both callbacks on its own thread, so callbacks shared by several
 * consumers need a lock.
 */
#include "tools/shoresink/sink.h"

#include <fmt/format.h>
#include <proton/binary.hpp>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>
#include <proton/decimal.hpp>
#include <proton/symbol.hpp>
#include <proton/timestamp.hpp>
#include <proton/types.hpp>
#include <proton/uuid.hpp>

#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace dpx::shoresink {

namespace {

std::string Printed(const proton::value& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

std::string Hex(const proton::binary& b) {
  std::string out;
  out.reserve(b.size() * 2);
  for (auto byte : b) out += fmt::format("{:02x}", static_cast<unsigned>(byte));
  return out;
}

// Each case reads exactly the stored type, since proton::get<T> throws on a different one. Types
// without a case, such as decimals, reach the default and come out as proton's own text.
nlohmann::json Payload(const proton::value& v) {
  switch (v.type()) {
    case proton::BOOLEAN:
      return proton::get<bool>(v);
    case proton::UBYTE:
      return proton::get<std::uint8_t>(v);
    case proton::USHORT:
      return proton::get<std::uint16_t>(v);
    case proton::UINT:
      return proton::get<std::uint32_t>(v);
    case proton::ULONG:
      return proton::get<std::uint64_t>(v);
    case proton::BYTE:
      return proton::get<std::int8_t>(v);
    case proton::SHORT:
      return proton::get<std::int16_t>(v);
    case proton::INT:
      return proton::get<std::int32_t>(v);
    case proton::LONG:
      return proton::get<std::int64_t>(v);
    case proton::CHAR:
      return static_cast<std::uint32_t>(proton::get<wchar_t>(v));
    case proton::TIMESTAMP:
      return proton::get<proton::timestamp>(v).milliseconds();
    case proton::FLOAT:
      return proton::get<float>(v);
    case proton::DOUBLE:
      return proton::get<double>(v);
    case proton::STRING:
      return proton::get<std::string>(v);
    case proton::SYMBOL:
      return std::string(proton::get<proton::symbol>(v));
    case proton::BINARY:
      return Hex(proton::get<proton::binary>(v));
    case proton::UUID:
      return proton::get<proton::uuid>(v).str();
    case proton::LIST:
    case proton::ARRAY: {
      std::vector<proton::value> items;
      proton::get(v, items);
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : items) out.push_back(TypedValue(item));
      return out;
    }
    // Entries go into a vector of pairs, since a std::map would reorder them and merge equal keys.
    // The result is an array because AMQP keys need not be strings, while JSON object keys must
    // be.
    case proton::MAP: {
      std::vector<std::pair<proton::value, proton::value>> entries;
      proton::get(v, entries);
      nlohmann::json out = nlohmann::json::array();
      for (const auto& [k, val] : entries) {
        out.push_back(nlohmann::json::array({TypedValue(k), TypedValue(val)}));
      }
      return out;
    }
    default:
      return Printed(v);
  }
}

}  // namespace

nlohmann::json TypedValue(const proton::value& v) {
  nlohmann::json out = {{"type", proton::type_name(v.type())}};
  if (v.type() != proton::NULL_TYPE) out["value"] = Payload(v);
  return out;
}

nlohmann::json Describe(const std::string& address, const proton::message& m) {
  nlohmann::json out;
  out["address"] = address;
  out["header"] = {
      {"durable", m.durable()}, {"priority", m.priority()}, {"ttl_ms", m.ttl().milliseconds()}};
  nlohmann::json props = {{"to", m.to()},
                          {"subject", m.subject()},
                          {"creation_time_ms", m.creation_time().milliseconds()}};
  if (!m.content_type().empty()) props["content_type"] = m.content_type();
  out["properties"] = std::move(props);
  // Starts as an empty object so that a message without application properties shows {} and not
  // null.
  nlohmann::json app = nlohmann::json::object();
  if (!m.properties().empty()) {
    std::vector<std::pair<proton::value, proton::value>> entries;
    proton::get(m.properties().value(), entries);
    for (const auto& [k, v] : entries) {
      // A key that is not a string is indexed by its printed text; if two keys give the same text,
      // the later one replaces the earlier.
      app[k.type() == proton::STRING ? proton::get<std::string>(k) : Printed(k)] = TypedValue(v);
    }
  }
  out["application_properties"] = std::move(app);
  out["body"] = TypedValue(m.body());
  return out;
}

void Consume(const async::StopSignal& stop, kdamqp::Connection& connection,
             const std::string& address, const std::function<void(const nlohmann::json&)>& out,
             const std::function<void(const std::string&)>& failed, bool durable) {
  // A durable subscription is found again by container id and link name, so the name depends on
  // the address alone and stays the same from run to run.
  const std::string link = "shoresink-" + address;
  kdamqp::ReceiverOptions options;
  options.credit = 100;
  if (durable) {
    // The broker keeps the subscription, and what arrives for it, while the
    // consumer is away and across its own restarts.
    options.durability = kdamqp::Durability::kUnsettledState;
    options.expiry_policy = kdamqp::ExpiryPolicy::kNever;
  }
  while (!stop.IsStopped()) {
    auto received = connection.Receive(stop, link, address, options);
    if (!received.ok()) {
      if (stop.IsStopped()) return;
      // A passed deadline only means that nothing came in time: it is not reported and the loop
      // asks again at once.
      if (!errors::Is(received.error(), kdamqp::ErrDeadlineExceeded) && failed) {
        failed(received.error().Message());
        // Not a busy loop while the broker is away.
        stop.WaitFor(std::chrono::milliseconds(500));
      }
      continue;
    }
    // Output comes before acceptance: if the process dies in between, the message is still
    // unsettled, whereas the other order could lose one the broker already counts as done.
    out(Describe(address, received->message.amqp()));
    connection.AcceptMessage(stop, link, received->message);
  }
}

}  // namespace dpx::shoresink
