/*
 * Starts real servers inside the test process and drives them over loopback TCP, then judges them
 * by their answers, captured log lines, worker counts and body bytes in flight. Well-formed
 * traffic goes through cpp-httplib's client; cut-off, oversize, contradictory or very slow traffic
 * goes through a raw socket client that sends its bytes unaltered. One fixture serves small
 * handler functions, the other a router with upload, form, endless and plain routes next to the
 * health routes. Both own the event loop and the task counter that the server is given by
 * reference. Their teardown shuts the server down first and then waits for its counted task to
 * end, so a test that leaves work running fails there.
 */
#include "pkg/async/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "pkg/async/event_loop.h"
#include "pkg/kdhttp/router.h"
#include "pkg/logging/capture.h"

namespace dpx::async {
namespace {

using namespace std::chrono_literals;
using logging::Level;
using Clock = std::chrono::steady_clock;

// A raw TCP client for what a well-behaved HTTP client never sends.
class RawClient {
 public:
  // A failed connect is recorded, not asserted, because some tests expect the refusal, such as the
  // probe of a port after shutdown. The socket stays blocking.
  explicit RawClient(int port, bool ipv6 = false) {
    if (ipv6) {
      fd_ = ::socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(static_cast<uint16_t>(port));
      addr.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
      return;
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  int fd() const { return fd_; }
  ~RawClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  // True when the kernel took the whole string; a partial send counts as a failure. MSG_NOSIGNAL
  // turns a write to a closed connection into an error return, where SIGPIPE would otherwise end
  // the whole test process.
  bool Send(const std::string& data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }
  // Everything until the peer closes or `timeout` passes.
  std::string ReadAll(std::chrono::milliseconds timeout = 3000ms) {
    std::string out;
    // One deadline covers the whole read. The time left is worked out again before each poll, so a
    // peer that sends a byte now and then cannot stretch it.
    auto until = Clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      // Also keeps a negative value away from poll, which would take it as "wait without limit".
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
      // Zero is an orderly close and a negative value an error such as a reset; both count as
      // closed by the peer. Running out of time leaves closed_ as it was, which is how tests tell
      // a connection kept open from one that was ended.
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

// Fixture for servers that run one plain handler function. A test calls Start once with its
// handler and options, then talks to server_->Port().
class ServerTest : public ::testing::Test {
 protected:
  void Start(kdhttp::HandlerFunc fn, ServerOptions opts = {}) {
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide;
    // Port() gives the number it chose.
    server_ = StartServerWithOptions(loop_, tasks_, "127.0.0.1", 0,
                                     kdhttp::HandlerFromFunc(std::move(fn)), opts);
    ASSERT_GT(server_->Port(), 0);
  }
  // Runs after tests that shut down by themselves too, which works because Shutdown may be called
  // again. The counter reaching zero shows that the server's task has really ended.
  void TearDown() override {
    if (server_) server_->Shutdown();
    EXPECT_TRUE(tasks_.WaitFor(5s));
  }
  // Gives a new client, and so a new connection, at each call. A test that wants to reuse a
  // connection keeps the returned client in a variable.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(5, 0);
    return c;
  }

  EventLoop loop_;  // outlives the server, which TearDown shuts down
  TaskCounter tasks_;
  // Members are destroyed in reverse order, so this reference goes before the counter and the loop
  // that the server was given. Keep it declared after them.
  std::shared_ptr<HttpServer> server_;
};

// Puts method, path and body as the handler saw them into the answer, so one string comparison
// covers all three: a PUT of "payload" to /a/b gives "PUT /a/b payload".
void Echo(kdhttp::Request& req, kdhttp::Response& res) {
  res.set_content(req.Method() + " " + req.Path() + " " + req.http.body, "text/plain");
}

// Pins the two defaults that the header promises to callers of StartServer, who have no way to
// pass options.
TEST(ServerOptionsTest, DefaultLimits) {
  ServerOptions opts;
  EXPECT_EQ(opts.read_header_timeout, 10s);
  EXPECT_EQ(opts.shutdown_timeout, 10s);
}

TEST_F(ServerTest, ServesTheHandlerAndLogsStartAndStop) {
  // Installed before Start, since the start line is logged while the server starts.
  logging::ScopedCapture cap;
  Start(Echo);
  auto res = Client().Put("/a/b", "payload", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "PUT /a/b payload");
  // The stop lines appear during shutdown, so it is done here and not left to TearDown. Waiting
  // for the counter lets the serving task finish its logging before the entries are counted.
  server_->Shutdown();
  ASSERT_TRUE(tasks_.WaitFor(5s));
  // The log names the port that was asked for, here 0, and not the one the kernel chose.
  EXPECT_EQ(cap->Count(Level::kInfo, "HTTP interface starting on 127.0.0.1:0"), 1);
  EXPECT_EQ(cap->Count(Level::kInfo, "http server stopped"), 1);
  EXPECT_EQ(cap->Count(Level::kError, "http server stopped unexpectedly"), 0);
  EXPECT_EQ(cap->Count(Level::kInfo, "http server shutdown complete"), 1);
  for (const auto& e : cap->Entries()) {
    if (e.message == "http server stopped") {
      EXPECT_EQ(e.fields.at("error"), "http: Server closed");
    }
  }
}

// A listening socket of the test's own holds a port, and the server is then told to use the same
// one. The start must fail in the log alone: the counter is released and the returned function
// stays callable.
TEST_F(ServerTest, PortInUseIsLoggedAndReleasesTheCounter) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(holder, 4), 0);
  // The bind above left the port at 0, so the kernel picked one; getsockname reads it back into
  // addr.
  socklen_t len = sizeof(addr);
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  logging::ScopedCapture cap;
  auto shutdown = StartServer(loop_, tasks_, "127.0.0.1", port, kdhttp::HandlerFromFunc(Echo));
  // Nobody has called shutdown yet: the counter must come back to zero because listening failed,
  // or a service waiting on it would hang.
  ASSERT_TRUE(tasks_.WaitFor(5s));
  EXPECT_EQ(cap->Count(Level::kError, "http server stopped unexpectedly"), 1);
  // The ordinary stop line follows the error line, so both are expected once.
  EXPECT_EQ(cap->Count(Level::kInfo, "http server stopped"), 1);
  for (const auto& e : cap->Entries()) {
    if (e.message == "http server stopped unexpectedly") {
      EXPECT_NE(e.fields.at("error").find("address already in use"), std::string::npos)
          << e.fields.at("error");
    }
  }
  shutdown();  // still safe, and quick
  EXPECT_EQ(cap->Count(Level::kInfo, "http server shutdown complete"), 1);
  ::close(holder);
}

// Twelve clients each feed an unfinished header one byte at a time. The server has to end them by
// the deadline for the whole header, and serve ordinary clients in the meantime.
TEST_F(ServerTest, TricklingClientsAreCutOffAndDoNotStarveOthers) {
  ServerOptions opts;
  opts.read_header_timeout = 2s;
  Start([](kdhttp::Request&, kdhttp::Response& res) { res.status = 200; }, opts);

  // More slow clients than cpp-httplib has worker threads by default.
  constexpr int kTricklers = 12;
  std::atomic<bool> stop{false};
  std::vector<std::thread> tricklers;
  // Each thread writes its own element, so no lock is needed. The vector has its full size before
  // the first thread starts and does not move.
  std::vector<double> cut_after(kTricklers, -1);
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.emplace_back([&, i] {
      RawClient c(server_->Port());
      auto start = Clock::now();
      c.Send("GET /livez HTTP/1.1\r\nHost: x\r\nX-Slow: ");
      // The 8 s cap ends the thread even if the server fails to cut it off; the time noted is then
      // over the 6 s bound, so the test fails instead of hanging.
      while (!stop.load() && Clock::now() - start < 8s) {
        if (!c.Send("a")) break;  // refused once the server has closed
        (void)c.ReadAll(250ms);
        if (c.closed()) break;
      }
      cut_after[i] = std::chrono::duration<double>(Clock::now() - start).count();
    });
  }
  // Gives the slow clients time to connect and send their opening, so that the requests below
  // really compete with them.
  std::this_thread::sleep_for(500ms);
  // Meanwhile other clients are served.
  for (int i = 0; i < 3; ++i) {
    auto res = Client().Get("/livez");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }
  // Joined before stop is set, so that the times come from the server closing the connections and
  // not from the test telling its threads to leave.
  for (auto& t : tricklers) t.join();
  stop = true;
  // A byte goes out about every 250 ms, so some eight arrive within the 2 s. A limit per read
  // would start anew with each of them and never fire.
  for (double s : cut_after) {
    EXPECT_GE(s, 1.8);  // the whole header had 2 s
    EXPECT_LT(s, 6.0);  // and not a per-read limit: every byte came well within one
  }
}

// Sends requests on both sides of the header and body limits, and with contradictory lengths, each
// on its own connection. Accepted requests ask for Connection: close so that reading ends at once
// and not at the time-out.
TEST_F(ServerTest, OversizeRequestsAreRefused) {
  ServerOptions opts;
  // Set below the 8 KiB limit on a single line, so that the total header size decides here: the
  // 5000-byte line is refused for the total of 4096, while the one of about 3000 bytes passes.
  opts.max_header_bytes = 4096;
  opts.max_body_bytes = 1000;
  // Atomic because the handler runs on the server's threads while the test reads the count.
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
             // Chunk sizes are hexadecimal, so "400" announces 1024 bytes and the first chunk
             // alone passes the limit of 1000. The 3000 chunks have no terminating one: the
             // refusal has to come while the body is still arriving.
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
  // Counted from the table, so a new case needs no second number: the three cases that expect 200
  // must be exactly the requests the handler saw.
  int expected_handled = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    ASSERT_TRUE(client.connected());
    // The result is ignored, because the server may refuse and close before it has taken the whole
    // request, as with the long chunked body.
    client.Send(c.request);
    std::string answer = client.ReadAll(1500ms);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer.substr(0, 80);
    if (c.status_line == "HTTP/1.1 200") ++expected_handled;
  }
  EXPECT_EQ(handled.load(), expected_handled);  // refused requests never reach the handler
}

// A PUT with neither Content-Length nor chunked coding has an empty body, so the handler must run
// at once and not wait for bytes. The second half checks that three requests share one connection.
TEST_F(ServerTest, BodilessPutIsAnsweredAtOnceAndKeepAliveIsReused) {
  std::set<std::string> ports;
  std::mutex mu;
  Start([&](kdhttp::Request& req, kdhttp::Response& res) {
    std::lock_guard lock(mu);
    // REMOTE_PORT is a header that cpp-httplib adds with the client's source port. One connection
    // keeps one source port, so the set's size counts the connections.
    ports.insert(req.http.get_header_value("REMOTE_PORT"));
    res.set_content("len=" + std::to_string(req.http.body.size()), "text/plain");
  });
  RawClient raw(server_->Port());
  raw.Send("PUT /x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string answer = raw.ReadAll(3000ms);
  EXPECT_NE(answer.find("len=0"), std::string::npos) << answer;
  EXPECT_TRUE(raw.closed());

  // Drops the raw client's port, so that only the kept-alive client is counted below.
  ports.clear();
  auto client = Client();
  client.set_keep_alive(true);
  for (int i = 0; i < 3; ++i) {
    auto res = client.Get("/k");
    ASSERT_TRUE(res);
  }
  EXPECT_EQ(ports.size(), 1u);
}

// The limit applies to the whole request line, which is the path's p's plus 16 bytes for "GET /",
// the version and the line ending. So 8000 gives 8016, within 8192, and 9000 gives 9016, which is
// refused with 414.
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
  // The seven bytes "not-gz!" are no gzip data, so a server that tried to decode them could not
  // echo them back. The exact echo shows that the body was passed on untouched.
  RawClient c(server_->Port());
  c.Send(
      "PUT /gz HTTP/1.1\r\nConnection: close\r\nContent-Encoding: gzip\r\nContent-Length: "
      "7\r\n\r\nnot-gz!");
  std::string answer = c.ReadAll(1000ms);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200");
  EXPECT_NE(answer.find("PUT /gz not-gz!"), std::string::npos) << answer;
}

// The exception is thrown on one of the server's threads, where letting it escape would terminate
// the process. It must become a 500 and one error line.
TEST_F(ServerTest, ThrowingHandlerAnswers500) {
  logging::ScopedCapture cap;
  Start([](kdhttp::Request&, kdhttp::Response&) { throw std::runtime_error("boom"); });
  auto res = Client().Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(cap->Count(Level::kError, "http handler failed"), 1);
}

TEST_F(ServerTest, ShutdownWaitsForRunningRequestsAndClosesIdleOnes) {
  logging::ScopedCapture cap;
  ServerOptions opts;
  // Much longer than the test, so that the idle connection cannot run out by itself and hide a
  // shutdown that waits for it.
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
  // Leaves the connection open after its answer, so it is idle when Shutdown begins.
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/fast"));

  std::string slow_body;
  std::thread slow([&] {
    auto res = Client().Get("/slow");
    if (res) slow_body = res->body;
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  auto begin = Clock::now();
  // Called once the handler has set entered, so the slow request is certainly in progress and has
  // most of its 400 ms to go.
  server_->Shutdown();
  auto took = Clock::now() - begin;
  slow.join();
  EXPECT_EQ(slow_body, "done");
  EXPECT_LT(took, 10s);  // far below the idle time-out of the kept-alive connection
  EXPECT_EQ(cap->Count(Level::kInfo, "http server shutdown complete"), 1);
  EXPECT_EQ(cap->Count(Level::kInfo, "http server shutdown error: context deadline exceeded"), 0);
  // New connections are refused.
  RawClient late(server_->Port());
  EXPECT_FALSE(late.connected());
}

// The handler runs far past the 200 ms shutdown limit, so Shutdown has to return while a request
// is still in progress, and say so in the log.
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
  // Copies the shared pointer, so the flags live as long as the handler does, whichever of handler
  // and test body ends last.
  Start(
      [state](kdhttp::Request&, kdhttp::Response& res) {
        state->entered = true;
        // Bounded at 300 rounds of 10 ms, about 3 s, so the thread ends even if a failing test
        // never sets release.
        for (int i = 0; i < 300 && !state->release; ++i) std::this_thread::sleep_for(10ms);
        res.status = 200;
        state->left = true;
      },
      opts);
  // The answer is not checked: the shutdown gives up on this request, so the client may or may not
  // get one.
  std::thread stuck([this] { (void)Client().Get("/"); });
  while (!state->entered) std::this_thread::sleep_for(5ms);
  server_->Shutdown();
  EXPECT_EQ(cap->Count(Level::kInfo, "http server shutdown error: context deadline exceeded"), 1);
  // Giving up adds the error line but does not replace the closing one; both are expected.
  EXPECT_EQ(cap->Count(Level::kInfo, "http server shutdown complete"), 1);
  // Released after the log is checked, so the handler was still running for the whole of Shutdown.
  // The loop at the end then waits until it has left.
  state->release = true;
  stuck.join();
  while (!state->left) std::this_thread::sleep_for(5ms);
}

// Shuts down right after starting, twenty times over, to catch a shutdown that overtakes the start
// and leaves the port listening.
TEST_F(ServerTest, ImmediateShutdownReleasesThePort) {
  for (int i = 0; i < 20; ++i) {
    // A counter for each round, so that waiting for zero speaks of this round's server alone.
    TaskCounter tasks;
    auto server = StartServerWithOptions(loop_, tasks, "127.0.0.1", 0,
                                         kdhttp::HandlerFromFunc(Echo), ServerOptions{});
    int port = server->Port();
    server->Shutdown();
    ASSERT_TRUE(tasks.WaitFor(5s));
    RawClient probe(port);
    EXPECT_FALSE(probe.connected()) << "port " << port << " still accepts";
  }
}

}  // namespace
}  // namespace dpx::async

