#include "pkg/async/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "pkg/async/event_loop.h"
#include "pkg/errors/error.h"
#include "pkg/logging/logger.h"

namespace dpx::async {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeepAliveMaxRequests = 1000;
// Longest request line and header line, line ending included (cpp-httplib's
// own limits, which it answers without closing the connection).
constexpr std::size_t kMaxRequestLine = 8192;
constexpr std::size_t kMaxHeaderLine = 8192;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// Connections waiting to be accepted; a burst of probes must not be refused
// by the kernel while the loop is busy.
constexpr int kListenBacklog = 1024;
// Connections accepted in one run of the listener's callback.
constexpr int kAcceptBatch = 64;
// How long accepting pauses when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// Warnings about exhausted capacity, at most this often.
constexpr auto kWarningInterval = std::chrono::seconds(60);

Clock::duration Remaining(Clock::time_point deadline, Clock::duration cap) {
  if (deadline == Clock::time_point::max()) return cap;
  return std::min(cap, deadline - Clock::now());
}

int PollOne(int fd, short events, Clock::duration timeout, int wake_fd = -1) {
  pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
  nfds_t n = wake_fd >= 0 ? 2 : 1;
  for (;;) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    if (ms < 0) ms = 0;
    auto before = Clock::now();
    int rc = ::poll(fds, n, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    if (rc < 0 && errno == EINTR) {
      timeout -= Clock::now() - before;
      continue;
    }
    if (rc > 0 && n == 2 && (fds[1].revents & POLLIN)) return -2;  // woken
    return rc;
  }
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

std::string CannedResponse(int status) {
  std::string text = std::to_string(status) + " " + ReasonPhrase(status);
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size() + 1) + "\r\nConnection: close\r\n" +
         (status == 503 ? "Retry-After: 1\r\n" : "") + "\r\n" + text + "\n";
}

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The name of a header field line ("Name: value"), or "" when it has none.
std::string_view FieldName(std::string_view line) {
  auto colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

void AddrOf(const sockaddr_storage& ss, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// Closes our side first and reads what the client still sends, so that an
// unread body does not turn the close into a reset that destroys the answer.
void LingeringClose(int sock) {
  ::shutdown(sock, SHUT_WR);
  auto until = Clock::now() + kLingerTime;
  char sink[4096];
  size_t drained = 0;
  while (drained < 1024 * 1024 && PollOne(sock, POLLIN, until - Clock::now()) > 0) {
    ssize_t n = ::recv(sock, sink, sizeof(sink), 0);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

errors::Error StartSmallThread(std::function<void()> fn, std::size_t stack_bytes) {
  auto* owned = new std::function<void()>(std::move(fn));
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_bytes, PTHREAD_STACK_MIN));
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = ::pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(arg));
        (*f)();
        return nullptr;
      },
      owned);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete owned;
    return errors::Errorf("cannot start thread: {}", std::strerror(rc));
  }
  return {};
}

// A warning that repeats at most once per kWarningInterval, with the number
// of occurrences it stands for.
class ThrottledWarning {
 public:
  explicit ThrottledWarning(std::string message) : message_(std::move(message)) {}
  void Hit(const errors::Error& err = {}) {
    std::lock_guard lock(mu_);
    ++count_;
    auto now = Clock::now();
    if (logged_once_ && now - last_ < kWarningInterval) return;
    logging::Fields fields = {{"count", count_}};
    if (err) fields.emplace_back("error", err);
    logging::Warning(message_, fields);
    logged_once_ = true;
    last_ = now;
    count_ = 0;
  }

 private:
  const std::string message_;
  std::mutex mu_;
  bool logged_once_ = false;
  Clock::time_point last_;
  std::uint64_t count_ = 0;
};

// One connection's byte stream. The header of each request is read here, up
// to its deadline, before cpp-httplib parses it from the buffer; the body is
// then read with a size cap and a deadline for the whole of it, and the
// answer written with a deadline for the whole of it.
class ConnStream final : public httplib::Stream {
 public:
  enum class HeaderStatus { kOk, kClosed, kTimeout, kTooLarge, kUriTooLong };

  // `reserve` takes body bytes from the budget of all bodies as they
  // arrive; false when there is no room.
  ConnStream(int fd, const ServerOptions& opts, std::function<bool(size_t)> reserve)
      : fd_(fd), opts_(opts), reserve_(std::move(reserve)) {}

