// How a message is kept in the outbox: exactly as it goes on the wire.
//
// Shore streams keep the whole AMQP message (properties, creation time,
// sequence number, body) in Proton's encoding; the VT stream keeps the
// request: method, path and the document's JSON text.
//
//   auto payload = outbox::EncodeAMQP(message);          // producer
//   box->Append(outbox::StreamId::kShoreJRU, seq, *payload);
//   auto back = outbox::DecodeAMQP(entry.payload);        // drainer
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/result.h"
#include "pkg/kdamqp/interface.h"
#include "pkg/vantor/messages/messages.h"

namespace dpx::outbox {

errors::Result<std::string> EncodeAMQP(const kdamqp::Message& message);
// Fails on bytes that are no encoded AMQP message.
errors::Result<kdamqp::Message> DecodeAMQP(std::string_view payload);

// One VT request as it is kept.
struct VTRequest {
  std::string method;  // "PUT" or "POST"
  std::string path;    // e.g. "/v2/trainsystemsmonitoringdataconditionmonitoringevents"
  vantor::messages::MessageType type = vantor::messages::kTypeUnknown;
  std::string json;  // the document as VT gets it
};

// A small frame: a format byte, the type, the method and path each after a
// two-byte big-endian length, then the JSON text to the end.
std::string EncodeVT(const VTRequest& request);
// Fails on a frame that is cut short or of another format.
errors::Result<VTRequest> DecodeVT(std::string_view payload);

}  // namespace dpx::outbox
