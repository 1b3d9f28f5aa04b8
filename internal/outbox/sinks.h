// The peers of the outbox's drainers: the shore broker over the AMQP
// connection, and VT over its client.
#pragma once

#include <memory>
#include <string>

#include "internal/outbox/drainer.h"
#include "pkg/kdamqp/interface.h"
#include "pkg/vantor/client/client.h"

namespace dpx::outbox {

// Sends each entry (an encoded AMQP message) on the link `link_name` to
// `address` as one batch with all of it in flight. Accepted: taken;
// rejected, or a payload that does not decode: refused; released,
// modified, a connection error or a time-out: retry. Each outcome is counted
// in chain monitoring as "<rate_label>_sent_ok" or "_sent_nok".
std::unique_ptr<Sink> NewShoreSink(kdamqp::ConnectionPtr connection, std::string link_name,
                                   std::string address, std::string rate_label);

// Sends each entry (a kept VT request) one after another; the first that VT
// does not take ends the round, so that no later one arrives before it.
// 2xx: taken; 4xx, or a payload that does not decode: refused; 5xx, no
// answer: retry.
std::unique_ptr<Sink> NewVTSink(std::shared_ptr<vantor::client::VTClient> client);

}  // namespace dpx::outbox