  bool is_readable() const override {
    return pos_ < buf_.size() || PollOne(fd_, POLLIN, ReadWait()) > 0;
  }
  bool is_writable() const override {
    if (write_deadline_ == Clock::time_point::max()) {
      write_deadline_ = Clock::now() + opts_.write_timeout;
    }
    return PollOne(fd_, POLLOUT, WriteWait()) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (reject_status_ != 0) return -1;
    if (pos_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (body_read_ > body_cap_) {
      Reject(413);
      return -1;
    }
    if (PollOne(fd_, POLLIN, ReadWait()) <= 0) return -1;
    ssize_t n = ::recv(fd_, ptr, size, 0);
    if (n > 0) {
      body_read_ += static_cast<size_t>(n);
      if (!reserve_(static_cast<size_t>(n))) {
        Reject(503);
        return -1;
      }
      budget_ += static_cast<size_t>(n);
    }
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (reject_status_ != 0) {
      // The request was refused before its handler ran: whatever cpp-httplib
      // answers is replaced by one fixed answer.
      if (!reject_sent_) {
        reject_sent_ = true;
        WriteAll(CannedResponse(reject_status_));
      }
      return static_cast<ssize_t>(size);
    }
    if (!is_writable()) return -1;
    return ::send(fd_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddrOf(ss, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) AddrOf(ss, ip, port);
  }
  socket_t socket() const override { return fd_; }

  // Waits for the first byte of the next request; false on time-out, close or
  // wake-up.
  bool WaitForRequest(Clock::duration timeout, int wake_fd) {
    if (pos_ < buf_.size()) return true;
    return PollOne(fd_, POLLIN, timeout, wake_fd) > 0;
  }

  // Buffers one request header (up to the empty line) before `deadline`.
  HeaderStatus ReadHeader(Clock::time_point deadline) {
    buf_.erase(0, pos_);
    pos_ = 0;
    body_read_ = 0;
    body_cap_ = 0;
    body_deadline_ = Clock::time_point::max();
    write_deadline_ = Clock::time_point::max();
    reject_status_ = 0;
    reject_sent_ = false;
    close_after_ = false;
    handled_ = false;
    budget_ = 0;
    content_type_.reset();
    client_.reset();
    size_t scanned = 0;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n", scanned);
      size_t first_line = buf_.find("\r\n");
      size_t line_end = first_line == std::string::npos ? buf_.size() : first_line + 2;
      if (line_end > kMaxRequestLine) return HeaderStatus::kUriTooLong;
      if (end != std::string::npos) {
        if (end + 4 > opts_.max_header_bytes) return HeaderStatus::kTooLarge;
        return PrepareHeader(end);
      }
      if (buf_.size() > opts_.max_header_bytes) return HeaderStatus::kTooLarge;
      scanned = buf_.size() >= 3 ? buf_.size() - 3 : 0;
      if (PollOne(fd_, POLLIN, deadline - Clock::now()) <= 0) return HeaderStatus::kTimeout;
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof(chunk), 0);
      if (n <= 0) return HeaderStatus::kClosed;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Called once the request's framing is known: caps the raw bytes read
  // and starts the body's deadline. The body bytes that came with the
  // header take their share of the budget now; false when there is none.
  bool StartBody(size_t cap, size_t decoded_limit) {
    body_cap_ = cap;
    body_limit_ = decoded_limit;
    body_deadline_ = Clock::now() + opts_.body_timeout;
    const size_t buffered = std::min(body_read_, cap);
    if (buffered == 0) return true;
    if (!reserve_(buffered)) return false;
    budget_ += buffered;
    return true;
  }
  size_t BodyLimit() const { return body_limit_; }

  // Refuses the current request with `status` and closes the connection.
  void Reject(int status) {
    if (reject_status_ == 0) reject_status_ = status;
    close_after_ = true;
  }
  void CloseAfter() { close_after_ = true; }
  bool MustClose() const { return close_after_ || !handled_; }

  // A request that never reached the handler was refused, by this server or
  // by cpp-httplib itself (a malformed request line, header or multipart
  // body): what is left of it on the connection must not be taken for the
  // next request, so the connection is closed.
  void MarkHandled() {
    handled_ = true;
    // The answer's deadline starts with the answer, not with an interim
    // "100 Continue" sent before the body.
    write_deadline_ = Clock::time_point::max();
  }

  // The decoded path, kept here while cpp-httplib matches a short stand-in:
  // its regular expressions recurse once per character and a long path
  // would overflow a worker's small stack.
  void KeepPath(std::string path) { path_ = std::move(path); }
  std::string TakePath() { return std::move(path_); }

  // Body bytes taken from the budget by the current request.
  size_t TakeBudget() { return std::exchange(budget_, 0); }

  // The Content-Type of a request whose handler takes the raw body, kept
  // here while cpp-httplib reads the body so that it does not parse a form.
  void KeepContentType(std::string value) { content_type_ = std::move(value); }
  std::optional<std::string> TakeContentType() { return std::exchange(content_type_, {}); }

  // The client address holding one of its per-client slots for this request.
  void SetClient(std::string address) { client_ = std::move(address); }
  std::optional<std::string> TakeClient() { return std::exchange(client_, {}); }

  bool WriteAll(const std::string& data) {
    if (write_deadline_ == Clock::time_point::max()) {
      write_deadline_ = Clock::now() + opts_.write_timeout;
    }
    size_t off = 0;
    while (off < data.size()) {
      if (PollOne(fd_, POLLOUT, WriteWait()) <= 0) return false;
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  Clock::duration ReadWait() const { return Remaining(body_deadline_, opts_.io_timeout); }
  Clock::duration WriteWait() const { return Remaining(write_deadline_, opts_.io_timeout); }

  // Checks the line lengths of a complete header and drops its Range
  // fields: answers are never served in parts (a request for thousands of
  // ranges multiplies a small answer; a bad one is refused by cpp-httplib
  // before the framing check).
  HeaderStatus PrepareHeader(size_t header_end) {
    std::string header;
    header.reserve(header_end + 4);
    size_t line_start = 0;
    bool request_line = true;
    while (line_start < header_end + 2) {
      size_t next = buf_.find("\r\n", line_start);
      std::string_view line(buf_.data() + line_start, next - line_start);
      if (next + 2 - line_start > (request_line ? kMaxRequestLine : kMaxHeaderLine)) {
        return request_line ? HeaderStatus::kUriTooLong : HeaderStatus::kTooLarge;
      }
      if (request_line || !IEquals(FieldName(line), "Range")) {
        header.append(line);
        header.append("\r\n");
      }
      request_line = false;
      line_start = next + 2;
    }
    header.append("\r\n");
    // Body bytes already buffered count against the body cap.
    body_read_ = buf_.size() - (header_end + 4);
    buf_.replace(0, header_end + 4, header);
    return HeaderStatus::kOk;
  }

  int fd_;
  const ServerOptions& opts_;
  const std::function<bool(size_t)> reserve_;
  std::string buf_;
  size_t pos_ = 0;
  size_t body_read_ = 0;
  size_t body_cap_ = 0;
  size_t body_limit_ = 0;
  Clock::time_point body_deadline_ = Clock::time_point::max();
  mutable Clock::time_point write_deadline_ = Clock::time_point::max();
  int reject_status_ = 0;
  bool reject_sent_ = false;
  bool close_after_ = false;
  bool handled_ = false;
  size_t budget_ = 0;
  std::string path_;
  std::optional<std::string> content_type_;
  std::optional<std::string> client_;
};

// The stream of the request a worker thread is serving; the dispatcher,
// called by cpp-httplib, finds it here.
thread_local ConnStream* tls_stream = nullptr;

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool MethodHasBody(const std::string& m) {
  return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE" || m == "PRI";
}

// A connection answered on the loop while every worker is busy. It owns its
// socket and the watch on it, which goes first.
struct ReservedConn {
  ReservedConn() = default;
  ReservedConn(const ReservedConn&) = delete;
  ReservedConn& operator=(const ReservedConn&) = delete;
  ~ReservedConn() {
    watch.reset();
    if (fd >= 0) ::close(fd);
  }
  int fd = -1;
  Clock::time_point deadline;
  enum class Phase { kReading, kWriting, kDraining } phase = Phase::kReading;
  std::string in;
  std::string out;
  size_t sent = 0;
  FdWatchPtr watch;
  bool watching_writable = false;
};

class ServerImpl final : public httplib::Server,
                         public HttpServer,
                         public std::enable_shared_from_this<ServerImpl> {
 public:
  // `own_loop`, when given, is the loop `loop` refers to, stopped with the
  // server.
  ServerImpl(Dispatcher& loop, std::unique_ptr<EventLoop> own_loop,
             std::shared_ptr<kdhttp::Handler> handler, const ServerOptions& opts)
      : own_loop_(std::move(own_loop)),
        loop_(loop),
        handler_(std::move(handler)),
        opts_(opts),
        wake_fd_(::eventfd(0, EFD_CLOEXEC)) {}

  ~ServerImpl() override {
    // Only once serving stopped (or never started): the serving keeps a
    // reference to the server until then.
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  void Configure() {
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
      Dispatch(req, res);
    };
    const std::string any = "[\\s\\S]*";
    Get(any, dispatch);
    Post(any, dispatch);
    Put(any, dispatch);
    Patch(any, dispatch);
    Delete(any, dispatch);
    Options(any, dispatch);
    // Methods that cpp-httplib does not route (TRACE, CONNECT, ...).
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      static const std::set<std::string> routed = {"GET",   "HEAD",   "POST",   "PUT",
                                                   "PATCH", "DELETE", "OPTIONS"};
      if (routed.count(req.method)) return HandlerResponse::Unhandled;
      Dispatch(req, res);
      res.set_header("Connection", "close");
      return HandlerResponse::Handled;
    });
    // The limits that matter are checked here before reading; this is only
    // cpp-httplib's own backstop, and no single body can exceed the budget.
    set_payload_max_length(std::max(opts_.max_body_bytes, opts_.body_budget_bytes));
    // What the Keep-Alive header advertises: this server's own limits.
    set_keep_alive_max_count(kKeepAliveMaxRequests);
    set_keep_alive_timeout(
        std::chrono::duration_cast<std::chrono::seconds>(opts_.idle_timeout).count());
  }

  // Binds and listens; the error is kept for the serving task to report.
  errors::Error Bind(const std::string& host, int port, const std::string& address) {
    auto fail = [&](const char* what, int e) {
      std::string reason = std::strerror(e);
      reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return errors::Errorf("listen tcp {}: {}: {}", address, what, reason);
    };
    int fd = -1;
    if (host.empty()) {
      // Dual-stack where the host has IPv6: IPv4 clients arrive as mapped
      // addresses on the same socket.
      fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd >= 0) {
        int no = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
        SetReuse(fd);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
          int e = errno;
          ::close(fd);
          fd = -1;
          if (e != EADDRNOTAVAIL && e != EAFNOSUPPORT) return fail("bind", e);
        }
      }
      if (fd < 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return fail("socket", errno);
        SetReuse(fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
          int e = errno;
          ::close(fd);
          return fail("bind", e);
        }
      }
    } else {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      hints.ai_flags = AI_PASSIVE;
      addrinfo* found = nullptr;
      int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
      if (rc != 0) {
        return errors::Errorf("listen tcp {}: lookup {}: {}", address, host, ::gai_strerror(rc));
      }
      int last_errno = EADDRNOTAVAIL;
      for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol);
        if (fd < 0) {
          last_errno = errno;
          continue;
        }
        SetReuse(fd);
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
          last_errno = errno;
          ::close(fd);
          fd = -1;
        }
      }
      ::freeaddrinfo(found);
      if (fd < 0) return fail("bind", last_errno);
    }
    // Connections that send nothing stay with the kernel instead of taking a
    // worker or a reserved slot: they are accepted once their first bytes
    // arrive (or the kernel gives up waiting).
    int defer = static_cast<int>(std::max<long long>(
        1, std::chrono::duration_cast<std::chrono::seconds>(opts_.read_header_timeout).count()));
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof(defer));
    if (::listen(fd, kListenBacklog) != 0) {
      int e = errno;
      ::close(fd);
      return fail("listen", e);
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    std::string ip;
    int bound = 0;
    AddrOf(ss, ip, bound);
    port_ = bound;
    listen_fd_ = fd;
    return {};
  }

  // Watches the listening socket on the loop until shutdown, counted as a
  // task in `tasks`; a server that could not bind reports why and stops.
  void StartServing(TaskCounter& tasks, const errors::Error& bind_err) {
    if (bind_err) {
      logging::Error("http server stopped unexpectedly", {{"error", bind_err}});
      logging::Info("http server stopped", {{"error", bind_err}});
      std::lock_guard lock(accept_mu_);
      accept_closed_ = true;
      return;
    }
    tasks.Add();
    std::lock_guard lock(accept_mu_);
    tasks_ = &tasks;
    self_ = shared_from_this();
    WatchListener();
  }

  // Stops accepting: the listener and the connections answered from the
  // reserve are closed once no callback of theirs runs.
  void StopServing() {
    FdWatchPtr listener;
    TimerPtr resume;
    TimerPtr sweep;
    std::list<ReservedConn> reserved;
    std::shared_ptr<ServerImpl> self;
    {
      std::lock_guard lock(accept_mu_);
      if (accept_closed_) return;
      accept_closed_ = true;
      listener = std::move(listen_watch_);
      resume = std::move(resume_timer_);
      sweep = std::move(sweep_timer_);
      reserved.swap(reserved_);
      self = std::move(self_);
    }
    // Each destruction waits for its callback in progress, which finds the
    // server closed.
    listener.reset();
    resume.reset();
    sweep.reset();
    reserved.clear();
    if (listen_fd_ >= 0) {
      ::close(listen_fd_);
      listen_fd_ = -1;
    }
    logging::Info("http server stopped", {{"error", errors::New("http: Server closed")}});
    tasks_->Done();
  }

  int Port() const override { return port_; }
  std::size_t Workers() const override {
    std::lock_guard lock(mu_);
    return workers_;
  }

  std::size_t BodyBytesInFlight() const override {
    std::lock_guard lock(mu_);
    return body_bytes_;
  }

  void Shutdown() override {
    std::call_once(shutdown_once_, [this] {
      DoShutdown();
      if (own_loop_) own_loop_->Stop();
    });
  }

 private:
  static void SetReuse(int fd) {
    // Address reuse only: SO_REUSEPORT would let a second server share a
    // port that is already in use.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  }

  // ------------------------------------------------------------ accepting
  //
  // Everything here runs on the loop, under accept_mu_ (which StopServing
  // takes from any thread), and never blocks: the listener and the sockets
  // are non-blocking, and handing a connection on only queues it for a
  // worker.

  // Holding accept_mu_.
  void WatchListener() {
    listen_watch_ = loop_.WatchReadable(listen_fd_, [this] { OnListenerReadable(); });
  }

  void OnListenerReadable() {
    std::lock_guard lock(accept_mu_);
    if (accept_closed_) return;
    if (AcceptSome()) return;
    // Out of descriptors: accepting pauses briefly instead of spinning on a
    // listener that stays readable.
    listen_watch_.reset();
    if (!resume_timer_) {
      resume_timer_ = loop_.CreateTimer([this] {
        std::lock_guard lock(accept_mu_);
        if (!accept_closed_) WatchListener();
      });
    }
    resume_timer_->EnableAfter(kAcceptPause);
  }

  // Accepts up to a batch of waiting connections; the watch calls again
  // while more are waiting, so that a burst does not hold up the loop's
  // timers. False when out of descriptors.
  bool AcceptSome() {
    for (int n = 0; n < kAcceptBatch; ++n) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          accept_failed_.Hit(errors::New(std::strerror(errno)));
          return false;
        }
        return true;  // EAGAIN: nothing more waiting
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      if (HandToWorker(fd)) continue;
      Reserve(fd);
    }
    return true;
  }

  // Gives the connection to an idle worker, or to a new one while there are
  // fewer than max_connections; false when every worker is busy or none
  // could be started.
  bool HandToWorker(int fd) {
    std::unique_lock lock(mu_);
    if (idle_workers_ > ready_.size()) {
      ready_.push_back(fd);
      work_cv_.notify_one();
      return true;
    }
    if (workers_ >= opts_.max_connections) return false;
    ++workers_;
    ready_.push_back(fd);
    lock.unlock();
    errors::Error err = StartWorker();
    if (!err) return true;
    worker_failed_.Hit(err);
    lock.lock();
    --workers_;
    // A worker that finished its connection meanwhile may have taken it.
    auto it = std::find(ready_.begin(), ready_.end(), fd);
    if (it == ready_.end()) return true;
    ready_.erase(it);
    cv_.notify_all();
    return false;
  }

  errors::Error StartWorker() {
    auto run = [self = shared_from_this()] { self->WorkerLoop(); };
    try {
      if (opts_.start_thread) return opts_.start_thread(run);
      return StartSmallThread(run, opts_.worker_stack_bytes);
    } catch (const std::exception& e) {
      return errors::New(e.what());
    }
  }

  // Holding accept_mu_.
  void Reserve(int fd) {
    busy_.Hit();
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::list<ReservedConn> fresh;
    ReservedConn& conn = fresh.emplace_back();
    conn.fd = fd;
    conn.deadline = Clock::now() + opts_.reserved_timeout;
    // A probe has usually sent its request by the time it is accepted: it is
    // answered at once, before a flood of silent connections can push it out.
    if (!Advance(conn)) return;
    if (reserved_.size() >= std::max<size_t>(opts_.max_reserved_connections, 1)) {
      // The oldest connection that has sent nothing makes room; clients
      // that hold connections open without a word are the ones flooding.
      auto victim = std::find_if(reserved_.begin(), reserved_.end(), [](const ReservedConn& c) {
        return c.phase == ReservedConn::Phase::kReading && c.in.empty();
      });
      if (victim == reserved_.end()) victim = reserved_.begin();
      reserved_.erase(victim);
    }
    auto it = fresh.begin();
    reserved_.splice(reserved_.end(), fresh);
    WatchReserved(it);
    ArmSweep();
  }

  // Holding accept_mu_: watches the connection for what its phase waits
  // for, replacing the watch when that changed.
  void WatchReserved(std::list<ReservedConn>::iterator it) {
    bool writable = it->phase == ReservedConn::Phase::kWriting;
    if (it->watch && it->watching_writable == writable) return;
    auto on_ready = [this, it] { OnReservedReady(it); };
    it->watch =
        writable ? loop_.WatchWritable(it->fd, on_ready) : loop_.WatchReadable(it->fd, on_ready);
    it->watching_writable = writable;
  }

  void OnReservedReady(std::list<ReservedConn>::iterator it) {
    std::lock_guard lock(accept_mu_);
    if (accept_closed_) return;
    if (!Advance(*it)) {
      reserved_.erase(it);  // its watch too, from its own callback
      return;
    }
    WatchReserved(it);
    if (it->phase == ReservedConn::Phase::kDraining) ArmSweep();
  }

  // Holding accept_mu_: the sweep timer fires at the first deadline of a
  // reserved connection.
  void ArmSweep() {
    if (reserved_.empty()) {
      if (sweep_timer_) sweep_timer_->Disable();
      return;
    }
    auto first = std::min_element(reserved_.begin(), reserved_.end(),
                                  [](const ReservedConn& a, const ReservedConn& b) {
                                    return a.deadline < b.deadline;
                                  })
                     ->deadline;
    if (!sweep_timer_) sweep_timer_ = loop_.CreateTimer([this] { Sweep(); });
    sweep_timer_->EnableAfter(first - Clock::now());
  }

  void Sweep() {
    std::lock_guard lock(accept_mu_);
    if (accept_closed_) return;
    auto now = Clock::now();
    reserved_.remove_if([&](const ReservedConn& c) { return now >= c.deadline; });
    ArmSweep();
  }

  // Moves a reserved connection on; false when it is finished.
  bool Advance(ReservedConn& c) {
    using Phase = ReservedConn::Phase;
    if (c.phase == Phase::kWriting) {
      while (c.sent < c.out.size()) {
        ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
        if (n <= 0) return false;
        c.sent += static_cast<size_t>(n);
      }
      ::shutdown(c.fd, SHUT_WR);
      c.phase = Phase::kDraining;
      // The deadline moves closer: the caller arms the sweep anew.
      c.deadline = std::min(c.deadline, Clock::now() + kLingerTime);
      return true;
    }
    char chunk[16384];
    ssize_t n = ::recv(c.fd, chunk, sizeof(chunk), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    if (n <= 0) return false;
    if (c.phase == Phase::kDraining) return true;
    c.in.append(chunk, static_cast<size_t>(n));
    size_t end = c.in.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (c.in.size() <= opts_.max_header_bytes) return true;
      c.out = CannedResponse(431);
    } else {
      c.out = AnswerReserved(c.fd, std::string_view(c.in).substr(0, end + 2));
    }
    c.phase = Phase::kWriting;
    return Advance(c);
  }

  // The answer to a request read on the loop: the handler's for a
  // reserved route without a body, 503 for everything else.
  std::string AnswerReserved(int fd, std::string_view header) {
    size_t line_end = header.find("\r\n");
    std::string_view request_line = header.substr(0, line_end);
    size_t sp1 = request_line.find(' ');
    size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string_view::npos || sp2 == sp1) return CannedResponse(400);
    httplib::Request raw;
    raw.method = std::string(request_line.substr(0, sp1));
    raw.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
    raw.version = std::string(request_line.substr(sp2 + 1));
    raw.path = raw.target.substr(0, raw.target.find('?'));
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0) {
      AddrOf(peer, raw.remote_addr, raw.remote_port);
    }
    bool has_body = false;
    for (size_t pos = line_end + 2; pos < header.size();) {
      size_t next = header.find("\r\n", pos);
      std::string_view line = header.substr(pos, next - pos);
      std::string_view name = FieldName(line);
      std::string_view value = line.substr(std::min(line.size(), name.size() + 1));
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
      }
      if (IEquals(name, "Transfer-Encoding") || (IEquals(name, "Content-Length") && value != "0")) {
        has_body = true;
      }
      pos = next + 2;
    }
    kdhttp::RequestPolicy policy;
    try {
      policy = handler_->Policy(raw.method, raw.path);
    } catch (...) {
      policy = {};
    }
    if (has_body || !policy.reserved) return CannedResponse(503);
    httplib::Response res;
    Dispatch(raw, res);
    std::string out =
        "HTTP/1.1 " + std::to_string(res.status) + " " + ReasonPhrase(res.status) + "\r\n";
    for (const auto& [name, value] : res.headers) {
      if (IEquals(name, "Content-Length") || IEquals(name, "Connection")) continue;
      out += name + ": " + value + "\r\n";
    }
    out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += res.body;
    return out;
  }

  // ------------------------------------------------------------ workers

  void WorkerLoop() {
    SetThreadName("http-conn");
    for (;;) {
      int fd;
      {
        std::unique_lock lock(mu_);
        ++idle_workers_;
        bool woken = work_cv_.wait_for(lock, opts_.worker_idle_exit,
                                       [&] { return !ready_.empty() || shutting_down_.load(); });
        --idle_workers_;
        if (!woken && workers_ <= opts_.spare_workers) continue;
        if (ready_.empty()) {
          --workers_;
          cv_.notify_all();
          return;
        }
        fd = ready_.front();
        ready_.pop_front();
      }
      ServeConnection(fd);
    }
  }

  void ServeConnection(int sock) {
    {
      std::lock_guard lock(mu_);
      live_.insert(sock);
    }
    auto accepted = Clock::now();
    ConnStream strm(sock, opts_, [this](size_t bytes) {
      if (ReserveBudget(bytes)) return true;
      budget_exhausted_.Hit();
      return false;
    });
    for (size_t n = 0; n < kKeepAliveMaxRequests && !shutting_down_.load(); ++n) {
      auto wait = n == 0 ? opts_.read_header_timeout - (Clock::now() - accepted)
                         : Clock::duration(opts_.idle_timeout);
      if (!strm.WaitForRequest(wait, wake_fd_)) break;
      auto started = n == 0 ? accepted : Clock::now();
      SetActive(+1);
      auto header = strm.ReadHeader(started + opts_.read_header_timeout);
      if (header == ConnStream::HeaderStatus::kTooLarge ||
          header == ConnStream::HeaderStatus::kUriTooLong) {
        strm.WriteAll(CannedResponse(header == ConnStream::HeaderStatus::kTooLarge ? 431 : 414));
        SetActive(-1);
        break;
      }
      if (header != ConnStream::HeaderStatus::kOk) {
        SetActive(-1);
        break;
      }
      bool close_connection = shutting_down_.load() || n + 1 == kKeepAliveMaxRequests;
      bool connection_closed = false;
      tls_stream = &strm;
      bool ok = process_request(strm, close_connection, connection_closed,
                                [&](httplib::Request& req) { CheckFraming(req, strm); });
      tls_stream = nullptr;
      ReleaseBudget(strm.TakeBudget());
      if (auto client = strm.TakeClient()) ReleaseClientSlot(*client);
      SetActive(-1);
      if (!ok || connection_closed || close_connection || strm.MustClose()) break;
    }
    LingeringClose(sock);
    {
      std::lock_guard lock(mu_);
      live_.erase(sock);
    }
    ::close(sock);
  }

  // Checks how the body is framed, and its size against the route's limit
  // and the budget of all bodies, before cpp-httplib reads it.
  void CheckFraming(httplib::Request& req, ConnStream& strm) {
    kdhttp::RequestPolicy policy;
    try {
      policy = handler_->Policy(req.method, req.path);
    } catch (...) {
      policy = kdhttp::RequestPolicy{0, false};
    }
    const size_t limit = policy.max_body_bytes.value_or(opts_.max_body_bytes);
    std::string client;
    int client_port = 0;
    strm.get_remote_ip_and_port(client, client_port);
    if (policy.raw_body && req.has_header("Content-Type")) {
      strm.KeepContentType(req.get_header_value("Content-Type"));
      req.headers.erase("Content-Type");
    }
    strm.KeepPath(std::move(req.path));
    req.path = "/";
    req.ranges.clear();
    bool has_length = req.has_header("Content-Length");
    bool has_te = req.has_header("Transfer-Encoding");
    // A body must not be decompressed here: its size would escape the limit.
    req.headers.erase("Content-Encoding");
    auto force_reject = [&](int status) {
      strm.Reject(status);
      // Makes cpp-httplib read a body, which fails, so no handler runs.
      req.method = "POST";
      req.headers.erase("Transfer-Encoding");
      req.headers.erase("Content-Length");
      req.set_header("Content-Length", "1");
    };
    if (policy.admits && !policy.admits(client)) {
      // A client the route does not serve: the handler answers it from the
      // header alone, and nothing it sent after the header is read.
      req.headers.erase("Transfer-Encoding");
      req.headers.erase("Content-Length");
      req.headers.erase("Expect");
      req.set_header("Content-Length", "0");
      strm.CloseAfter();
      return;
    }
    if (policy.max_per_client > 0) {
      if (!TakeClientSlot(client, policy.max_per_client)) {
        client_limit_.Hit();
        return force_reject(503);
      }
      strm.SetClient(std::move(client));
    }
    if (has_length && has_te) return force_reject(400);
    if (has_te && req.get_header_value("Transfer-Encoding") != "chunked") {
      return force_reject(501);
    }
    size_t length = 0;
    if (has_length) {
      std::string value = req.get_header_value("Content-Length");
      // Repeated lengths are accepted only when they agree.
      for (size_t i = 1; i < req.get_header_value_count("Content-Length"); ++i) {
        if (req.get_header_value("Content-Length", i) != value) return force_reject(400);
      }
      if (!AllDigits(value) || value.size() > 18)
        return force_reject(value.size() > 18 ? 413 : 400);
      length = std::stoull(value);
      if (length > limit) return force_reject(413);
    }
    if (has_te && limit == 0) return force_reject(413);
    if (!MethodHasBody(req.method)) {
      // cpp-httplib reads no body for these methods; one that was sent would
      // be taken for the next request.
      if (has_te || length > 0) strm.CloseAfter();
      return;
    }
    if (!has_length && !has_te) {
      // No framing means no body, not "read until the peer closes".
      req.set_header("Content-Length", "0");
      return;
    }
    // Room for chunk framing on top of the limit; a client sending tiny
    // chunks runs into it early. Bodies take their share of the budget as
    // their bytes arrive, so that clients that send headers and then
    // nothing hold none of it.
    size_t cap = has_te ? limit + limit / 4 + 4096 : length;
    if (!strm.StartBody(cap, limit)) return force_reject(503);
  }

  bool TakeClientSlot(const std::string& client, size_t max) {
    std::lock_guard lock(mu_);
    size_t& n = per_client_[client];
    if (n >= max) return false;
    ++n;
    return true;
  }

  void ReleaseClientSlot(const std::string& client) {
    std::lock_guard lock(mu_);
    auto it = per_client_.find(client);
    if (it == per_client_.end()) return;
    if (--it->second == 0) per_client_.erase(it);
  }

  bool ReserveBudget(size_t bytes) {
    std::lock_guard lock(mu_);
    if (bytes > opts_.body_budget_bytes - std::min(body_bytes_, opts_.body_budget_bytes)) {
      return false;
    }
    body_bytes_ += bytes;
    return true;
  }

  void ReleaseBudget(size_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(mu_);
    body_bytes_ -= std::min(bytes, body_bytes_);
  }

  void Dispatch(const httplib::Request& raw, httplib::Response& res) {
    ConnStream* strm = tls_stream;
    if (strm != nullptr) {
      strm->MarkHandled();
      // The request object is cpp-httplib's own, not a constant one.
      auto& mutable_raw = const_cast<httplib::Request&>(raw);
      mutable_raw.path = strm->TakePath();
      if (auto type = strm->TakeContentType()) mutable_raw.set_header("Content-Type", *type);
      if (raw.body.size() > strm->BodyLimit() && MethodHasBody(raw.method)) {
        // A chunked body over the route's limit once decoded.
        strm->CloseAfter();
        res.status = 413;
        res.set_header("Connection", "close");
        return;
      }
    }
    kdhttp::Request req(raw);
    try {
      handler_->ServeHTTP(req, res);
    } catch (const std::exception& e) {
      logging::Error("http handler failed", {{"error", e.what()}, {"path", raw.path}});
      res = httplib::Response();
      res.status = 500;
    } catch (...) {
      logging::Error("http handler failed", {{"error", "unknown exception"}, {"path", raw.path}});
      res = httplib::Response();
      res.status = 500;
    }
    if (res.status == -1) res.status = 200;
  }

  void SetActive(int delta) {
    std::lock_guard lock(mu_);
    active_ += delta;
    if (active_ == 0) cv_.notify_all();
  }

  void DoShutdown() {
    shutting_down_.store(true);
    std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof(one)) < 0) {
      // The idle connections then end at their own time-out.
    }
    {
      std::lock_guard lock(mu_);
      work_cv_.notify_all();
    }
    StopServing();
    std::unique_lock lock(mu_);
    bool drained = cv_.wait_for(lock, opts_.shutdown_timeout, [&] { return active_ == 0; });
    if (!drained) {
      lock.unlock();
      logging::Info("http server shutdown error: context deadline exceeded");
      lock.lock();
      // Requests still running are cut off at the socket so that their
      // tasks end instead of outliving the service.
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
    lock.unlock();
    logging::Info("http server shutdown complete");
  }

  // Declared first, so that it stops after every watch and timer on it is gone.
  std::unique_ptr<EventLoop> own_loop_;
  Dispatcher& loop_;
  std::shared_ptr<kdhttp::Handler> handler_;
  const ServerOptions opts_;
  const int wake_fd_;
  int listen_fd_ = -1;  // once bound; closed when serving stops
  std::atomic<bool> shutting_down_{false};
  std::once_flag shutdown_once_;
  std::atomic<int> port_{0};
  ThrottledWarning busy_{"http connection slots exhausted: answering from reserve"};
  ThrottledWarning worker_failed_{"cannot start http connection worker"};
  ThrottledWarning accept_failed_{"cannot accept http connection"};
  ThrottledWarning budget_exhausted_{"http body budget exhausted"};
  ThrottledWarning client_limit_{"http requests of one client over its limit"};

  // Accepting, on the loop.
  std::mutex accept_mu_;
  bool accept_closed_ = false;
  TaskCounter* tasks_ = nullptr;
  std::shared_ptr<ServerImpl> self_;  // while serving
  FdWatchPtr listen_watch_;
  TimerPtr resume_timer_;  // accepting again after running out of descriptors
  TimerPtr sweep_timer_;   // the first deadline of a reserved connection
  std::list<ReservedConn> reserved_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable work_cv_;
  int active_ = 0;           // connections inside a request
  std::size_t workers_ = 0;  // worker threads started and not ended
  std::size_t idle_workers_ = 0;
  std::deque<int> ready_;                          // accepted sockets handed to workers
  std::set<int> live_;                             // sockets being served by workers
  std::size_t body_bytes_ = 0;                     // body budget in use
  std::map<std::string, std::size_t> per_client_;  // requests in progress per client address
};

