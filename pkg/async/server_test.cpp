#include "pkg/async/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "pkg/logging/capture.h"

namespace dpx::async {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using Clock = std::chrono::steady_clock;

// A raw TCP client for what a well-behaved HTTP client never sends.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Everything until the peer closes or `timeout` passes.
  std::string ReadAll(std::chrono::milliseconds timeout = 3000ms) {
    std::string out;
    auto until = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(kdhttp::HandlerFunc fn, ServerOptions opts = {}) {
    server_ = StartServerWithOptions(tasks_, "127.0.0.1", 0, kdhttp::HandlerFromFunc(std::move(fn)),
                                     opts);
    ASSERT_GT(server_->Port(), 0);
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    EXPECT_TRUE(tasks_.WaitFor(5s));
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(5, 0);
    return c;
  }

  TaskCounter tasks_;
  std::shared_ptr<HttpServer> server_;
};

void Echo(kdhttp::Request& req, kdhttp::Response& res) {
  res.set_content(req.Method() + " " + req.Path() + " " + req.http.body, "text/plain");
}

TEST(ServerOptionsTest, DefaultLimits) {
  ServerOptions opts;
  EXPECT_EQ(opts.read_header_timeout, 10s);
  EXPECT_EQ(opts.shutdown_timeout, 10s);
}

TEST_F(ServerTest, ServesTheHandlerAndLogsStartAndStop) {
  logging::ScopedCapture cap;
  Start(Echo);
  auto res = Client().Put("/a/b", "payload", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "PUT /a/b payload");
  server_->Shutdown();
  ASSERT_TRUE(tasks_.WaitFor(5s));
  EXPECT_EQ(cap->Count(Level::Info, "HTTP interface starting on 127.0.0.1:0"), 1);
  EXPECT_EQ(cap->Count(Level::Info, "http server stopped"), 1);
  EXPECT_EQ(cap->Count(Level::Error, "http server stopped unexpectedly"), 0);
  EXPECT_EQ(cap->Count(Level::Info, "http server shutdown complete"), 1);
  for (const auto& e : cap->Entries()) {
    if (e.message == "http server stopped") {
      EXPECT_EQ(e.fields.at("error"), "http: Server closed");
    }
  }
}

TEST_F(ServerTest, PortInUseIsLoggedAndReleasesTheCounter) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  logging::ScopedCapture cap;
  auto shutdown = StartServer(tasks_, "127.0.0.1", port, kdhttp::HandlerFromFunc(Echo));
  ASSERT_TRUE(tasks_.WaitFor(5s));
  EXPECT_EQ(cap->Count(Level::Error, "http server stopped unexpectedly"), 1);
  EXPECT_EQ(cap->Count(Level::Info, "http server stopped"), 1);
  for (const auto& e : cap->Entries()) {
    if (e.message == "http server stopped unexpectedly") {
      EXPECT_NE(e.fields.at("error").find("address already in use"), std::string::npos)
          << e.fields.at("error");
    }
  }
  shutdown();  // still safe, and quick
  EXPECT_EQ(cap->Count(Level::Info, "http server shutdown complete"), 1);
  ::close(holder);
}

