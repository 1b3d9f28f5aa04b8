// The simulated juridical recorder (JRU): every interval one telegram per
// configured source, sent by UDP to the source's address. A telegram holds
// several messages, among them the 55-byte STM message (identifier 14,
// event 2, packet 177) that carries the driver's ID, which the service must
// wipe before forwarding.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/jru/telegram.h"
#include "pkg/async/stop_signal.h"
#include "pkg/errors/result.h"

namespace dpx::simtrain {

struct JRUSource {
  std::string name;     // the source's name, as in jru.sources
  std::string address;  // "239.192.20.1:20001"
};

// Parses "NAME=IP:PORT".
errors::Result<JRUSource> ParseJRUSource(const std::string& text);

// A telegram of four messages: a plain one, the STM message with the
// driver's ID, an STM message of another packet, and a longer plain one.
// `cycle` varies the contents from telegram to telegram.
jru::Telegram MakeJRUTelegram(std::uint64_t cycle, std::uint32_t driver_id);

// The 32-bit driver ID put into the STM message for a driver text.
std::uint32_t DriverNumber(const std::string& driver);

class JRURecorder {
 public:
  // Opens the sending socket; checks every address.
  static errors::Result<std::unique_ptr<JRURecorder>> New(std::vector<JRUSource> sources,
                                                          std::chrono::nanoseconds interval,
                                                          std::uint32_t driver_id, int ttl = 1);
  ~JRURecorder();
  JRURecorder(const JRURecorder&) = delete;
  JRURecorder& operator=(const JRURecorder&) = delete;

  // Called on the sending thread with each telegram sent; set before Start.
  void SetOnSent(std::function<void(const JRUSource&, const jru::Telegram&)> fn) {
    on_sent_ = std::move(fn);
  }
  void Start();
  void Stop();
  std::uint64_t SentCount() const { return sent_.load(); }

 private:
  JRURecorder() = default;
  void Run();

  std::vector<JRUSource> sources_;
  std::vector<sockaddr_in> addresses_;
  std::chrono::nanoseconds interval_{0};
  std::uint32_t driver_id_ = 0;
  int socket_ = -1;
  std::function<void(const JRUSource&, const jru::Telegram&)> on_sent_;
  async::StopSignal stop_;
  std::thread thread_;
  std::atomic<std::uint64_t> sent_{0};
};

}  // namespace dpx::simtrain

namespace dpx::simtrain {

// The driver IDs of the STM messages (identifier 14, event 2, packet 177) of
// a telegram, in order; empty when the telegram's messages do not cover it.
std::vector<std::uint32_t> STMDriverIDs(std::span<const std::uint8_t> telegram);

}  // namespace dpx::simtrain
