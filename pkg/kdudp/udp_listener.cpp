/*
 * Receives datagrams from one UDP socket on a thread of its own and passes each to a consumer.
 * NewUDPListener resolves the address and opens the socket first, so a bad address or a failed
 * bind is returned before any thread exists; Start then launches Run once. Run sleeps in poll on
 * the socket and on an eventfd that the stop signal writes to, drains the socket and hands each
 * datagram over on that same thread, so a slow consumer holds up reading. Run closes the socket as
 * it ends, so a listener serves for one run.
 */
#include "pkg/kdudp/udp_listener.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "pkg/logging/logger.h"

namespace dpx::kdudp {
namespace {

// Reads errno, so call it straight after the failing call, before anything else can overwrite the
// value.
errors::Error SysError(std::string_view what) {
  return errors::Errorf("{}: {}", what, std::strerror(errno));
}

// Tries the host as a literal IPv4 address first and asks the resolver only if that fails; the
// lookup can block the calling thread.
errors::Result<sockaddr_in> Resolve(const std::string& address) {
  auto split = SplitHostPort(address);
  if (!split.ok()) return split.error();
  const auto& [host, port] = split.value();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (host.empty()) {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return sa;
  }
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) == 1) return sa;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    return errors::Errorf("lookup {}: {}", host, gai_strerror(rc));
  }
  // Takes the first result. The cast holds because the hints admit IPv4 only, and the port stays
  // the one set above.
  sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return sa;
}

std::string Format(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(sa.sin_port));
}

errors::Result<int> Open(const sockaddr_in& sa, bool multicast) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket");
  auto fail = [fd](std::string_view what) {
    // The error is built before close, which may change errno.
    errors::Error err = SysError(what);
    close(fd);
    return err;
  };
  int one = 1;
  // Must precede bind to have an effect. Only group sockets get it, so several listeners can share
  // one group and port.
  if (multicast && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail("setsockopt SO_REUSEADDR");
  }
  int rcvbuf = kReceiveBufferBytes;
  // Best effort: the kernel silently caps the size; a refusal is no reason to
  // give up the frame.
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  // For a group this binds to the group address itself, so datagrams sent to another group on the
  // same port are not delivered here.
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(fmt::format("bind {}", Format(sa)));
  }
  if (multicast) {
    ip_mreq mreq{};
    mreq.imr_multiaddr = sa.sin_addr;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      return fail(fmt::format("join group {}", Format(sa)));
    }
  }
  return fd;
}

// Hands each datagram over through a queue, waiting for the reader; a reader
// that ends closes the queue, which releases the send.
class QueueConsumer final : public DatagramConsumer {
 public:
  explicit QueueConsumer(std::shared_ptr<DatagramQueue> queue) : queue_(std::move(queue)) {}
  bool Consume(Datagram&& datagram) override {
    // Only a closed queue counts as a refusal; any other status reports the datagram as consumed.
    return queue_->Send(std::move(datagram)) != async::QueueStatus::kClosed;
  }

 private:
  std::shared_ptr<DatagramQueue> queue_;
};

}  // namespace

errors::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(const std::string& address) {
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return errors::Errorf("address {}: missing port in address", address);
  }
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  // The split is at the last colon, so a further one lands in the host: "::1:5000" gives the host
  // "::1" and is rejected.
  if (host.find(':') != std::string::npos) {
    return errors::Errorf("address {}: too many colons in address", address);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // from_chars stops at the first non-digit without an error, so "12x" yields 12 and only the end
  // check catches it. Port 0 passes and lets the kernel choose.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      value > 65535) {
    return errors::Errorf("address {}: invalid port {:?}", address, port_text);
  }
  return std::pair{host, static_cast<std::uint16_t>(value)};
}

errors::Result<std::shared_ptr<UDPListener>> NewUDPListener(
    const std::string& address, std::shared_ptr<DatagramQueue> out,
    std::chrono::nanoseconds receive_timeout) {
  return NewUDPListener(address, std::make_shared<QueueConsumer>(std::move(out)), receive_timeout);
}

