/*
 * Builds simulated JRU telegrams, sends them by UDP at a fixed interval, and reads the driver IDs
 * back out of a telegram. JRURecorder::New turns the source texts into socket addresses and opens
 * one socket for all of them; Start then runs the sending loop on its own thread until Stop.
 * Everything but the stop signal and the sent counter is set before Start and then only read by
 * that thread. STMDriverIDs is the inverse of MakeJRUTelegram as far as the driver ID goes.
 */
#include "tools/simtrain/jru.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/jru/wipers.h"
#include "tools/simtrain/train.h"

namespace dpx::simtrain {

// Splits at the first '='; a missing or empty name is an error. The address is parsed here only to
// reject a bad one early, and the text itself is kept.
errors::Result<JRUSource> ParseJRUSource(const std::string& text) {
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) {
    return errors::Errorf("JRU source {:?} is not NAME=IP:PORT", text);
  }
  JRUSource s{text.substr(0, eq), text.substr(eq + 1)};
  if (auto addr = ParseAddress(s.address); !addr.ok()) return addr.error();
  return s;
}

// The same text gives the same number in every run, with the product wrapping at 32 bits. An empty
// text gives the start value 2166136261.
std::uint32_t DriverNumber(const std::string& driver) {
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : driver) h = (h ^ c) * 16777619u;
  return h;
}

// The cycle is cut to one byte, so the contents repeat after 256 telegrams. Cycle 3 gives 3 in the
// first message and 0x59 in the last. Both STM messages carry the same ID, which shows whether a
// wiper tells packet 177 from packet 176.
jru::Telegram MakeJRUTelegram(std::uint64_t cycle, std::uint32_t driver_id) {
  const auto c = static_cast<std::uint8_t>(cycle);
  std::vector<jru::Telegram> messages{
      jru::NewMessage(1, 20, c),
      jru::NewSTMMessage(2, 177, driver_id),
      jru::NewSTMMessage(2, 176, driver_id),
      jru::NewMessage(7, 96, static_cast<std::uint8_t>(c ^ 0x5A)),
  };
  return jru::Concatenate(messages);
}

errors::Result<std::unique_ptr<JRURecorder>> JRURecorder::New(std::vector<JRUSource> sources,
                                                              std::chrono::nanoseconds interval,
                                                              std::uint32_t driver_id, int ttl) {
  std::unique_ptr<JRURecorder> r(new JRURecorder());
  for (const auto& s : sources) {
    auto addr = ParseAddress(s.address);
    if (!addr.ok()) return addr.error();
    // addresses_ keeps the order of sources_, because Run uses one index for both.
    r->addresses_.push_back(*addr);
  }
  r->sources_ = std::move(sources);
  r->interval_ = interval;
  r->driver_id_ = driver_id;
  r->socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (r->socket_ < 0) return errors::Errorf("socket: {}", std::strerror(errno));
  const unsigned char loop = 1;
  ::setsockopt(r->socket_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(r->socket_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  return r;
}

// The thread must have ended before the socket it sends on is closed.
JRURecorder::~JRURecorder() {
  Stop();
  if (socket_ >= 0) ::close(socket_);
}

void JRURecorder::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void JRURecorder::Stop() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void JRURecorder::Run() {
  std::uint64_t cycle = 0;
  auto next = std::chrono::steady_clock::now();
  while (!stop_.WaitUntil(next)) {
    for (std::size_t i = 0; i < sources_.size(); ++i) {
      const jru::Telegram t = MakeJRUTelegram(cycle, driver_id_);
      const auto n =
          ::sendto(socket_, t.data(), t.size(), 0,
                   reinterpret_cast<const sockaddr*>(&addresses_[i]), sizeof addresses_[i]);
      if (n == static_cast<ssize_t>(t.size())) sent_.fetch_add(1, std::memory_order_relaxed);
      if (on_sent_) on_sent_(sources_[i], t);
    }
    ++cycle;
    // The next time is counted from the planned one, not from now, so the time spent sending does
    // not add up: at 1000 ms the rounds stay due at 0, 1000 and 2000 ms.
    next += interval_;
  }
}

}  // namespace dpx::simtrain

namespace dpx::simtrain {

std::vector<std::uint32_t> STMDriverIDs(std::span<const std::uint8_t> telegram) {
  std::vector<std::uint32_t> ids;
  std::size_t offset = 0;
  auto read = [&](powerbit::Range r) {
    auto v = powerbit::ExtractFromSlice<std::uint64_t>(telegram.subspan(offset), r.Start, r.Length);
    // A failed read counts as 0. For the length this ends the walk, as a zero length would
    // otherwise never advance the offset.
    return v.ok() ? *v : 0;
  };
  while (offset < telegram.size()) {
    if (telegram.size() - offset < 3) return {};
    const std::uint64_t length = read(jru::kMessageLengthLocation);
    // A length past the end makes the whole result empty, including IDs already found.
    if (length == 0 || length > telegram.size() - offset) return {};
    if (length == jru::kSTMMessageLength && read(jru::kMessageIDLocation) == jru::kSTMMessageID &&
        read(jru::kSTMMessageConfiguration.Event) == jru::kSTMEvent &&
        read(jru::kSTMMessageConfiguration.PacketID) == jru::kSTMPacketID) {
      ids.push_back(static_cast<std::uint32_t>(read(jru::kSTMMessageConfiguration.DriverID)));
    }
    offset += length;
  }
  return ids;
}

}  // namespace dpx::simtrain
