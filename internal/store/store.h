// The latest received frame per frame name.
//
// One writer (the message handler) and several periodic readers (the VT
// measurements sender, the AMQP retrievers). Readers get copies, so nothing
// they hold ever changes under them; an entry is replaced by the next frame of
// its name and never removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace dpx::store {

// One frame as received and filtered.
struct Message {
  std::string Frame;   // frame name
  std::string Source;  // "group:port" for UDP, the source system for the bridge
  std::chrono::system_clock::time_point Received;
  std::vector<std::uint8_t> Message;  // the payload, exactly the frame's size
};

struct Measurement {
  store::Message Message;
  // When the handler stored it plus the frame's period. Informational only:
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
  // Copies of the entries of the listed names that have one.
  std::map<std::string, Measurement> GetMeasurements(const std::vector<std::string>& frames) const;
  // Copies of every stored message, in no fixed order.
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
