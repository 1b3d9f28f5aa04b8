// shoresink: a local shore consumer for development, demonstrations and
// tests. It receives the service's AMQP messages on given addresses and
// writes each as one JSON line with its header, properties, application
// properties and body, every value tagged with the AMQP type it had on the
// wire (a ushort stays "ushort"; nothing is widened), so that the typed
// enumeration lists can be read by position and checked by type.
//
// A value prints as {"type": "<amqp type>", "value": …}; lists and arrays as
// a JSON array of such values, maps as a JSON array of [key, value] pairs in
// wire order, binary as lower-case hex, null as {"type": "null"}.
#pragma once

#include <proton/message.hpp>
#include <proton/value.hpp>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "pkg/async/stop_signal.h"
#include "pkg/kdamqp/interface.h"

namespace dpx::shoresink {

// One value with its AMQP type.
nlohmann::json TypedValue(const proton::value& v);

// One message: {"address", "header": {"durable", "priority", "ttl_ms"},
// "properties": {"to", "subject", "creation_time_ms", "content_type"},
// "application_properties": {key: typed value}, "body": typed value}.
nlohmann::json Describe(const std::string& address, const proton::message& m);

// Receives on `address` until `stop` fires, accepting each message after
// handing its description to `out`. Receive failures other than the stop are
// reported to `failed` (with the error text) and the loop goes on, so that a
// broker that comes and goes is followed through the connection's own
// reconnection. `durable`: a durable subscription, kept by the broker while
// the consumer is away (the connection names the container).
void Consume(const async::StopSignal& stop, kdamqp::Connection& connection,
             const std::string& address, const std::function<void(const nlohmann::json&)>& out,
             const std::function<void(const std::string&)>& failed, bool durable = false);

}  // namespace dpx::shoresink
