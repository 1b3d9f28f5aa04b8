// Fuzzes the HTTP server's request reading: the input is sent as it is over a
// loopback connection to a running server (request line, headers,
// Content-Length or chunked bodies, pipelined requests, multipart forms),
// then the connection is half-closed and the answer read.
//
// Properties beyond "no crash, no leak":
// - every answer starts with a well-formed status line;
// - a handler never sees a body larger than its route's limit;
// - the server keeps answering: a health request on a new connection is
//   answered 200 after every input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/async/server.h"
#include "pkg/async/task_counter.h"
#include "pkg/kdhttp/handler.h"
#include "pkg/logging/logger.h"

namespace {

void Check(bool holds, const char* what) {
  if (!holds) {
    fprintf(stderr, "property violated: %s\n", what);
    abort();
  }
}

constexpr std::size_t kUploadLimit = 2048;
constexpr std::size_t kServerLimit = 8192;

// Answers every request with what it saw; "/upload" takes small bodies,
// "/health" is reserved.
class RecordingHandler final : public dpx::kdhttp::Handler {
 public:
  void ServeHTTP(dpx::kdhttp::Request& req, dpx::kdhttp::Response& res) override {
    const std::size_t limit = req.Path() == "/upload" ? kUploadLimit : kServerLimit;
    if (req.http.body.size() > limit) oversize_.store(true);
    std::size_t files = req.http.files.size();
    res.status = 200;
    res.set_content(req.Method() + " " + req.Path() + " " + std::to_string(req.http.body.size()) +
                        " " + std::to_string(files),
                    "text/plain");
  }
  dpx::kdhttp::RequestPolicy Policy(const std::string&, const std::string& path) const override {
    dpx::kdhttp::RequestPolicy p;
    if (path == "/upload") p.max_body_bytes = kUploadLimit;
    if (path == "/health") p.reserved = true;
    return p;
  }
  bool Oversize() const { return oversize_.load(); }

 private:
  std::atomic<bool> oversize_{false};
};

struct Server {
  dpx::async::TaskCounter tasks;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<dpx::async::HttpServer> server;
};

Server& TheServer() {
  static Server* s = [] {
    auto* s = new Server;
    dpx::async::ServerOptions options;
    options.read_header_timeout = std::chrono::milliseconds(1000);
    options.idle_timeout = std::chrono::milliseconds(200);
    options.io_timeout = std::chrono::milliseconds(1000);
    options.body_timeout = std::chrono::milliseconds(1000);
    options.write_timeout = std::chrono::milliseconds(1000);
    options.shutdown_timeout = std::chrono::milliseconds(1000);
    options.max_body_bytes = kServerLimit;
    options.max_connections = 8;
    s->server = dpx::async::StartServerWithOptions(s->tasks, "127.0.0.1", 0, s->handler, options);
    Check(s->server && s->server->Port() > 0, "the server listens");
    return s;
  }();
  return *s;
}

// Sends `request`, half-closes, and reads the answer until the server closes
// (at most 10 s: generous, since a loaded machine must not look like a dead server).
std::string Exchange(std::string_view request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  Check(fd >= 0, "socket");
  // Each connection comes from another loopback address: tens of thousands
  // of connections a minute, each leaving its ports in TIME_WAIT, would use
  // up the ports of a single source address.
  static std::uint32_t next_source = 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F010001u + next_source++ % 60000u);  // 127.1.0.1 and on
  Check(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0, "bind");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(TheServer().server->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "connect: %s\n", std::strerror(errno));
    Check(false, "the server accepts connections");
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse and close before reading it all
    sent += static_cast<std::size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string answer;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return answer;
}

bool WellFormedStatusLine(std::string_view answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 13) return false;
  for (std::size_t i = 9; i < 12; ++i) {
    if (answer[i] < '0' || answer[i] > '9') return false;
  }
  return answer[12] == ' ' || answer[12] == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dpx::logging::SetOutputs({});
  (void)TheServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string answer = Exchange({reinterpret_cast<const char*>(data), size});
  if (!answer.empty()) Check(WellFormedStatusLine(answer), "an answer starts with a status line");
  Check(!TheServer().handler->Oversize(), "no handler sees a body over its route's limit");
  std::string health = Exchange("GET /health HTTP/1.1\r\nHost: fuzz\r\n\r\n");
  if (!health.starts_with("HTTP/1.1 200 "))
    fprintf(stderr, "health answer: %.200s\n", health.c_str());
  Check(health.starts_with("HTTP/1.1 200 "), "the server keeps answering");
  return 0;
}