TEST_F(ServerTest, TricklingClientsAreCutOffAndDoNotStarveOthers) {
  ServerOptions opts;
  opts.read_header_timeout = 2s;
  Start([](kdhttp::Request&, kdhttp::Response& res) { res.status = 200; }, opts);

  // More slow clients than cpp-httplib has worker threads by default.
  constexpr int kTricklers = 12;
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  std::vector<double> cut_after(kTricklers, -1);
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.emplace_back([&, i] {
      RawClient c(server_->Port());
      auto start = Clock::now();
      c.Send("GET /livez HTTP/1.1\r\nHost: x\r\nX-Slow: ");
      while (!stop.load() && Clock::now() - start < 8s) {
        if (!c.Send("a")) break;  // refused once the server has closed
        (void)c.ReadAll(250ms);
        if (c.closed()) break;
      }
      cut_after[i] = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  std::this_thread::sleep_for(500ms);
  // Meanwhile other clients are served.
  for (int i = 0; i < 3; ++i) {
    auto res = Client().Get("/livez");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  for (auto& t : tricklers) t.join();
  stop = true;
  for (double s : cut_after) {
    EXPECT_GE(s, 1.8);  // the whole header had 2 s
    EXPECT_LT(s, 6.0);  // and not a per-read limit: every byte came well within one
  }
}

TEST_F(ServerTest, OversizeRequestsAreRefused) {
  ServerOptions opts;
  opts.max_header_bytes = 4096;
  opts.max_body_bytes = 1000;
  std::atomic<int> handled{0};
  Start(
      [&](kdhttp::Request&, kdhttp::Response& res) {
        ++handled;
        res.status = 200;
      },
      opts);
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
  };
  std::vector<Case> cases = {
      {"many headers", "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(5000, 'h') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"long field line",
       "GET / HTTP/1.1\r\nConnection: close\r\nX: " + std::string(3000, 'v') + "\r\n\r\n",
       "HTTP/1.1 200"},
      {"body over the limit", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413"},
      {"body at the limit",
       "PUT / HTTP/1.1\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n" +
           std::string(1000, 'b'),
       "HTTP/1.1 200"},
      {"chunked body over the limit",
       "PUT / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           [] {
             std::string s;
             for (int i = 0; i < 3000; ++i) s += "400\r\n" + std::string(1024, 'c') + "\r\n";
             return s;
           }(),
       "HTTP/1.1 413"},
      {"length and chunked together",
       "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400"},
      {"bad length", "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", "HTTP/1.1 400"},
      {"lengths that disagree",
       "PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400"},
      {"lengths that agree",
       "PUT / HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\nContent-Length: "
       "2\r\n\r\nab",
       "HTTP/1.1 200"},
  };
  int expected_handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    ASSERT_TRUE(client.connected());
    client.Send(c.request);
    std::string answer = client.ReadAll(1500ms);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer.substr(0, 80);
    if (c.status_line == "HTTP/1.1 200") ++expected_handled;
  }
  EXPECT_EQ(handled.load(), expected_handled);  // refused requests never reach the handler
}

TEST_F(ServerTest, BodilessPutIsAnsweredAtOnceAndKeepAliveIsReused) {
  std::set<std::string> ports;
  std::mutex mu;
  Start([&](kdhttp::Request& req, kdhttp::Response& res) {
    std::lock_guard lock(mu);
    ports.insert(req.http.get_header_value("REMOTE_PORT"));
    res.set_content("len=" + std::to_string(req.http.body.size()), "text/plain");
  });
  RawClient raw(server_->Port());
  raw.Send("PUT /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = raw.ReadAll(3000ms);
  EXPECT_NE(answer.find("len=0"), std::string::npos) << answer;
  EXPECT_TRUE(raw.closed());

  ports.clear();
  auto client = Client();
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/k");
    ASSERT_TRUE(res);
  }
  EXPECT_EQ(ports.size(), 1u);
}

TEST_F(ServerTest, LongPathsAreServedOrRefused) {
  Start(Echo);
  for (size_t len : {1000u, 8000u, 9000u}) {
    SCOPED_TRACE(len);
    RawClient c(server_->Port());
    c.Send("GET /" + std::string(len, 'p') + " HTTP/1.1\r\nConnection: close\r\n\r\n");
    std::string answer = c.ReadAll(1000ms);
    EXPECT_EQ(answer.substr(0, 12), len < 8192 ? "HTTP/1.1 200" : "HTTP/1.1 414");
  }
}

TEST_F(ServerTest, EncodedBodiesArriveAsSent) {
  // Decompressing here would let a small upload grow past the body limit.
  Start(Echo);
  RawClient c(server_->Port());
  c.Send(
      "PUT /gz HTTP/1.1\r\nConnection: close\r\nContent-Encoding: gzip\r\nContent-Length: "
      "7\r\n\r\nnot-gz!");
  std::string answer = c.ReadAll(1000ms);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(answer.find("PUT /gz not-gz!"), std::string::npos) << answer;
}

TEST_F(ServerTest, ThrowingHandlerAnswers500) {
  logging::ScopedCapture cap;
  Start([](kdhttp::Request&, kdhttp::Response&) { throw std::runtime_error("boom"); });
  auto res = Client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(cap->Count(Level::Error, "http handler failed"), 1);
}

TEST_F(ServerTest, ShutdownWaitsForRunningRequestsAndClosesIdleOnes) {
  logging::ScopedCapture cap;
  ServerOptions opts;
  opts.idle_timeout = 60s;
  std::atomic<bool> entered{false};
  Start(
      [&](kdhttp::Request& req, kdhttp::Response& res) {
        if (req.Path() == "/slow") {
          entered = true;
          std::this_thread::sleep_for(400ms);
        }
        res.set_content("done", "text/plain");
      },
      opts);
  // An idle kept-alive connection must not hold shutdown up.
  auto idle = Client();
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/fast"));

  std::string slow_body;
  std::thread slow([&] {
    auto res = Client().Get("/slow");
    if (res) slow_body = res->body;
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  auto begin = Clock::now();
  server_->Shutdown();
  auto took = Clock::now() - begin;
  slow.join();
  EXPECT_EQ(slow_body, "done");
  EXPECT_LT(took, 10s);  // far below the idle time-out of the kept-alive connection
  EXPECT_EQ(cap->Count(Level::Info, "http server shutdown complete"), 1);
  EXPECT_EQ(cap->Count(Level::Info, "http server shutdown error: context deadline exceeded"), 0);
  // New connections are refused.
  RawClient late(server_->Port());
  EXPECT_FALSE(late.connected());
}

TEST_F(ServerTest, ShutdownGivesUpAfterItsLimit) {
  logging::ScopedCapture cap;
  ServerOptions opts;
  opts.shutdown_timeout = 200ms;
  // Shared with the handler, which outlives the shutdown.
  struct State {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
  };
  auto state = std::make_shared<State>();
  Start(
      [state](kdhttp::Request&, kdhttp::Response& res) {
        state->entered = true;
        for (int i = 0; i < 300 && !state->release; ++i) std::this_thread::sleep_for(10ms);
        res.status = 200;
        state->left = true;
      },
      opts);
  std::thread stuck([this] { (void)Client().Get("/"); });
  while (!state->entered) std::this_thread::sleep_for(5ms);
  server_->Shutdown();
  EXPECT_EQ(cap->Count(Level::Info, "http server shutdown error: context deadline exceeded"), 1);
  EXPECT_EQ(cap->Count(Level::Info, "http server shutdown complete"), 1);
  state->release = true;
  stuck.join();
  while (!state->left) std::this_thread::sleep_for(5ms);
}

TEST_F(ServerTest, ImmediateShutdownReleasesThePort) {
  for (int i = 0; i < 20; ++i) {
    TaskCounter tasks;
    auto server = StartServerWithOptions(tasks, "127.0.0.1", 0, kdhttp::HandlerFromFunc(Echo),
                                         ServerOptions{});
    int port = server->Port();
    server->Shutdown();
    ASSERT_TRUE(tasks.WaitFor(5s));
    RawClient probe(port);
    EXPECT_FALSE(probe.connected()) << "port " << port << " still accepts";
  }
}

}  // namespace
}  // namespace dpx::async
