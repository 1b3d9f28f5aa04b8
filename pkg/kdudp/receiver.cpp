/*
 * Receives UDP datagrams for many sockets on one thread, using epoll and batched reads, and hands
 * each datagram to the handlers of its socket. Add opens and registers a socket, Start launches
 * the thread that runs Run, and Remove or the end of Run gives the socket up. The socket map is
 * shared between callers and the thread under mu_, while ping_mu_ guards the ping counters alone.
 * An eventfd interrupts the wait, both for a stop and for the liveness check in Alive.
 */
#include "pkg/kdudp/receiver.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "pkg/logging/logger.h"

namespace dpx::kdudp {
namespace {

// Datagrams read per recvmmsg call, and calls per socket before the loop
// turns to the next ready socket (so one busy group cannot starve the rest).
constexpr unsigned kBatch = 32;
// With 32 datagrams per batch, one socket yields at most 4 * 32 = 128 datagrams before the next
// ready one gets its turn.
constexpr int kBatchesPerTurn = 4;
constexpr int kMaxEvents = 64;

// Reads errno, so it has to run before any other call that could change it.
errors::Error SysError(std::string_view what) {
  return errors::Errorf("{}: {}", what, std::strerror(errno));
}

// Turns "host:port" into an IPv4 address. An empty host, as in ":5000", means all interfaces, a
// dotted address is used directly, and anything else goes through a name lookup, which can block.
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
  // The hints ask for AF_INET only, which makes this cast valid. The first address found is used
  // and copied out before the list is freed.
  sa.sin_addr = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return sa;
}

// On success the caller owns the descriptor; on failure it is already closed.
errors::Result<int> Open(const sockaddr_in& sa, bool multicast) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket");
  auto fail = [fd](std::string_view what) {
    // The error text is built before close, which could overwrite errno.
    errors::Error err = SysError(what);
    close(fd);
    return err;
  };
  int one = 1;
  // Lets several sockets bind the same group and port. A unicast address goes without it, so
  // binding one that is already taken fails.
  if (multicast && setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return fail("setsockopt SO_REUSEADDR");
  }
  int rcvbuf = kReceiveBufferBytes;
  // Best effort: the kernel silently caps the size, and a refusal is no
  // reason to give up the frame; nor is a kernel without drop counts.
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  (void)setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &one, sizeof one);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(fmt::format("bind {}", FormatAddress(sa)));
  }
  if (multicast) {
    ip_mreq mreq{};
    mreq.imr_multiaddr = sa.sin_addr;
    // No fixed interface: the kernel chooses the one on which the group is joined.
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
      return fail(fmt::format("join group {}", FormatAddress(sa)));
    }
  }
  return fd;
}

// Gives the port the kernel chose when the address asked for port 0, and 0 if the query fails.
std::uint16_t BoundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

// The buffers of one recvmmsg batch, reused for every call of the loop.
struct Batch {
  // Room for one control message with the 32-bit drop count; CMSG_SPACE adds the header and
  // padding.
  static constexpr std::size_t kControl = CMSG_SPACE(sizeof(std::uint32_t));
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kBatch * kBufferSize);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_in, kBatch> from{};
  std::array<std::array<std::uint8_t, kControl>, kBatch> control{};

  // Needed before each recvmmsg, because the kernel overwrites the name and control lengths with
  // what it delivered. The headers point into this object's own arrays, so a batch must not be
  // copied or moved between Reset and the read.
  void Reset() {
    for (unsigned i = 0; i < kBatch; ++i) {
      iov[i] = {data.data() + i * kBufferSize, kBufferSize};
      msghdr& h = msgs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &from[i];
      h.msg_namelen = sizeof from[i];
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = control[i].data();
      h.msg_controllen = kControl;
      msgs[i].msg_len = 0;
    }
  }
};

// The kernel's count of datagrams dropped on the socket so far, if the
// message carries it.
std::optional<std::uint32_t> DropCount(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
      std::uint32_t n = 0;
      // Copied bytewise, as the payload need not be aligned for a direct read.
      std::memcpy(&n, CMSG_DATA(c), sizeof n);
      return n;
    }
  }
  return std::nullopt;
}

}  // namespace

// Owns the descriptor and closes it with the last reference. The receive thread holds a reference
// while reading, so a concurrent Remove cannot close the descriptor under it or let its number be
// reused.
struct Receiver::Socket {
  std::uint64_t id;
  int fd;
  std::string address;
  Handlers handlers;
  // Touched by the receive thread only.
  std::uint32_t drops_seen = 0;
  logging::LogThrottle empty_warnings;

  Socket(std::uint64_t i, int f, std::string a, Handlers h)
      : id(i), fd(f), address(std::move(a)), handlers(std::move(h)) {}
  ~Socket() { close(fd); }
};

