/*
 * Turns messages into the byte strings the outbox stores, and back. AMQP messages go through
 * Proton's codec, whose exceptions become error results here; VT requests use a frame that
 * PutField writes and TakeField reads in the same order. The sinks decode an entry just before
 * sending it and refuse, rather than retry, one that does not decode.
 */
#include "internal/outbox/payload.h"

#include <proton/error.hpp>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

namespace dpx::outbox {
namespace {

// DecodeVT turns down any other value, so after a change here the VT entries already in a store
// are refused.
constexpr char kVTFormat = 1;

void PutField(std::string& out, std::string_view field) {
  // The length has two bytes, so a field is cut at 65535 bytes to keep length and content in step.
  const auto n = static_cast<std::uint16_t>(std::min<std::size_t>(field.size(), 0xFFFF));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(field.substr(0, n));
}

bool TakeField(std::string_view& in, std::string& field) {
  if (in.size() < 2) return false;
  // The casts keep a signed char from extending its sign: bytes 0x01 0x2C give 256 + 44 = 300.
  const std::size_t n = (static_cast<std::uint8_t>(in[0]) << 8) | static_cast<std::uint8_t>(in[1]);
  in.remove_prefix(2);
  if (in.size() < n) return false;
  field.assign(in.substr(0, n));
  in.remove_prefix(n);
  return true;
}

}  // namespace

errors::Result<std::string> EncodeAMQP(const kdamqp::Message& message) {
  try {
    std::vector<char> bytes;
    message.amqp().encode(bytes);
    return std::string(bytes.begin(), bytes.end());
  } catch (const std::exception& e) {
    return errors::Errorf("cannot encode the AMQP message: {}", e.what());
  }
}

errors::Result<kdamqp::Message> DecodeAMQP(std::string_view payload) {
  // Every section of a message is a described type whose descriptor is a
  // small or full ulong: Proton itself reads much else without complaint.
  if (payload.size() < 3 || payload[0] != 0x00 ||
      (static_cast<std::uint8_t>(payload[1]) != 0x53 &&
       static_cast<std::uint8_t>(payload[1]) != 0x80)) {
    return errors::New("cannot decode the AMQP message: not an encoded message");
  }
  try {
    proton::message m;
    m.decode(std::vector<char>(payload.begin(), payload.end()));
    return kdamqp::Message(std::move(m));
  } catch (const std::exception& e) {
    return errors::Errorf("cannot decode the AMQP message: {}", e.what());
  }
}

std::string EncodeVT(const VTRequest& request) {
  std::string out;
  // Six is the format byte, the type byte and two lengths of two bytes.
  out.reserve(6 + request.method.size() + request.path.size() + request.json.size());
  out.push_back(kVTFormat);
  out.push_back(static_cast<char>(request.type));
  PutField(out, request.method);
  PutField(out, request.path);
  out.append(request.json);
  return out;
}

errors::Result<VTRequest> DecodeVT(std::string_view payload) {
  static const errors::Error kBad = errors::New("not a kept VT request");
  if (payload.size() < 2 || payload[0] != kVTFormat) return kBad;
  VTRequest r;
  r.type = static_cast<vantor::messages::MessageType>(static_cast<std::uint8_t>(payload[1]));
  payload.remove_prefix(2);
  if (!TakeField(payload, r.method) || !TakeField(payload, r.path)) return kBad;
  // The JSON carries no length: whatever follows the path is taken, even nothing.
  r.json.assign(payload);
  return r;
}

}  // namespace dpx::outbox