std::shared_ptr<HttpServer> Start(Dispatcher& loop, std::unique_ptr<EventLoop> own_loop,
                                  TaskCounter& tasks, const std::string& host, int port,
                                  std::shared_ptr<kdhttp::Handler> handler,
                                  const ServerOptions& options) {
  std::string address = fmt::format("{}:{}", host, port);
  logging::Info("HTTP interface starting on " + address);
  auto server =
      std::make_shared<ServerImpl>(loop, std::move(own_loop), std::move(handler), options);
  server->Configure();
  server->StartServing(tasks, server->Bind(host, port, address));
  return server;
}

}  // namespace

std::shared_ptr<HttpServer> StartServerWithOptions(Dispatcher& loop, TaskCounter& tasks,
                                                   const std::string& host, int port,
                                                   std::shared_ptr<kdhttp::Handler> handler,
                                                   const ServerOptions& options) {
  return Start(loop, nullptr, tasks, host, port, std::move(handler), options);
}

std::shared_ptr<HttpServer> StartServerWithOptions(TaskCounter& tasks, const std::string& host,
                                                   int port,
                                                   std::shared_ptr<kdhttp::Handler> handler,
                                                   const ServerOptions& options) {
  auto own = std::make_unique<EventLoop>();
  Dispatcher& loop = *own;
  return Start(loop, std::move(own), tasks, host, port, std::move(handler), options);
}

ShutdownFunc StartServer(Dispatcher& loop, TaskCounter& tasks, const std::string& host, int port,
                         std::shared_ptr<kdhttp::Handler> handler) {
  auto server =
      StartServerWithOptions(loop, tasks, host, port, std::move(handler), ServerOptions{});
  return [server] { server->Shutdown(); };
}

}  // namespace dpx::async
