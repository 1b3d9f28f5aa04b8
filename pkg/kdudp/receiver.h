// Receiver: one receive loop for any number of UDP sockets (multicast groups
// or unicast addresses). One thread waits in epoll on every socket and on an
// eventfd that the stop signal writes to, reads each ready socket in batches
// (recvmmsg) and hands every datagram to its socket's handler on that same
// thread. An idle receiver costs no CPU, a stop is seen at once, and sockets
// can be added (and removed) while the loop runs.
//
//   auto receiver = kdudp::NewReceiver();
//   auto socket = receiver->Add("239.34.0.70:12070",
//       {.datagram = [](std::span<const std::uint8_t> payload,
//                       std::chrono::system_clock::time_point received,
//                       const sockaddr_in& sender) { ... }});
//   receiver->Start(listener_stop, listener_tasks);
//
// Handlers run on the receive thread and must not block: while one runs no
// socket is read (the kernel keeps what arrives, up to the socket's buffer).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/result.h"
#include "pkg/logging/throttle.h"

namespace dpx::kdudp {

// The largest datagram passed on whole; longer ones arrive cut to this length.
inline constexpr std::size_t kBufferSize = 2048;
// Kernel receive buffer asked for on every socket: rides out bursts while the
// thread is busy elsewhere (the kernel caps it at net.core.rmem_max and
// doubles it for its own book-keeping).
inline constexpr int kReceiveBufferBytes = 1 << 20;

// What a socket's datagrams go to; every call is made on the receive thread.
struct Handlers {
  // Each datagram of at least one byte. The bytes are valid during the call
  // only; `received` is the time the loop read it.
  std::function<void(std::span<const std::uint8_t> payload,
                     std::chrono::system_clock::time_point received, const sockaddr_in& sender)>
      datagram;
  // Each empty datagram. Without it the receiver drops them itself with the
  // warning "no data received from UDP connection" (throttled per socket).
  std::function<void(const sockaddr_in& sender)> empty;
  // Datagrams that the kernel dropped on this socket because its buffer was
  // full, as counted since the previous call.
  std::function<void(std::uint64_t dropped)> dropped;
};

// A socket as opened.
struct SocketInfo {
  std::uint64_t id = 0;  // for Remove
  std::string address;   // "ip:port" as resolved
  bool multicast = false;
  std::uint16_t local_port = 0;  // the port bound (useful with port 0)
};

class Receiver : public std::enable_shared_from_this<Receiver> {
 public:
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Resolves "host:port" (host an IPv4 address or a name; an empty host
  // means every local address) and opens the socket: for a multicast group,
  // bound to the group and port with address reuse and joined on the default
  // multicast interface; otherwise bound to the address. Read from now on if
  // the loop runs, else from Start. Safe from any thread.
  errors::Result<SocketInfo> Add(const std::string& address, Handlers handlers);
  // Stops reading the socket and closes it; a batch being handed over when
  // this is called may still reach its handler. False for an unknown id.
  bool Remove(std::uint64_t id);

  // Adds one to the counter and starts the receive thread (once); returns at
  // once. The thread ends on the stop signal (or Stop), after handing over
  // the datagrams it has already read, and then closes every socket.
  void Start(const async::StopSignal& stop, async::TaskCounter& counter);
  void Stop();

  std::size_t SocketCount() const;

  // Asks the loop to show that it still turns: true when it answers within
  // `limit`, or when it is not running (nothing can be stuck). A handler that
  // never returns makes it false.
  bool Alive(std::chrono::milliseconds limit);

 private:
  friend std::shared_ptr<Receiver> NewReceiver();
  Receiver(int epoll_fd, int wake_fd);
  struct Socket;
  void Run();

  const int epoll_fd_;
  const int wake_fd_;
  async::StopSignal stop_;  // the loop's own, derived in Start
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Socket>> sockets_;
  std::uint64_t next_id_ = 1;  // 0 is the wake-up descriptor
  bool started_ = false;
  bool ended_ = false;
  std::optional<async::OnStop> on_stop_;
  // Liveness pings travel through the wake-up descriptor; the loop answers
  // every ping asked for so far.
  std::mutex ping_mu_;
  std::condition_variable ping_cv_;
  std::uint64_t pings_ = 0;
  std::uint64_t pongs_ = 0;
  void AnswerPings();
};

// A receiver with no socket; nothing runs until Start.
std::shared_ptr<Receiver> NewReceiver();

// Splits "host:port"; fails when the port is missing or not a number.
errors::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(const std::string& address);

// "ip:port" of a socket address.
std::string FormatAddress(const sockaddr_in& address);

}  // namespace dpx::kdudp
