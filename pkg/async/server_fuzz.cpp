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
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/async/task_counter.h"
#include "pkg/async/testing/loopback_client.h"
#include "pkg/kdhttp/handler.h"
#include "pkg/logging/logger.h"

namespace {

using dpx::fuzz::Check;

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
  dpx::async::EventLoop loop;  // accepts the fuzzer's connections
  dpx::async::TaskCounter tasks;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<dpx::async::HttpServer> server;
};

Server& TheServer() {
  static Server* s = [] {
    auto* s = new Server;
    dpx::async::ServerOptions options;
    // The client sends everything at once and half-closes, so the server
    // never has to wait; the deadlines only must not fire on a loaded
    // machine (the client waits 10 s for an answer).
    options.read_header_timeout = std::chrono::milliseconds(5000);
    options.idle_timeout = std::chrono::milliseconds(200);
    options.io_timeout = std::chrono::milliseconds(5000);
    options.body_timeout = std::chrono::milliseconds(5000);
    options.write_timeout = std::chrono::milliseconds(5000);
    options.shutdown_timeout = std::chrono::milliseconds(1000);
    options.max_body_bytes = kServerLimit;
    options.max_connections = 8;
    s->server =
        dpx::async::StartServerWithOptions(s->loop, s->tasks, "127.0.0.1", 0, s->handler, options);
    Check(s->server && s->server->Port() > 0, "the server listens");
    return s;
  }();
  return *s;
}

std::string Exchange(std::string_view request) {
  return dpx::async::testing::LoopbackExchange(TheServer().server->Port(), request);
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
