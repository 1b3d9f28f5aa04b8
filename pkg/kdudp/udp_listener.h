// UDPListener: receives UDP datagrams on one address (multicast group or
// unicast) and hands each one, whole and without copying, to an output queue.
//
// The receive task waits in poll() on the socket and on an eventfd that the
// stop signal writes to, so an idle listener costs no CPU at all and a stop is
// seen at once (never later than the datagram being handed over, see Start).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/async/queue.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/result.h"

namespace dpx::kdudp {

// One received datagram; the reader owns it.
using Datagram = std::vector<std::uint8_t>;
using DatagramQueue = async::Queue<Datagram>;

// Takes each datagram straight from the listener's receive task, so no other
// task has to be woken for it. Consume may block (the listener then reads
// nothing more until it returns); it returns false when it takes no more
// datagrams (the listener drops that one and goes on reading; only its stop
// signal ends it).
class DatagramConsumer {
 public:
  virtual ~DatagramConsumer() = default;
  virtual bool Consume(Datagram&& datagram) = 0;
};

// The largest datagram passed on whole; longer ones arrive cut to this length.
inline constexpr std::size_t kBufferSize = 2048;
// Kernel receive buffer asked for on every socket: rides out bursts of ~1,300
// frame datagrams per socket while the pipeline is busy (the kernel caps it at
// net.core.rmem_max and doubles it for its own book-keeping).
inline constexpr int kReceiveBufferBytes = 1 << 20;

class UDPListener : public std::enable_shared_from_this<UDPListener> {
 public:
  ~UDPListener();
  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  // Adds one to the counter and starts the receive task; returns at once.
  // The task ends on the stop signal; if it is handing a datagram over at
  // that moment it first waits until the reader takes it or closes the queue.
  void Start(const async::StopSignal& stop, async::TaskCounter& counter);

  // "ip:port" as resolved.
  const std::string& Address() const { return address_; }
  bool IsMulticast() const { return multicast_; }
  std::chrono::nanoseconds ReceiveTimeout() const { return receive_timeout_; }
  // The local port the socket is bound to (useful with port 0).
  std::uint16_t LocalPort() const;

 private:
  friend errors::Result<std::shared_ptr<UDPListener>> NewUDPListener(
      const std::string&, std::shared_ptr<DatagramConsumer>, std::chrono::nanoseconds);
  UDPListener(std::string address, bool multicast, int fd, std::shared_ptr<DatagramConsumer> out,
              std::chrono::nanoseconds receive_timeout);
  void Run(const async::StopSignal& stop);

  std::string address_;
  bool multicast_;
  int fd_;
  std::shared_ptr<DatagramConsumer> out_;
  std::chrono::nanoseconds receive_timeout_;
  bool started_ = false;
};

// Resolves "host:port" (host an IPv4 address or a name; an empty host means
// every local address) and opens the socket: for a multicast group, bound to
// the group and port with address reuse and joined on the default multicast
// interface; otherwise bound to the address. Nothing is read yet.
//
// The receive time-out is kept for callers that size their expectations on
// it; the task does not need it to notice the stop signal.
errors::Result<std::shared_ptr<UDPListener>> NewUDPListener(
    const std::string& address, std::shared_ptr<DatagramQueue> out,
    std::chrono::nanoseconds receive_timeout);

// The same, handing each datagram to `consumer` in the receive task itself.
errors::Result<std::shared_ptr<UDPListener>> NewUDPListener(
    const std::string& address, std::shared_ptr<DatagramConsumer> consumer,
    std::chrono::nanoseconds receive_timeout);

// Splits "host:port"; fails when the port is missing or not a number.
errors::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(const std::string& address);

}  // namespace dpx::kdudp