errors::Result<std::shared_ptr<UDPListener>> NewUDPListener(
    const std::string& address, std::shared_ptr<DatagramConsumer> out,
    std::chrono::nanoseconds receive_timeout) {
  auto sa = Resolve(address);
  if (!sa.ok()) return sa.error();
  bool multicast = IN_MULTICAST(ntohl(sa->sin_addr.s_addr));
  std::string resolved = Format(*sa);
  if (multicast) logging::Trace(fmt::format("{} is a multicast address", resolved));
  auto fd = Open(*sa, multicast);
  if (!fd.ok()) return fd.error();
  logging::Trace(fmt::format("listening on {}", resolved));
  return std::shared_ptr<UDPListener>(
      new UDPListener(resolved, multicast, *fd, std::move(out), receive_timeout));
}

UDPListener::UDPListener(std::string address, bool multicast, int fd,
                         std::shared_ptr<DatagramConsumer> out,
                         std::chrono::nanoseconds receive_timeout)
    : address_(std::move(address)),
      multicast_(multicast),
      fd_(fd),
      out_(std::move(out)),
      receive_timeout_(receive_timeout) {}

UDPListener::~UDPListener() {
  // Run leaves -1 behind after closing the socket, so this closes it only for a listener whose
  // loop never ran.
  if (fd_ >= 0) close(fd_);
}

std::uint16_t UDPListener::LocalPort() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // Yields 0 once the socket is closed. For a listener opened on port 0 this is the way to learn
  // the real port.
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

void UDPListener::Start(const async::StopSignal& stop, async::TaskCounter& counter) {
  if (started_) return;
  started_ = true;
  logging::Debug(fmt::format("starting udp listener {} routine", address_));
  // The thread holds its own reference, so the listener outlives Run even if the caller drops it.
  auto self = shared_from_this();
  async::Go(
      [self, stop] {
        async::SetThreadName("udp-listener");
        self->Run(stop);
      },
      &counter);
}

void UDPListener::Run(const async::StopSignal& stop) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    logging::Error("error reading datagram from UDP connection", {{"error", SysError("eventfd")}});
  }
  {
    // Destroyed before the eventfd is closed: a running callback finishes
    // first, so it never writes to a reused descriptor.
    async::OnStop on_stop(stop, [wake] {
      std::uint64_t one = 1;
      if (wake >= 0) (void)!write(wake, &one, sizeof one);
    });
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    while (!stop.IsStopped()) {
      // With the eventfd the wait has no time limit, since a stop wakes it. Without it only the
      // socket is polled, and the 10 ms limit makes the loop look at the stop flag again.
      int ready = poll(fds, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 10);
      if (ready < 0) {
        if (errno != EINTR) {
          logging::Error("error reading datagram from UDP connection",
                         {{"error", SysError("poll")}});
        }
        continue;
      }
      // Drain everything queued in the socket before waiting again.
      while (!stop.IsStopped()) {
        // A new buffer each time, because the consumer takes it over by move. A datagram longer
        // than kBufferSize is cut to that length by recv.
        Datagram buf(kBufferSize);
        ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
          // The socket is empty: the normal way out of the drain and back to poll.
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          if (errno == EINTR) continue;
          logging::Error("error reading datagram from UDP connection",
                         {{"error", SysError("recv")}});
          break;
        }
        if (n == 0) {
          logging::Warning("no data received from UDP connection", {{"address", address_}});
          continue;
        }
        buf.resize(static_cast<std::size_t>(n));
        // May wait for the reader: the readers are stopped after the
        // listeners, and a reader that ends refuses further datagrams,
        // which releases this hand-over.
        if (!out_->Consume(std::move(buf))) break;
      }
    }
  }
  if (wake >= 0) close(wake);
  logging::Debug(fmt::format("udp listener {} received done signal", address_));
  close(fd_);
  // Keeps the destructor from closing a descriptor number that may belong to something else by
  // then.
  fd_ = -1;
}

}  // namespace dpx::kdudp