std::string FormatAddress(const sockaddr_in& sa) {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  return fmt::format("{}:{}", ip, ntohs(sa.sin_port));
}

errors::Result<std::pair<std::string, std::uint16_t>> SplitHostPort(const std::string& address) {
  // Splits at the last colon; a colon left in the host is then refused, so "[::1]:5000" is an
  // error and not an IPv6 address.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    return errors::Errorf("address {}: missing port in address", address);
  }
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (host.find(':') != std::string::npos) {
    return errors::Errorf("address {}: too many colons in address", address);
  }
  unsigned value = 0;
  // Parsing as unsigned refuses a sign or leading blanks, the end check refuses "80x", and the
  // range check refuses 65536.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      value > 65535) {
    return errors::Errorf("address {}: invalid port {:?}", address, port_text);
  }
  return std::pair{host, static_cast<std::uint16_t>(value)};
}

// Returns a receiver even when a descriptor could not be created; the failure is only logged.
std::shared_ptr<Receiver> NewReceiver() {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep >= 0 && wake >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The value 0 marks the eventfd in Run, so a socket's id must never be 0.
    ev.data.u64 = 0;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) {
      logging::Error("error reading datagram from UDP connection",
                     {{"error", SysError("epoll_ctl")}});
    }
  } else {
    logging::Error("error reading datagram from UDP connection", {{"error", SysError("epoll")}});
  }
  return std::shared_ptr<Receiver>(new Receiver(ep, wake));
}

Receiver::Receiver(int epoll_fd, int wake_fd) : epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}

Receiver::~Receiver() {
  // The stop callback writes to the wake descriptor, so it is dropped before that descriptor is
  // closed.
  on_stop_.reset();
  sockets_.clear();
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

errors::Result<SocketInfo> Receiver::Add(const std::string& address, Handlers handlers) {
  auto sa = Resolve(address);
  if (!sa.ok()) return sa.error();
  const bool multicast = IN_MULTICAST(ntohl(sa->sin_addr.s_addr));
  std::string resolved = FormatAddress(*sa);
  if (multicast) logging::Trace(fmt::format("{} is a multicast address", resolved));
  auto fd = Open(*sa, multicast);
  if (!fd.ok()) return fd.error();
  logging::Trace(fmt::format("listening on {}", resolved));

  SocketInfo info{0, resolved, multicast, BoundPort(*fd)};
  std::lock_guard lock(mu_);
  info.id = next_id_++;
  // From here on the object owns the descriptor, so the early returns below close it.
  auto socket = std::make_shared<Socket>(info.id, *fd, resolved, std::move(handlers));
  if (ended_) return info;  // the loop is over: opened, never read
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = info.id;
  // An event may arrive before the map has the entry, but the receive thread then waits for mu_,
  // which is held until the socket is stored.
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket->fd, &ev) != 0) {
    return SysError(fmt::format("watch {}", resolved));
  }
  sockets_.emplace(info.id, std::move(socket));
  if (started_) logging::Debug(fmt::format("starting udp listener {} routine", resolved));
  return info;
}

// Stops further events for the socket but does not wait for the thread: a turn already under way
// may still call the handlers after this returns, so what they use must live on for that time.
bool Receiver::Remove(std::uint64_t id) {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mu_);
    auto it = sockets_.find(id);
    if (it == sockets_.end()) return false;
    socket = std::move(it->second);
    sockets_.erase(it);
    (void)epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket->fd, nullptr);
  }
  logging::Debug(fmt::format("udp listener {} received done signal", socket->address));
  return true;
}

std::size_t Receiver::SocketCount() const {
  std::lock_guard lock(mu_);
  return sockets_.size();
}

// A second call does nothing. Sockets may be added before or after it.
void Receiver::Start(const async::StopSignal& stop, async::TaskCounter& counter) {
  {
    std::lock_guard lock(mu_);
    if (started_) return;
    started_ = true;
    stop_ = stop.Derive();
    for (const auto& [id, s] : sockets_) {
      logging::Debug(fmt::format("starting udp listener {} routine", s->address));
    }
  }
  const int wake = wake_fd_;
  // Run waits in epoll without a timeout, so a stop has to make the eventfd readable to be
  // noticed. The callback captures just the descriptor number, not the receiver.
  on_stop_.emplace(stop_, [wake] {
    std::uint64_t one = 1;
    if (wake >= 0) (void)!write(wake, &one, sizeof one);
  });
  // This reference keeps the receiver, and with it both descriptors, alive until Run has returned.
  auto self = shared_from_this();
  async::Go(
      [self] {
        async::SetThreadName("udp-receiver");
        self->Run();
      },
      &counter);
}

