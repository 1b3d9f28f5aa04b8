// The recording middleware and the scrape endpoint over real sockets.
#include "pkg/metrics/middleware.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/logging/capture.h"

namespace dpx::metrics {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Only a match at the start counts, so asking for a metric name leaves out its "# HELP" and "#
    // TYPE" lines.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// A port that was free a moment ago.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which makes bind pick an unused one; getsockname then
  // reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Runs the middleware behind a real HTTP server, so that the request target and the final status
// come from actual traffic. The facade has its own registry, declared before it because the
// facade's constructor takes a reference to it. The simulated loop serves only Configure, while
// the server accepts on the real one.
class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chainmonitoring::DefaultStore().Reset();
    Config cfg;
    cfg.chainmonitoring = true;
    cfg.prometheus = PrometheusConfig{9100, true};
    ASSERT_FALSE(facade_.Configure(loop_, stop_, tasks_, &cfg, nullptr));
    // The facade is passed explicitly; the default argument would record into the process-wide
    // one, and the assertions on this registry would find nothing.
    auto stats = RecordStatsMiddleware({{"/v1/ztrpriorityalarms", "alarms_v1"}},
                                       {{"/v1/ztrpriorityalarms", "HMI1"}}, "default", facade_);
    // The wrapped handler covers both status cases: /teapot sets 418 itself, and every other path
    // leaves the status unset, which the middleware must record as 200.
    kdhttp::HandlerFunc app = stats([](kdhttp::Request& req, kdhttp::Response& res) {
      if (req.Path() == "/teapot") {
        res.status = 418;
        return;
      }
      res.body = "written without a status";  // the server answers 200
    });
    // Port 0 lets the system choose a free port, and Client() asks the server which one it got.
    server_ = async::StartServerWithOptions(server_loop_, tasks_, "127.0.0.1", 0,
                                            kdhttp::HandlerFromFunc(app), async::ServerOptions{});
    ASSERT_GT(server_->Port(), 0);
  }
  void TearDown() override {
    server_->Shutdown();
    stop_.Cancel();
    // The server and the facade share this counter, so the wait succeeds only when the work of
    // both has ended.
    EXPECT_TRUE(tasks_.WaitFor(5s));
    chainmonitoring::DefaultStore().Reset();
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->Port());
    // A server that never answers makes the test fail after five seconds instead of hanging it.
    c.set_read_timeout(5, 0);
    return c;
  }

  prometheus::Registry registry_;
  Facade facade_{registry_};
  async::testing::SimulatedDispatcher loop_;
  async::EventLoop server_loop_;  // the server accepts on a real loop
  async::StopSignal stop_;
  async::TaskCounter tasks_;
  std::shared_ptr<async::HttpServer> server_;
};

TEST_F(MiddlewareTest, RecordsPathSourceMethodAndStatus) {
  auto c = Client();
  ASSERT_EQ(c.Put("/v1/ztrpriorityalarms", "x", "application/gzip")->status, 200);
  ASSERT_EQ(c.Put("/v1/ztrpriorityalarms?x=1", "x", "application/gzip")->status, 200);
  ASSERT_EQ(c.Get("/teapot")->status, 418);
  const std::string text = facade_.Exposition();
  // The lines are not in request order: the GET was sent last but stands before the second PUT, in
  // keeping with sorted label values.
  EXPECT_EQ(Lines(text, "http_requests_total{"),
            (std::vector<std::string>{
                "http_requests_total{path=\"alarms_v1\",method=\"PUT\",request_source=\"HMI1\","
                "status=\"200\"} 1",
                // The query is part of the lookup key: an unknown endpoint.
                "http_requests_total{path=\"unknown\",method=\"GET\",request_source=\"default\","
                "status=\"418\"} 1",
                "http_requests_total{path=\"unknown\",method=\"PUT\",request_source=\"default\","
                "status=\"200\"} 1",
            }))
      << text;
  EXPECT_EQ(Lines(text, "http_response_time_seconds_count{").size(), 3u);
  std::vector<std::string> chain;
  (void)chainmonitoring::DefaultStore().ForEachMetric(
      [&](const std::string&, chainmonitoring::StoredMetric& m) {
        for (auto& l : m.MarshalLines()) chain.push_back(l);
        return errors::Error();
      });
  // The title uses the mapped path, not the raw one. "unknown" contains no slash and so can be
  // part of a title, which "/teapot" could not.
  EXPECT_EQ(chain, (std::vector<std::string>{"multi,rate FromRS_HMI1,alarms_v1_PUT_200 1",
                                             "multi,rate FromRS_default,unknown_GET_418 1",
                                             "multi,rate FromRS_default,unknown_PUT_200 1"}));
}

TEST(ServeMetrics, ScrapeEndpointServesTheExposition) {
  logging::ScopedCapture cap;
  prometheus::Registry registry;
  ASSERT_FALSE(registry.Register(prometheus::NewProcessCollector()));
  Facade facade(registry);
  async::StopSignal stop;
  async::TaskCounter tasks;
  Config cfg;
  // Configure refuses port 0, so the system cannot be left to choose at listen time as in the
  // fixture; a real number has to be found beforehand.
  cfg.prometheus = PrometheusConfig{FreePort(), true};
  async::testing::SimulatedDispatcher loop;  // no build information: no timer
  ASSERT_FALSE(facade.Configure(loop, stop, tasks, &cfg, nullptr));
  facade.RecordUDPMetrics(chainmonitoring::tsb::Prefix::kFromRS, "rx", "eth0", "a", "F", "ok");
  async::EventLoop server_loop;  // the server accepts on a real loop
  ShutdownFunc shutdown = facade.ServeMetrics(server_loop, tasks);
  httplib::Client c("127.0.0.1", cfg.prometheus->port);
  c.set_read_timeout(5, 0);
  auto res = c.Get("/metrics");
  // The endpoint may not be accepting yet, so a request without a response is repeated up to 100
  // times, 10 ms apart. Any HTTP response ends the loop, whatever its status.
  for (int i = 0; i < 100 && !res; ++i) {
    std::this_thread::sleep_for(10ms);
    res = c.Get("/metrics");
  }
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(Lines(res->body, "udp_receive_count{").size(), 1u) << res->body;
  // The trailing space ends the metric name, so only the unlabelled sample itself matches.
  EXPECT_EQ(Lines(res->body, "process_open_fds ").size(), 1u) << res->body;
  // An empty body stays within the limit of zero bytes, so this POST shows that the method alone
  // is no reason to refuse.
  auto post = c.Post("/metrics", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 200);  // any method
  // A scrape carries no body: one is refused before it is read.
  auto with_body = c.Post("/metrics", std::string(1000, 'b'), "text/plain");
  ASSERT_TRUE(with_body);
  EXPECT_EQ(with_body->status, 413);
  auto other = c.Get("/other");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  // The shutdown function has to run while server_loop still exists, because the endpoint accepts
  // on it. Only then can the task count be expected to reach zero.
  shutdown();
  stop.Cancel();
  EXPECT_TRUE(tasks.WaitFor(15s));
}

}  // namespace
}  // namespace dpx::metrics
