#include "pkg/async/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/errors/error.h"
#include "pkg/logging/logger.h"

namespace dpx::async {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kKeepAliveMaxRequests = 1000;
// Longest header line other than the request line (cpp-httplib's own limit).
constexpr std::size_t kMaxHeaderLine = 8192;
// Room for chunk framing on top of the body limit.
constexpr std::size_t kChunkFramingAllowance = 1024 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);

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
    case 400:
      return "Bad Request";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

std::string CannedResponse(int status) {
  std::string text = std::to_string(status) + " " + ReasonPhrase(status);
  return "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(text.size() + 1) + "\r\nConnection: close\r\n\r\n" + text + "\n";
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

// One connection's byte stream. The header of each request is read here, up
// to its deadline, before cpp-httplib parses it from the buffer; the body is
// then read with a per-read limit and a size cap.
class ConnStream final : public httplib::Stream {
 public:
  enum class HeaderStatus { kOk, kClosed, kTimeout, kTooLarge };

  ConnStream(int fd, const ServerOptions& opts) : fd_(fd), opts_(opts) {}

  bool is_readable() const override {
    return pos_ < buf_.size() || PollOne(fd_, POLLIN, opts_.io_timeout) > 0;
  }
  bool is_writable() const override { return PollOne(fd_, POLLOUT, opts_.io_timeout) > 0; }

  ssize_t read(char* ptr, size_t size) override {
    if (reject_status_ != 0) return -1;
    if (pos_ < buf_.size()) {
      size_t n = std::min(size, buf_.size() - pos_);
      std::memcpy(ptr, buf_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (body_read_ > body_limit_) {
      Reject(413);
      return -1;
    }
    if (PollOne(fd_, POLLIN, opts_.io_timeout) <= 0) return -1;
    ssize_t n = ::recv(fd_, ptr, size, 0);
    if (n > 0) body_read_ += static_cast<size_t>(n);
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
    if (PollOne(fd_, POLLOUT, opts_.io_timeout) <= 0) return -1;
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

  bool HasBuffered() const { return pos_ < buf_.size(); }

  // Waits for the first byte of the next request; false on time-out, close or
  // wake-up.
  bool WaitForRequest(Clock::duration timeout, int wake_fd) {
    if (HasBuffered()) return true;
    int rc = PollOne(fd_, POLLIN, timeout, wake_fd);
    return rc > 0;
  }

  // Buffers one request header (up to the empty line) before `deadline`.
  HeaderStatus ReadHeader(Clock::time_point deadline) {
    buf_.erase(0, pos_);
    pos_ = 0;
    body_read_ = 0;
    reject_status_ = 0;
    reject_sent_ = false;
    close_after_ = false;
    size_t scanned = 0;
    for (;;) {
      size_t end = buf_.find("\r\n\r\n", scanned);
      if (end != std::string::npos) {
        if (end + 4 > opts_.max_header_bytes || LongFieldLine(end)) return HeaderStatus::kTooLarge;
        // Body bytes already buffered count against the body limit.
        body_read_ = buf_.size() - (end + 4);
        return HeaderStatus::kOk;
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

  void SetBodyLimit(size_t limit) { body_limit_ = limit; }
  // Refuses the current request with `status` and closes the connection.
  void Reject(int status) {
    if (reject_status_ == 0) reject_status_ = status;
    close_after_ = true;
  }
  void CloseAfter() { close_after_ = true; }
  bool MustClose() const { return close_after_; }

  bool WriteAll(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      if (PollOne(fd_, POLLOUT, opts_.io_timeout) <= 0) return false;
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  // True when a header field line (not the request line) is too long.
  bool LongFieldLine(size_t header_end) const {
    size_t line_start = buf_.find("\r\n");
    while (line_start != std::string::npos && line_start < header_end) {
      line_start += 2;
      size_t next = buf_.find("\r\n", line_start);
      if (next == std::string::npos) break;
      if (next - line_start > kMaxHeaderLine) return true;
      line_start = next;
    }
    return false;
  }

  int fd_;
  const ServerOptions& opts_;
  std::string buf_;
  size_t pos_ = 0;
  size_t body_read_ = 0;
  size_t body_limit_ = 0;
  int reject_status_ = 0;
  bool reject_sent_ = false;
  bool close_after_ = false;
};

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

class ServerImpl;

// A task per connection, at most max_connections at once. Tasks keep the
// server alive; shutdown() does not join them, so that serving ends as soon
// as the listener is closed while running requests finish on their own.
class ConnectionTasks final : public httplib::TaskQueue {
 public:
  explicit ConnectionTasks(std::shared_ptr<ServerImpl> server) : server_(std::move(server)) {}
  void enqueue(std::function<void()> fn) override;
  void shutdown() override {}

 private:
  std::shared_ptr<ServerImpl> server_;
};

class ServerImpl final : public httplib::Server,
                         public HttpServer,
                         public std::enable_shared_from_this<ServerImpl> {
 public:
  ServerImpl(std::shared_ptr<kdhttp::Handler> handler, const ServerOptions& opts)
      : handler_(std::move(handler)), opts_(opts), wake_fd_(::eventfd(0, EFD_CLOEXEC)) {}

  ~ServerImpl() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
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
    set_payload_max_length(opts_.max_body_bytes);
    set_tcp_nodelay(true);
    set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(opts_.io_timeout).count());
    set_write_timeout(std::chrono::duration_cast<std::chrono::seconds>(opts_.io_timeout).count());
    set_socket_options([](socket_t sock) {
      // Address reuse only: SO_REUSEPORT would let a second server share a
      // port that is already in use.
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    std::weak_ptr<ServerImpl> weak = weak_from_this();
    new_task_queue = [weak]() -> httplib::TaskQueue* { return new ConnectionTasks(weak.lock()); };
  }

  // Binds; the error is kept for the serving task to report.
  errors::Error Bind(const std::string& host, int port, const std::string& address) {
    std::string bind_host = host.empty() ? "0.0.0.0" : host;
    errno = 0;
    if (port == 0) {
      int p = bind_to_any_port(bind_host);
      if (p > 0) {
        port_ = p;
        return {};
      }
    } else if (bind_to_port(bind_host, port)) {
      port_ = port;
      return {};
    }
    int e = errno;
    std::string reason = e != 0 ? std::strerror(e) : "cannot bind";
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    return errors::Errorf("listen tcp {}: bind: {}", address, reason);
  }

  void Serve(const errors::Error& bind_err) {
    errors::Error outcome = bind_err;
    if (!outcome && shutting_down_.load()) {
      // Shut down before serving began: stop() leaves a listener that never
      // ran open.
      socket_t left = svr_sock_.exchange(INVALID_SOCKET);
      if (left != INVALID_SOCKET) ::close(left);
    } else if (!outcome) {
      bool ok = listen_after_bind();
      if (!ok && !shutting_down_.load()) outcome = errors::New("http: accept failed");
    }
    if (outcome) {
      logging::Error("http server stopped unexpectedly", {{"error", outcome}});
    } else {
      outcome = errors::New("http: Server closed");
    }
    {
      std::lock_guard lock(mu_);
      serving_done_ = true;
    }
    cv_.notify_all();
    logging::Info("http server stopped", {{"error", outcome}});
  }

  int Port() const override { return port_; }

  void Shutdown() override {
    std::call_once(shutdown_once_, [this] { DoShutdown(); });
  }

  void RunConnection(std::function<void()> fn) {
    std::thread([self = shared_from_this(), fn = std::move(fn)]() {
      fn();
      self->ReleaseSlot();
    }).detach();
  }

  // Blocks the accept loop while every connection slot is taken.
  bool AcquireSlot() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return connections_ < opts_.max_connections || shutting_down_.load(); });
    if (shutting_down_.load()) return false;
    ++connections_;
    return true;
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    {
      std::lock_guard lock(mu_);
      live_.insert(sock);
    }
    int one = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto accepted = Clock::now();
    ConnStream strm(sock, opts_);
    for (size_t n = 0; n < kKeepAliveMaxRequests && !shutting_down_.load(); ++n) {
      auto wait = n == 0 ? opts_.read_header_timeout - (Clock::now() - accepted)
                         : Clock::duration(opts_.idle_timeout);
      if (!strm.WaitForRequest(wait, wake_fd_)) break;
      auto started = n == 0 ? accepted : Clock::now();
      SetActive(+1);
      auto header = strm.ReadHeader(started + opts_.read_header_timeout);
      if (header == ConnStream::HeaderStatus::kTooLarge) {
        strm.WriteAll(CannedResponse(431));
        SetActive(-1);
        break;
      }
      if (header != ConnStream::HeaderStatus::kOk) {
        SetActive(-1);
        break;
      }
      strm.SetBodyLimit(opts_.max_body_bytes + kChunkFramingAllowance);
      bool close_connection = shutting_down_.load() || n + 1 == kKeepAliveMaxRequests;
      bool connection_closed = false;
      bool ok = process_request(strm, close_connection, connection_closed,
                                [&](httplib::Request& req) { CheckFraming(req, strm); });
      SetActive(-1);
      if (!ok || connection_closed || close_connection || strm.MustClose()) break;
    }
    LingeringClose(sock);
    {
      std::lock_guard lock(mu_);
      live_.erase(sock);
    }
    ::close(sock);
    return true;
  }

  // Checks how the body is framed before cpp-httplib reads it.
  void CheckFraming(httplib::Request& req, ConnStream& strm) {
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
    if (has_length && has_te) return force_reject(400);
    if (has_te && req.get_header_value("Transfer-Encoding") != "chunked") {
      return force_reject(501);
    }
    if (has_length) {
      std::string value = req.get_header_value("Content-Length");
      // Repeated lengths are accepted only when they agree.
      for (size_t i = 1; i < req.get_header_value_count("Content-Length"); ++i) {
        if (req.get_header_value("Content-Length", i) != value) return force_reject(400);
      }
      if (!AllDigits(value) || value.size() > 18)
        return force_reject(value.size() > 18 ? 413 : 400);
      if (std::stoull(value) > opts_.max_body_bytes) return force_reject(413);
    }
    if (!MethodHasBody(req.method)) {
      // cpp-httplib reads no body for these methods; one that was sent would
      // be taken for the next request.
      if (has_te || (has_length && req.get_header_value("Content-Length") != "0")) {
        strm.CloseAfter();
      }
    } else if (!has_length && !has_te) {
      // No framing means no body, not "read until the peer closes".
      req.set_header("Content-Length", "0");
    }
  }

  void Dispatch(const httplib::Request& raw, httplib::Response& res) {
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

  void ReleaseSlot() {
    {
      std::lock_guard lock(mu_);
      --connections_;
    }
    cv_.notify_all();
  }

  // Closes our side first and reads what the client still sends, so that an
  // unread body does not turn the close into a reset that destroys the answer.
  static void LingeringClose(int sock) {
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

  void DoShutdown() {
    shutting_down_.store(true);
    std::uint64_t one = 1;
    if (::write(wake_fd_, &one, sizeof(one)) < 0) {
      // The idle connections then end at their own time-out.
    }
    cv_.notify_all();
    // stop() only closes a listener that is already running: repeat it until
    // the serving task has seen it.
    {
      std::unique_lock lock(mu_);
      while (!serving_done_) {
        lock.unlock();
        stop();
        lock.lock();
        cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return serving_done_; });
      }
    }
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

  std::shared_ptr<kdhttp::Handler> handler_;
  const ServerOptions opts_;
  const int wake_fd_;
  std::atomic<bool> shutting_down_{false};
  std::once_flag shutdown_once_;
  std::atomic<int> port_{0};

  std::mutex mu_;
  std::condition_variable cv_;
  bool serving_done_ = false;
  int active_ = 0;               // connections inside a request
  std::size_t connections_ = 0;  // connection tasks
  std::set<int> live_;           // sockets of the connection tasks
};

void ConnectionTasks::enqueue(std::function<void()> fn) {
  if (!server_ || !server_->AcquireSlot()) {
    fn();  // shutting down: the connection task closes the socket at once
    return;
  }
  server_->RunConnection(std::move(fn));
}

}  // namespace

std::shared_ptr<HttpServer> StartServerWithOptions(TaskCounter& tasks, const std::string& host,
                                                   int port,
                                                   std::shared_ptr<kdhttp::Handler> handler,
                                                   const ServerOptions& options) {
  std::string address = fmt::format("{}:{}", host, port);
  logging::Info("HTTP interface starting on " + address);
  auto server = std::make_shared<ServerImpl>(std::move(handler), options);
  server->Configure();
  errors::Error bind_err = server->Bind(host, port, address);
  Go([server, bind_err] { server->Serve(bind_err); }, &tasks);
  return server;
}

ShutdownFunc StartServer(TaskCounter& tasks, const std::string& host, int port,
                         std::shared_ptr<kdhttp::Handler> handler) {
  auto server = StartServerWithOptions(tasks, host, port, std::move(handler), ServerOptions{});
  return [server] { server->Shutdown(); };
}

}  // namespace dpx::async