// Only signals the thread and does not wait for it; before Start it has no effect.
void Receiver::Stop() {
  std::lock_guard lock(mu_);
  if (started_) stop_.Cancel();
}

// Tells whether the receive thread still gets round to its loop within the limit. A handler that
// blocks makes this false, because pings are answered on that same thread. A receiver not started
// or already ended counts as alive.
bool Receiver::Alive(std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu_);
    if (!started_ || ended_) return true;
  }
  std::unique_lock lock(ping_mu_);
  // Works like a ticket: if pings_ goes from 3 to 4, this caller waits until pongs_ reaches 4. A
  // later caller's answer, say 5, satisfies it too.
  const std::uint64_t want = ++pings_;
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  return ping_cv_.wait_for(lock, limit, [&] { return pongs_ >= want; });
}

void Receiver::AnswerPings() {
  std::lock_guard lock(ping_mu_);
  // Answers all pings so far at once, since several writes to an eventfd can merge into a single
  // wake-up.
  pongs_ = pings_;
  ping_cv_.notify_all();
}

void Receiver::Run() {
  std::array<epoll_event, kMaxEvents> events{};
  Batch batch;
  while (!stop_.IsStopped()) {
    int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents, epoll_fd_ >= 0 ? -1 : 10);
    if (n < 0) {
      if (errno != EINTR) {
        logging::Error("error reading datagram from UDP connection",
                       {{"error", SysError("epoll_wait")}});
      }
      continue;
    }
    for (int i = 0; i < n && !stop_.IsStopped(); ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == 0) {  // the stop's wake-up, or a liveness ping
        // Reading resets the eventfd's counter; otherwise epoll would report it again at once,
        // round after round.
        std::uint64_t count = 0;
        (void)!read(wake_fd_, &count, sizeof count);
        AnswerPings();
        continue;
      }
      // The lock is held only for the lookup, so handlers run without it and may call Add or
      // Remove.
      std::shared_ptr<Socket> socket;
      {
        std::lock_guard lock(mu_);
        if (auto it = sockets_.find(id); it != sockets_.end()) socket = it->second;
      }
      if (!socket) continue;  // removed meanwhile
      // Data left over after the last batch is not lost: epoll is level-triggered here and reports
      // the socket again.
      for (int turn = 0; turn < kBatchesPerTurn && !stop_.IsStopped(); ++turn) {
        batch.Reset();
        int got = recvmmsg(socket->fd, batch.msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            logging::Error("error reading datagram from UDP connection",
                           {{"error", SysError("recvmmsg")}, {"address", socket->address}});
          }
          break;
        }
        // One time for the whole batch, taken after the read returned.
        const auto received = std::chrono::system_clock::now();
        // Every datagram read is handed over, even when the stop comes
        // meanwhile: what was read drains, what was not stays unread.
        for (int k = 0; k < got; ++k) {
          msghdr& h = batch.msgs[k].msg_hdr;
          if (auto drops = DropCount(h)) {
            if (*drops != socket->drops_seen && socket->handlers.dropped) {
              // The count is cumulative, so the handler gets the difference. Unsigned arithmetic
              // survives a wrap: 4294967295 seen before and 2 now gives 3.
              socket->handlers.dropped(static_cast<std::uint32_t>(*drops - socket->drops_seen));
            }
            socket->drops_seen = *drops;
          }
          const std::size_t len = batch.msgs[k].msg_len;
          if (len == 0) {
            // The socket's own handler replaces the warning. Without one the warning is throttled,
            // and the number held back is logged with the next one let through.
            if (socket->handlers.empty) {
              socket->handlers.empty(batch.from[k]);
            } else if (auto held_back = socket->empty_warnings.Allow()) {
              logging::Warning("no data received from UDP connection",
                               {{"address", socket->address}, {"suppressed", *held_back}});
            }
            continue;
          }
          if (socket->handlers.datagram) {
            // The span points into the batch buffer, which the next read overwrites, so a handler
            // must copy what it wants to keep.
            socket->handlers.datagram(
                std::span<const std::uint8_t>(batch.data.data() + k * kBufferSize, len), received,
                batch.from[k]);
          }
        }
        // A batch that is not full means the queue was empty, which saves a further call just to
        // be told so.
        if (got < static_cast<int>(kBatch)) break;
      }
    }
  }
  std::map<std::uint64_t, std::shared_ptr<Socket>> sockets;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock as the swap, so an Add either lands in the map taken here or sees
    // that the loop is over.
    ended_ = true;
    sockets.swap(sockets_);
  }
  // Releases callers already waiting in Alive, who would otherwise sit out their whole limit.
  AnswerPings();
  for (const auto& [id, s] : sockets) {
    logging::Debug(fmt::format("udp listener {} received done signal", s->address));
  }
  // Closed here, as the thread ends.
}

}  // namespace dpx::kdudp