namespace dpx::async {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The upload tests send bodies of exactly 1000 bytes, and the budget test counts in multiples of
// it, so changing this number means changing their literals too.
constexpr std::size_t kUploadLimit = 1000;

// A router as the service builds it, with an upload route that takes a
// body, a route answering endlessly, and a plain one.
std::shared_ptr<kdhttp::Router> ServiceRouter(std::atomic<int>* handled = nullptr) {
  // The name comes back in the JSON of /infoz, where the Range test looks for it.
  auto router = kdhttp::NewRouter("dpx_ztr");
  EXPECT_TRUE(router.ok());
  // Holds the test's own routes. The health routes /livez, /readyz and /infoz are not added here;
  // the router answers them itself.
  auto group = kdhttp::NewRouteGroup();
  group->WithHandlerFunc(
      "/upload", "PUT", "upload", [handled](kdhttp::Request& req, kdhttp::Response& res) {
        // Counts uploads and nothing else: the other routes leave the counter alone, and a null
        // pointer switches counting off.
        if (handled) ++*handled;
        res.set_content("got " + std::to_string(req.http.body.size()), "text/plain");
      });
  group->WithRouteOptions("/upload", "PUT", {.max_body_bytes = kUploadLimit});
  group->WithHandlerFunc("/endless", "GET", "endless", [](kdhttp::Request&, kdhttp::Response& res) {
    // Announces 2^40 bytes, far more than a test could read, so the answer ends by the client or
    // by a deadline. cpp-httplib calls the provider again and again, and returning true asks it to
    // go on.
    res.set_content_provider(std::size_t{1} << 40, "application/octet-stream",
                             [](size_t, size_t length, httplib::DataSink& sink) {
                               static const std::string block(64 * 1024, 'x');
                               // Writes at most what is still due: cpp-httplib passes the
                               // remaining length, which can be less than a block.
                               sink.write(block.data(), std::min(length, block.size()));
                               return true;
                             });
  });
  group->WithHandlerFunc("/form", "PUT", "form", [](kdhttp::Request& req, kdhttp::Response& res) {
    res.set_content("files " + std::to_string(req.http.files.size()), "text/plain");
  });
  // Large enough for a multipart body whose part header alone takes 8 KiB, which the upload limit
  // would refuse.
  group->WithRouteOptions("/form", "PUT", {.max_body_bytes = 64 * 1024});
  group->WithHandlerFunc("/plain", "GET", "plain",
                         [](kdhttp::Request&, kdhttp::Response& res) { res.status = 200; });
  // The returned error is false when there is none, so this checks that registration succeeded.
  EXPECT_FALSE((*router)->RegisterGroup(group));
  return *router;
}

// Fixture for the tests of limits and overload. Without a handler it serves the router above and
// counts its uploads in handled_.
class HardenedServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions opts, std::shared_ptr<kdhttp::Handler> handler = nullptr) {
    server_ = StartServerWithOptions(loop_, tasks_, "127.0.0.1", 0,
                                     handler ? handler : ServiceRouter(&handled_), opts);
    ASSERT_GT(server_->Port(), 0);
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    // Longer than the default shutdown limit of 10 s, so a shutdown that uses its full time does
    // not fail the test by itself.
    EXPECT_TRUE(tasks_.WaitFor(15s));
  }
  // One request on a connection of its own: the status line, or "" when
  // no answer came.
  std::string StatusOf(const std::string& request, std::chrono::milliseconds timeout = 3000ms) {
    // An empty result stands for a refused connection, a failed send or silence. A request without
    // Connection: close takes the whole time-out, as the server keeps the connection open for the
    // next one.
    RawClient c(server_->Port());
    if (!c.connected() || !c.Send(request)) return "";
    std::string answer = c.ReadAll(timeout);
    return answer.substr(0, answer.find("\r\n"));
  }
  // Waits until a request for a route that is not reserved is refused: every
  // worker is then taken.
  bool WaitUntilSaturated() {
    auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      // /plain is not reserved, so 503 means that no worker was free. A probe that does get a
      // worker asks for the connection to close and so gives the worker back.
      if (StatusOf("GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n") ==
          "HTTP/1.1 503 Service Unavailable") {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  EventLoop loop_;  // outlives the server, which TearDown shuts down
  TaskCounter tasks_;
  std::shared_ptr<HttpServer> server_;
  std::atomic<int> handled_{0};
};

// Fills the server with slow clients in four ways and checks that the health routes still answer
// within a second. Each case gets a server of its own with four workers and 6 s deadlines.
TEST_F(HardenedServerTest, HostileClientsNeverMakeTheHealthEndpointsUnreachable) {
  struct Case {
    std::string name;
    // Whether the connections take the server's slots; silent ones are left
    // with the kernel until they send something.
    bool takes_slots;
    std::string opening;  // sent at once
    std::string trickle;  // then sent every 200 ms until the server closes
  };
  std::vector<Case> cases = {
      {"silent connections", false, "", ""},
      {"headers that never end", true, "GET /livez HTTP/1.1\r\nX: ", ""},
      {"slow body", true, "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n", "b"},
      {"slow reader", true, "GET /endless HTTP/1.1\r\nHost: x\r\n\r\n", ""},
  };
  // Keeps one hostile connection busy until the server closes it or `stop`
  // is set; reads nothing.
  auto hold = [](RawClient& c, const std::atomic<bool>& stop, const std::string& trickle) {
    // Returns when the server closes or stop is set. The poll's 200 ms time-out also paces the
    // trickle: a body of 1000 bytes would take some 200 s, so the 6 s body deadline comes first.
    while (!stop.load()) {
      if (!trickle.empty() && !c.Send(trickle)) return;
      // POLLRDHUP reports the peer's close without a read. POLLIN is left out on purpose: answer
      // data waiting unread would wake the poll at once and end the slow reader.
      pollfd p{c.fd(), POLLRDHUP, 0};
      if (::poll(&p, 1, 200) > 0) return;
    }
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ServerOptions opts;
    opts.max_connections = 4;
    opts.read_header_timeout = 6s;
    opts.body_timeout = 6s;
    opts.write_timeout = 6s;
    opts.io_timeout = 60s;  // no per-read limit comes to the rescue
    Start(opts);
    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    // Silent connections: many more than the slots.
    const std::size_t count = tc.takes_slots ? opts.max_connections : 8 * opts.max_connections;
    std::vector<double> held_for(count, 0);
    // Connected and started here, one after the other, so that each is
    // accepted before the probes that follow.
    std::vector<std::unique_ptr<RawClient>> clients;
    auto begin = Clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      clients.push_back(std::make_unique<RawClient>(server_->Port()));
      // A small receive buffer fills soon, so the server's writing of the endless answer stalls
      // and its write deadline is what ends the exchange.
      int small = 4096;
      ::setsockopt(clients.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
      if (!tc.opening.empty()) clients.back()->Send(tc.opening);
      // Takes the raw pointer, because the vector may move its unique_ptrs as it grows while the
      // clients themselves stay where they are. The index is copied for the same reason: the loop
      // goes on changing it.
      attackers.emplace_back([&, i, c = clients.back().get()] {
        hold(*c, stop, tc.trickle);
        held_for[i] = std::chrono::duration<double>(Clock::now() - begin).count();
      });
    }
    // A failed ASSERT leaves the loop body early, and destroying a thread that is still joinable
    // terminates the process. Declared last, so it is destroyed first, while the clients and the
    // flag its threads use still exist.
    struct Joiner {
      std::atomic<bool>& stop;
      std::vector<std::thread>& threads;
      ~Joiner() {
        stop = true;
        for (auto& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    } joiner{stop, attackers};
    if (tc.takes_slots) {
      ASSERT_TRUE(WaitUntilSaturated());
    } else {
      // With 32 silent connections open, even a route that is not reserved finds a worker.
      EXPECT_EQ(StatusOf("GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n"), "HTTP/1.1 200 OK");
    }
    for (const char* path : {"/livez", "/readyz", "/infoz"}) {
      auto asked = Clock::now();
      std::string status =
          StatusOf(std::string("GET ") + path + " HTTP/1.1\r\nConnection: close\r\n\r\n", 1000ms);
      EXPECT_EQ(status, "HTTP/1.1 200 OK") << path;
      EXPECT_LT(Clock::now() - asked, 1s) << path;
    }
    // stop is still unset, so these threads can return only because the server closed their
    // connections.
    if (tc.takes_slots) {
      // The deadlines end each hostile connection; none waits for the client.
      for (auto& t : attackers) t.join();
      for (double s : held_for) {
        // The deadlines are 6 s; the bounds leave a second below for timing and plenty above for a
        // loaded machine.
        EXPECT_GE(s, 5.0);
        EXPECT_LT(s, 20.0);
      }
    }
    // The silent clients are still connected here, so this also shuts down with open connections.
    // The joiner stops them when the loop body ends.
    server_->Shutdown();
    ASSERT_TRUE(tasks_.WaitFor(15s));
    server_.reset();
  }
}

// Each refused request is followed by a complete second request that is its body by
// Content-Length. A server that refused but kept reading would answer that body as a request of
// its own, and two status lines would come back.
TEST_F(HardenedServerTest, RefusedRequestsGetOneAnswerAndTheirConnectionCloses) {
  Start(ServerOptions{});
  const std::string pipelined = "GET /infoz HTTP/1.1\r\nHost: x\r\n\r\n";
  // The pipelined request is 32 bytes long, so the header announces exactly those bytes as the
  // body.
  const std::string length = "Content-Length: " + std::to_string(pipelined.size()) + "\r\n";
  struct Case {
    std::string name;
    std::string head;  // the request up to its empty line; the pipelined request follows
    std::string status_line;
  };
  std::vector<Case> cases = {
      {"request line over 8 KiB",
       "GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: x\r\n" + length + "\r\n",
       "HTTP/1.1 414 URI Too Long"},
      {"header line of 8193 bytes with its line ending",
       "GET /livez HTTP/1.1\r\nX: " + std::string(8188, 'v') + "\r\n" + length + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"unknown protocol version", "GET /livez HTTP/7.0\r\nHost: x\r\n" + length + "\r\n",
       "HTTP/1.1 400"},
      {"body to a route that takes none", "POST /livez HTTP/1.1\r\nHost: x\r\n" + length + "\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"body with a GET", "GET /livez HTTP/1.1\r\nHost: x\r\n" + length + "\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"body to an unknown path", "PUT /nowhere HTTP/1.1\r\nHost: x\r\n" + length + "\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"length and chunked together",
       "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" + length + "\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"unsupported transfer coding",
       "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server_->Port());
    ASSERT_TRUE(client.connected());
    // Sent in one piece, so the second request is already on its way when the refusal is written.
    client.Send(c.head + pipelined);
    std::string answer = client.ReadAll(3000ms);
    EXPECT_EQ(answer.substr(0, c.status_line.size()), c.status_line) << answer.substr(0, 80);
    std::size_t answers = 0;
    // Counts the status lines in everything received: one is the refusal, a second would be an
    // answer to the pipelined request.
    for (auto pos = answer.find("HTTP/1.1 "); pos != std::string::npos;
         pos = answer.find("HTTP/1.1 ", pos + 1)) {
      ++answers;
    }
    EXPECT_EQ(answers, 1u) << answer;
    EXPECT_TRUE(client.closed());
  }
  // The counter covers the upload route. The served line below has 3 bytes of "X: ", 8187 of value
  // and 2 of line ending, 8192 together; the refused one in the table had one more.
  EXPECT_EQ(handled_.load(), 0);
  // At the limit: 8192 bytes with the line ending are served.
  EXPECT_EQ(StatusOf("GET /livez HTTP/1.1\r\nConnection: close\r\nX: " + std::string(8187, 'v') +
                     "\r\n\r\n"),
            "HTTP/1.1 200 OK");
}

TEST_F(HardenedServerTest, RangeHeadersAreIgnored) {
  Start(ServerOptions{});
  // 1501 ranges in some 4500 bytes, well within the line limit. A server that honoured them would
  // send the body once for each, which the size check below would catch.
  std::string many = "bytes=0-";
  for (int i = 0; i < 1500; ++i) many += ",0-";
  for (const std::string& range : {many, std::string("bytes=x")}) {
    RawClient c(server_->Port());
    c.Send("GET /infoz HTTP/1.1\r\nConnection: close\r\nRange: " + range + "\r\n\r\n");
    std::string answer = c.ReadAll(3000ms);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(answer.find("Content-Range"), std::string::npos);
    // The JSON must follow the empty line directly; an answer in ranges would begin with a
    // multipart boundary.
    EXPECT_NE(answer.find("\r\n\r\n{\"service_name\":\"dpx_ztr\""), std::string::npos) << answer;
    EXPECT_LT(answer.size(), 1000u);
  }
}

// The advertised 10 s is idle_timeout in whole seconds, so a change of that default has to be made
// here too.
TEST_F(HardenedServerTest, KeepAliveAdvertisesTheServersOwnLimits) {
  Start(ServerOptions{});
  RawClient c(server_->Port());
  c.Send("GET /livez HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = c.ReadAll(500ms);
  EXPECT_NE(answer.find("Keep-Alive: timeout=10, max=1000\r\n"), std::string::npos) << answer;
}

// Announces 32 MiB to a route that takes no body and keeps sending. The refusal must come from the
// announced length, and the count of bytes sent shows that the body was not taken in.
TEST_F(HardenedServerTest, LargeBodyToARouteThatTakesNoneIsRefusedUnread) {
  Start(ServerOptions{});
  RawClient c(server_->Port());
  constexpr std::size_t kBody = 32 * 1024 * 1024;
  // Bounds each blocked send at 5 s, so the writer ends, and can be joined, even if the server
  // neither reads nor closes.
  timeval limit{5, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  ASSERT_TRUE(c.Send("POST /livez HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(kBody) +
                     "\r\n\r\n"));
  std::size_t sent = 0;
  // Writes on a second thread so that the answer is read while the body is still going out. The
  // test reads sent after the join, so the counter needs no lock.
  std::thread writer([&] {
    const std::string block(64 * 1024, 'b');
    while (sent < kBody) {
      ssize_t n = ::send(c.fd(), block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
  });
  std::string answer = c.ReadAll(5000ms);
  writer.join();
  EXPECT_EQ(answer.substr(0, 30), "HTTP/1.1 413 Payload Too Large");
  // What the client got rid of fits in the socket buffers and the short
  // drain before the close: the server never took the body in.
  EXPECT_LT(sent, kBody / 2);
}

// Budget of 4000 bytes against bodies of 1000. The test checks that headers alone take nothing,
// that arriving bytes do, and that a finished request gives its share back.
TEST_F(HardenedServerTest, BodiesInFlightStayWithinTheBudget) {
  ServerOptions opts;
  opts.body_budget_bytes = 4 * kUploadLimit;
  Start(opts);
  const std::string head = "PUT /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  auto in_flight_reaches = [&](std::size_t bytes) {
    auto until = Clock::now() + 10s;
    // Waits for an exact value, because the server's threads take and return bytes a little after
    // the client sends or receives.
    while (Clock::now() < until && server_->BodyBytesInFlight() != bytes) {
      std::this_thread::sleep_for(10ms);
    }
    return server_->BodyBytesInFlight() == bytes;
  };
  // Clients that send headers and then nothing hold none of the budget,
  // whether they announce a length or a chunked body.
  std::vector<std::unique_ptr<RawClient>> silent;
  // Half announce a length, half a chunked body. Were the announced lengths charged at once, the
  // four of them would use up all 4000 bytes and the upload below would get 503.
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<RawClient>(server_->Port()));
    silent.back()->Send(i % 2 == 0 ? head
                                   : "PUT /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                     "chunked\r\n\r\n");
  }
  EXPECT_EQ(StatusOf(head + std::string(1000, 'c')), "HTTP/1.1 200 OK");
  EXPECT_TRUE(in_flight_reaches(0));
  silent.clear();

  // Four bodies fill the budget as their bytes arrive.
  std::vector<std::unique_ptr<RawClient>> holders;
  for (int i = 0; i < 4; ++i) {
    holders.push_back(std::make_unique<RawClient>(server_->Port()));
    // Ten bytes short of the announced 1000, so the server keeps waiting and holds what it has: 4
    // times 990 is 3960, which leaves 40 bytes, too few for a fifth body.
    holders.back()->Send(head + std::string(990, 'a'));
  }
  ASSERT_TRUE(in_flight_reaches(4 * 990));
  const int handled_before = handled_.load();
  // A fifth finds no room for its body.
  EXPECT_EQ(StatusOf(head + std::string(1000, 'c')), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(handled_.load(), handled_before);
  // Completes the first body, so its request is handled and its share returned. That leaves 2970
  // bytes taken and 1030 free, room for one more body of 1000.
  holders[0]->Send(std::string(10, 'a'));
  std::string done = holders[0]->ReadAll(1000ms);
  EXPECT_EQ(done.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(done.find("got 1000"), std::string::npos);
  ASSERT_TRUE(in_flight_reaches(3 * 990));
  EXPECT_EQ(StatusOf(head + std::string(1000, 'c')), "HTTP/1.1 200 OK");
  EXPECT_TRUE(in_flight_reaches(3 * 990));  // its share was given back
}

TEST_F(HardenedServerTest, MultipartHeadersUpToTheLibrarysLimitFitAWorkersStack) {
  // cpp-httplib matches a part's header line with a regular expression
  // that recurses once per character; it refuses lines over 8192 bytes.
  Start(ServerOptions{});
  const std::string prefix = "Content-Disposition: form-data; name=\"file\"; filename=\"";
  for (std::size_t line : {std::size_t{8192}, std::size_t{8193}}) {
    SCOPED_TRACE(line);
    // Sized so that the part's header line has exactly the wanted length without its line ending:
    // the prefix takes 55 bytes and the closing quote one, so 8192 leaves 8136 for the file name.
    std::string name(line - prefix.size() - 1, 'a');
    std::string body = "--b0undary\r\n" + prefix + name + "\"\r\n\r\ndata\r\n--b0undary--\r\n";
    RawClient c(server_->Port());
    // Kept alive: a refused body must not be read as the next request.
    c.Send(
        "PUT /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        "boundary=b0undary\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    // The accepted request keeps its connection open, so reading runs its full time and is kept
    // short. The refused one ends when the server closes.
    std::string answer = c.ReadAll(line == 8192 ? 1000ms : 3000ms);
    if (line == 8192) {
      EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
      EXPECT_NE(answer.find("files 1"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer.substr(0, 24), "HTTP/1.1 400 Bad Request");
      EXPECT_TRUE(c.closed());
    }
  }
}

TEST_F(HardenedServerTest, AWorkerThatCannotStartLeavesTheServiceServing) {
  logging::ScopedCapture cap;
  // Atomic, since the starter is called from the server's side while the test flips the flag.
  std::atomic<bool> fail{true};
  ServerOptions opts;
  opts.start_thread = [&fail](std::function<void()> fn) -> errors::Error {
    if (fail.load()) return errors::New("resource temporarily unavailable");
    std::thread(std::move(fn)).detach();
    return {};
  };
  Start(opts);
  // There is no worker at all, so this answer comes from the loop, which serves reserved routes
  // itself; the plain route then gets 503.
  EXPECT_EQ(StatusOf("GET /livez HTTP/1.1\r\nConnection: close\r\n\r\n"), "HTTP/1.1 200 OK");
  EXPECT_EQ(StatusOf("GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 503 Service Unavailable");
  // Two connections have come without a worker by now, yet the warning is logged once.
  EXPECT_EQ(cap->Count(Level::kWarning, "cannot start http connection worker"), 1);
  // A failed start is not final: the next connection makes the server try again, and this time it
  // gets its worker.
  fail = false;
  EXPECT_EQ(StatusOf("GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n"), "HTTP/1.1 200 OK");
}

// Threads of this process.
std::size_t ThreadCount() {
  // Linux lists one directory for each thread in /proc/self/task, so this sees the threads of the
  // whole process, not just those of one server.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++n;
  }
  return n;
}

// Names of the threads of this process that named themselves, but for the
// workers of servers (of earlier tests too, which end in their own time).
std::multiset<std::string> NamedThreadsButWorkers() {
  auto name_of = [](const std::filesystem::path& dir) {
    std::ifstream comm(dir / "comm");
    std::string name;
    std::getline(comm, name);
    return name;
  };
  // A thread starts with its creator's name, so one that still bears the process's name has not
  // named itself and is left out below.
  const std::string unnamed = name_of("/proc/self");  // what a new thread inherits
  // A multiset, so that a second thread under a name already present shows up as a difference.
  std::multiset<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = name_of(entry.path());
    if (name != unnamed && name != "http-conn") names.insert(name);
  }
  return names;
}

TEST_F(HardenedServerTest, AcceptsOnTheLoopWithoutAThreadOfItsOwnAndNeverBlocksIt) {
  // The loop's threads name themselves once they run.
  const std::multiset<std::string> loop_threads = {"control-loop", "work-1", "work-2",
                                                   "work-local"};
  for (auto until = Clock::now() + 5s;
       NamedThreadsButWorkers() != loop_threads && Clock::now() < until;) {
    std::this_thread::yield();
  }
  // Taken before the server starts; the same set must be found again once it is serving.
  const auto before = NamedThreadsButWorkers();
  ASSERT_EQ(before, loop_threads);
  ServerOptions opts;
  opts.max_connections = 1;
  Start(opts);
  // The one worker is held by a client that sends half a header.
  RawClient holder(server_->Port());
  // Without the empty line the header is unfinished, so the worker goes on waiting for it, for up
  // to the 10 s header deadline.
  ASSERT_TRUE(holder.Send("GET /plain HTTP/1.1\r\n"));
  ASSERT_TRUE(WaitUntilSaturated());
  // The worker, started on the loop, bears the loop's name until it names
  // itself.
  for (auto until = Clock::now() + 5s;
       NamedThreadsButWorkers() != before && Clock::now() < until;) {
    std::this_thread::yield();
  }
  EXPECT_EQ(NamedThreadsButWorkers(), before) << "the server started a thread of its own";

  // A second client, answered on the loop, does the same and holds its
  // reserved slot meanwhile.
  RawClient reserved(server_->Port());
  // The worker is taken, so the loop holds this connection. Half a header would block a loop that
  // read without care for its other work.
  ASSERT_TRUE(reserved.Send("GET /livez HTTP/1.1\r\n"));
  std::promise<void> ran;
  // Runs on the loop, so its completion shows that the loop still turns while the unfinished
  // request is open.
  loop_.Post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready) << "the loop is blocked";
  EXPECT_EQ(StatusOf("GET /livez HTTP/1.1\r\nConnection: close\r\n\r\n"), "HTTP/1.1 200 OK");
  // Completes the header within the 2 s that such a connection has for its whole exchange.
  ASSERT_TRUE(reserved.Send("Connection: close\r\n\r\n"));
  EXPECT_EQ(reserved.ReadAll().substr(0, 15), "HTTP/1.1 200 OK");

  // One that never ends its header is closed at its deadline, unanswered.
  RawClient silent(server_->Port());
  ASSERT_TRUE(silent.Send("GET /livez HTTP/1.1\r\n"));
  // Waits longer than that deadline, so an early end with no bytes means that the server closed
  // the connection.
  EXPECT_EQ(silent.ReadAll(10s), "");
  EXPECT_TRUE(silent.closed());
}

// Twelve workers are started by twelve unfinished requests, then set free. After 300 ms without
// work they must end until the two spares are left.
TEST_F(HardenedServerTest, IdleWorkersEndAfterABurstDownToTheSpares) {
  ServerOptions opts;
  opts.worker_idle_exit = 300ms;
  opts.spare_workers = 2;
  Start(opts);
  // Twelve clients that have sent half a header each hold a worker.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_->Port()));
    ASSERT_TRUE(clients.back()->Send("GET /plain HTTP/1.1\r\n"));
  }
  auto until = Clock::now() + 5s;
  while (server_->Workers() < 12 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->Workers(), 12u);
  // Includes the twelve workers, so the ten that end must bring the count down to this number less
  // ten. The check is "at most", since workers of earlier tests may end meanwhile.
  const std::size_t busy = ThreadCount();
  for (auto& c : clients) {
    ASSERT_TRUE(c->Send("Connection: close\r\n\r\n"));
    EXPECT_EQ(c->ReadAll().substr(0, 15), "HTTP/1.1 200 OK");
  }
  until = Clock::now() + 5s;
  while (server_->Workers() > 2 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(server_->Workers(), 2u);
  // Their threads are gone too, stacks and all.
  until = Clock::now() + 2s;
  while (ThreadCount() > busy - 10 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_LE(ThreadCount(), busy - 10);
  // The spares still serve, and new workers start again when needed.
  EXPECT_EQ(StatusOf("GET /plain HTTP/1.1\r\nConnection: close\r\n\r\n"), "HTTP/1.1 200 OK");
  // Three unfinished requests at once are one more than the two spares can hold, so a third worker
  // has to start.
  RawClient a(server_->Port()), b(server_->Port()), c(server_->Port());
  for (RawClient* x : {&a, &b, &c}) ASSERT_TRUE(x->Send("GET /plain HTTP/1.1\r\n"));
  until = Clock::now() + 5s;
  while (server_->Workers() < 3 && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_GE(server_->Workers(), 3u);
}

TEST_F(HardenedServerTest, AnEmptyHostListensOnIPv4AndIPv6) {
  server_ = StartServerWithOptions(loop_, tasks_, "", 0, ServiceRouter(), ServerOptions{});
  ASSERT_GT(server_->Port(), 0);
  RawClient v4(server_->Port());
  ASSERT_TRUE(v4.connected());
  v4.Send("GET /livez HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(v4.ReadAll().substr(0, 15), "HTTP/1.1 200 OK");
  RawClient v6(server_->Port(), true);
  // A machine without IPv6 listens on IPv4 alone, so a failed connect here skips the rest and is
  // not an error.
  if (!v6.connected()) GTEST_SKIP() << "no IPv6 loopback here";
  v6.Send("GET /livez HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(v6.ReadAll().substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace dpx::async
