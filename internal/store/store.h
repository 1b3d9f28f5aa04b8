// The latest received frame per frame name.
//
// One writer (the frame pipeline) and several periodic readers (the VT
// measurements sender, the AMQP retrievers). A stored payload is never
// changed: readers share its bytes with the store instead of copying them,
// and what they hold stays as it was when the next frame of the name
// replaces the entry. An entry is never removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace dpx::store {

// Immutable payload bytes, shared by the store and every reader. Made from a
// vector (taking it over) or from bytes already shared; reads like a
// constant byte vector.
class Payload {
 public:
  using Bytes = std::vector<std::uint8_t>;

  Payload() = default;
  // Takes the bytes over (implicit, so a vector can stand where a payload is
  // wanted).
  Payload(Bytes bytes)  // NOLINT(google-explicit-constructor)
      : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
  explicit Payload(std::shared_ptr<const Bytes> shared) : bytes_(std::move(shared)) {}

  const Bytes& bytes() const { return bytes_ ? *bytes_ : Empty(); }
  operator const Bytes&() const { return bytes(); }  // NOLINT(google-explicit-constructor)
  // The shared bytes themselves (never null), for readers that keep them.
  std::shared_ptr<const Bytes> Shared() const {
    return bytes_ ? bytes_ : std::make_shared<const Bytes>();
  }

  std::size_t size() const { return bytes().size(); }
  bool empty() const { return bytes().empty(); }
  const std::uint8_t* data() const { return bytes().data(); }
  const std::uint8_t* begin() const { return bytes().data(); }
  const std::uint8_t* end() const { return bytes().data() + bytes().size(); }
  std::uint8_t operator[](std::size_t i) const { return bytes()[i]; }
  std::span<const std::uint8_t> span() const { return bytes(); }

  friend bool operator==(const Payload& a, const Payload& b) { return a.bytes() == b.bytes(); }
  friend bool operator==(const Payload& a, const Bytes& b) { return a.bytes() == b; }

 private:
  static const Bytes& Empty();
  std::shared_ptr<const Bytes> bytes_;
};

// One frame as received and filtered: the one frame type from reception to
// the readers of the store.
struct Message {
  std::string Frame;   // frame name
  std::string Source;  // "group:port" for UDP, the source system for the bridge
  std::chrono::system_clock::time_point Received;
  Payload Message;  // the payload, exactly the frame's size for UDP
};

struct Measurement {
  store::Message Message;
  // When the frame was stored plus the frame's period. Informational only:
  // an entry stays until a newer frame of the same name replaces it.
  std::chrono::system_clock::time_point ExpiresAt;
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stores under the name, replacing any earlier entry.
  void Add(const std::string& frame, Measurement measurement);
  // The same without building a Measurement first: the entry's texts are
  // overwritten in place, so a frame stored again allocates no text.
  void Put(const std::string& frame, const std::string& source,
           std::chrono::system_clock::time_point received, Payload payload,
           std::chrono::system_clock::time_point expires_at);
  // Copies of the entries of the listed names that have one (payload bytes
  // shared).
  std::map<std::string, Measurement> GetMeasurements(const std::vector<std::string>& frames) const;
  // Copies of every stored message, in no fixed order (payload bytes shared).
  std::vector<Message> GetAllMessages() const;
  // True until the first frame is stored.
  bool IsEmpty() const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Measurement> entries_;
};

// `New` of the store package: an empty store.
inline std::shared_ptr<Store> New() { return std::make_shared<Store>(); }

}  // namespace dpx::store
