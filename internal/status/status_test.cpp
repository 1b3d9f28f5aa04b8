#include "internal/status/status.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/async/testing/simulated_time_source.h"
#include "pkg/config/loader.h"
#include "pkg/metrics/prometheus.h"

namespace dpx::status {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'800'000'000));

// An outbox with stats set by the test; the page only reads Stats.
class StatsOutbox final : public outbox::Outbox {
 public:
  errors::Error DoAppend(outbox::StreamId, std::int64_t, std::string) override { return {}; }
  std::vector<outbox::Entry> Peek(outbox::StreamId, std::uint64_t, std::size_t) override {
    return {};
  }
  void Remove(outbox::StreamId, std::uint64_t, outbox::Outcome) override {}
  bool WaitForEntries(outbox::StreamId, std::uint64_t, const async::StopSignal&,
                      std::chrono::milliseconds) override {
    return false;
  }
  outbox::StreamStats Stats(outbox::StreamId stream) const override {
    return stats[static_cast<std::size_t>(stream)];
  }
  void Sync() override {}
  void Close() override {}
  std::array<outbox::StreamStats, outbox::kStreamCount> stats{};
};

const char* kEvents = "pubsub/quil/toshore/4711/dpx/events.v1";
const char* kJRU = "pubsub/quil/toshore/4711/jru-data.v1";

Options BaseOptions(const flowboard::Board& board) {
  Options o;
  o.service_name = "dpx_ztr";
  o.rsu_type = "ZTR";
  o.rsu_number = "4711";
  o.version = "1.0.0";
  o.build_date = "2026-12-14";
  o.started = kT0;
  o.frame_source = "UDP";
  o.vt_url = "http://127.0.0.1:18080";
  o.broker_url = "amqp://127.0.0.1:15672";
  o.board = &board;
  return o;
}

// The page's routes behind a real server on a free port.
class StatusServer {
 public:
  explicit StatusServer(std::shared_ptr<const Page> page, async::ServerOptions options = {}) {
    auto router = kdhttp::NewRouter("dpx_ztr");
    EXPECT_TRUE(router.ok());
    EXPECT_FALSE(RegisterRoutes(**router, std::move(page)));
    server_ =
        async::StartServerWithOptions(loop_, tasks_, "127.0.0.1", 0, *router, std::move(options));
  }
  int Port() const { return server_->Port(); }
  ~StatusServer() {
    server_->Shutdown();
    EXPECT_TRUE(tasks_.WaitFor(5s));
  }
  httplib::Client Client() { return httplib::Client("127.0.0.1", server_->Port()); }

 private:
  async::EventLoop loop_;
  async::TaskCounter tasks_;
  std::shared_ptr<async::HttpServer> server_;
};

const char* TypeName(Json::value_t t) {
  switch (t) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "other";
  }
}

TEST(StatuszTest, AnswersWithExactTypes) {
  flowboard::Board board;
  board.Item(flowboard::Source::kFrames, kT0 + 1s);
  board.BaselineDetected("5.1", "127.0.0.1:50001", kT0 + 2s);
  board.Sent(flowboard::kVT, {}, kT0 + 3s);
  board.Sent(kEvents, errors::New("broker gone"), kT0 + 4s);
  board.SourceFailed(flowboard::Source::kSDiagCounters, errors::New("refused"), kT0 + 4s);
  Options o = BaseOptions(board);
  auto conditions = std::make_shared<kdhttp::ReadinessConditions>();
  conditions->Add("VT")->SetConditionState(true);
  conditions->Add("AMQP");
  o.conditions = conditions;
  StatsOutbox box;
  box.stats[0] = {.messages = 3, .bytes = 300, .oldest = kT0 + 1s, .sent = 7, .dropped_full = 1};
  o.outbox = &box;
  async::testing::SimulatedTimeSource time(kT0 + 6s);
  o.time = &time;
  auto page = std::make_shared<Page>(std::move(o));
  page->Sample(kT0);
  page->Sample(kT0 + 5s);
  StatusServer server(page);
  auto res = server.Client().Get("/statusz");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  Json st = Json::parse(res->body);
  const std::pair<const char*, const char*> want[] = {
      {"/service/name", "string"},
      {"/service/type", "string"},
      {"/service/number", "string"},
      {"/service/version", "string"},
      {"/service/build_date", "string"},
      {"/service/started", "string"},
      {"/service/uptime_seconds", "number"},
      {"/now", "string"},
      {"/ready", "boolean"},
      {"/readiness_conditions", "object"},
      {"/readiness_conditions/VT", "boolean"},
      {"/baseline/version", "string"},
      {"/baseline/sender", "string"},
      {"/baseline/detected_at", "string"},
      {"/frame_source", "string"},
      {"/sources", "array"},
      {"/sources/0/name", "string"},
      {"/sources/0/items", "integer"},
      {"/sources/0/last_item", "string"},
      {"/sources/0/failures", "integer"},
      {"/sources/0/last_failure", "null"},
      {"/sources/0/last_failure_reason", "string"},
      {"/sources/2/last_failure", "string"},
      {"/destinations/0/name", "string"},
      {"/destinations/0/target", "string"},
      {"/destinations/0/sent", "integer"},
      {"/destinations/0/failed", "integer"},
      {"/destinations/0/failing", "boolean"},
      {"/destinations/0/last_success", "string"},
      {"/destinations/0/last_failure", "null"},
      {"/destinations/0/last_failure_reason", "string"},
      {"/destinations/0/backlog", "object"},
      {"/destinations/1/last_success", "null"},
      {"/destinations/1/last_failure", "string"},
      {"/destinations/1/backlog/messages", "integer"},
      {"/destinations/1/backlog/oldest_age_seconds", "integer"},
      {"/outbox/available", "boolean"},
      {"/outbox/streams/0/stream", "string"},
      {"/outbox/streams/0/bytes", "integer"},
      {"/outbox/streams/0/dropped", "integer"},
      {"/outbox/streams/1/oldest_age_seconds", "null"},
      {"/history/interval_seconds", "integer"},
      {"/history/seconds_ago", "array"},
      {"/history/frames_per_second", "array"},
      {"/history/sends_per_second", "object"},
      {"/history/backlog/shore_events", "array"},
  };
  for (const auto& [pointer, type] : want) {
    ASSERT_TRUE(st.contains(Json::json_pointer(pointer))) << pointer << "\n" << st.dump(1);
    const Json& v = st.at(Json::json_pointer(pointer));
    // Whole seconds print as integers: oldest_age is 0 or more seconds.
    std::string got = TypeName(v.type());
    if (std::string(type) == "integer" && got == "number" &&
        v.get<double>() == std::floor(v.get<double>())) {
      got = "integer";
    }
    if (std::string(type) == "number" && got == "integer") got = "number";
    EXPECT_EQ(got, type) << pointer;
  }
  EXPECT_EQ(st["now"], "2027-01-15T08:00:06Z") << "the time of the page's time source";
  EXPECT_EQ(st["service"]["uptime_seconds"], 6);
  EXPECT_FALSE(st["ready"].get<bool>()) << "AMQP is not ready";
  EXPECT_EQ(st["baseline"]["version"], "5.1");
  // Destinations by name: VT, then the events address.
  EXPECT_EQ(st["destinations"][0]["name"], "VT");
  EXPECT_FALSE(st["destinations"][0]["failing"].get<bool>());
  EXPECT_EQ(st["destinations"][0]["target"], "http://127.0.0.1:18080");
  EXPECT_EQ(st["destinations"][0]["backlog"]["stream"], "vt_events");
  EXPECT_EQ(st["destinations"][1]["name"], kEvents);
  EXPECT_EQ(st["destinations"][1]["target"], "amqp://127.0.0.1:15672");
  EXPECT_TRUE(st["destinations"][1]["failing"].get<bool>());
  EXPECT_EQ(st["destinations"][1]["last_failure_reason"], "broker gone");
  EXPECT_EQ(st["destinations"][1]["backlog"]["messages"], 3);
  EXPECT_EQ(st["destinations"][1]["backlog"]["dropped"], 1);
  Json later = Json::parse(page->Statusz(kT0 + 12s));
  EXPECT_EQ(later["destinations"][1]["backlog"]["oldest_age_seconds"], 11);
}

TEST(StatuszTest, StartSamplesAtOnceThenEveryIntervalUntilTheStop) {
  flowboard::Board board;
  Page page(BaseOptions(board));
  async::testing::SimulatedDispatcher loop(kT0);
  async::StopSignal stop;
  async::TaskCounter tasks;
  page.Start(loop, stop, tasks);
  for (int i = 0; i < 50; ++i) board.Item(flowboard::Source::kFrames);
  loop.Advance(kSampleInterval);
  for (int i = 0; i < 100; ++i) board.Item(flowboard::Source::kFrames);
  loop.Advance(kSampleInterval);
  stop.Cancel();
  loop.RunUntilIdle();
  EXPECT_EQ(tasks.Count(), 0);
  loop.Advance(kSampleInterval);  // no sample after the stop
  Json st = Json::parse(page.Statusz(kT0 + 12s));
  EXPECT_EQ(st["history"]["frames_per_second"], Json::parse("[10, 20]"));
  EXPECT_EQ(st["history"]["seconds_ago"], Json::parse("[-7, -2]"));
}

TEST(StatuszTest, WithoutOutboxSaysSo) {
  flowboard::Board board;
  board.Sent(kEvents, {}, kT0);
  Page page(BaseOptions(board));
  Json st = Json::parse(page.Statusz(kT0 + 1s));
  EXPECT_FALSE(st["outbox"]["available"].get<bool>());
  EXPECT_TRUE(st["destinations"][0]["backlog"].is_null());
  EXPECT_TRUE(st["history"]["backlog"].empty());
  EXPECT_TRUE(st["baseline"].is_null());
  EXPECT_TRUE(st["ready"].get<bool>()) << "no conditions: nothing is not ready";
}

TEST(StatuszTest, RatesAndHistoryFollowTheSamples) {
  flowboard::Board board;
  StatsOutbox box;
  Options o = BaseOptions(board);
  o.outbox = &box;
  Page page(std::move(o));
  page.Sample(kT0);
  for (int i = 0; i < 50; ++i) board.Item(flowboard::Source::kFrames);
  board.Sent(flowboard::kVT, {});
  box.stats[2].messages = 4;
  page.Sample(kT0 + 5s);
  for (int i = 0; i < 100; ++i) board.Item(flowboard::Source::kFrames);
  board.Sent(flowboard::kVT, errors::New("x"));
  board.Sent(flowboard::kVT, {});
  page.Sample(kT0 + 10s);
  for (int i = 0; i < 20; ++i) board.Item(flowboard::Source::kFrames);
  for (int i = 0; i < 3; ++i) board.Item(flowboard::Source::kJRU);
  Json st = Json::parse(page.Statusz(kT0 + 12s));
  EXPECT_EQ(st["history"]["frames_per_second"], Json::parse("[10, 20]"));
  EXPECT_EQ(st["history"]["seconds_ago"], Json::parse("[-7, -2]"));
  EXPECT_EQ(st["history"]["sends_per_second"]["VT"], Json::parse("[0.2, 0.4]"));
  EXPECT_EQ(st["history"]["backlog"]["vt_events"], Json::parse("[4, 4]"));
  // Now: 20 frames since the newest sample, 2 s ago.
  EXPECT_EQ(st["sources"][0]["rate_per_second"], 10);
  EXPECT_EQ(st["sources"][1]["name"], "jru");
  EXPECT_EQ(st["sources"][1]["rate_per_second"], 1.5);
  EXPECT_EQ(st["service"]["uptime_seconds"], 12);
}

TEST(StatuszTest, HistoryKeepsFifteenMinutesAndTheAnswerStaysBounded) {
  flowboard::Board board;
  const std::string reason(4 * flowboard::kMaxReasonBytes, 'r');
  for (std::size_t i = 0; i < flowboard::kMaxDestinations + 5; ++i) {
    board.Sent(fmt::format("pubsub/quil/toshore/4711/dpx/destination-{:03}.v1", i),
               errors::New(reason));
  }
  StatsOutbox box;
  Options o = BaseOptions(board);
  o.outbox = &box;
  Page page(std::move(o));
  for (std::size_t i = 0; i < kHistorySamples + 50; ++i) {
    board.Item(flowboard::Source::kFrames);
    page.Sample(kT0 + i * kSampleInterval);
  }
  const std::string body = page.Statusz(kT0 + (kHistorySamples + 50) * kSampleInterval);
  EXPECT_LE(body.size(), kMaxStatuszBytes);
  Json st = Json::parse(body);
  EXPECT_EQ(st["history"]["frames_per_second"].size(), kHistorySamples);
  EXPECT_EQ(st["destinations"].size(), flowboard::kMaxDestinations);
  EXPECT_EQ(st["history"]["sends_per_second"].size(), flowboard::kMaxDestinations);
}

TEST(StatusRoutesTest, GetOnlyWithSafetyHeaders) {
  flowboard::Board board;
  StatusServer server(std::make_shared<Page>(BaseOptions(board)));
  auto c = server.Client();
  struct Case {
    const char* path;
    const char* type;
    const char* contains;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/status.js\"></script>"},
      {"/status.js", "text/javascript; charset=utf-8", "fetch('/statusz'"},
      {"/status.css", "text/css; charset=utf-8", "polyline.series"},
      {"/favicon.ico", "image/svg+xml", "<svg"},
      {"/statusz", "application/json", "\"service\":"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = c.Get(tc.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), tc.type);
    EXPECT_EQ(res->get_header_value("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(res->body.find(tc.contains), std::string::npos);
    for (const char* method : {"POST", "PUT", "DELETE"}) {
      httplib::Request req;
      req.method = method;
      req.path = tc.path;
      auto other = c.send(req);
      ASSERT_TRUE(other);
      EXPECT_EQ(other->status, 405) << method;
    }
    // A GET announcing a body is refused before it is read.
    auto with_body = c.Get(tc.path, {{"Content-Length", "10"}});
    ASSERT_TRUE(with_body);
    EXPECT_EQ(with_body->status, 413);
  }
  // The page loads nothing from elsewhere: every src and href is local.
  auto html = c.Get("/");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->body.find("http://"), std::string::npos);
  EXPECT_EQ(html->body.find("https://"), std::string::npos);
  EXPECT_EQ(html->body.find("<style"), std::string::npos) << "inline styles break the policy";
  EXPECT_EQ(html->body.find("<script>"), std::string::npos) << "inline scripts break the policy";
}

// The page is no health route: with every connection slot taken it is
// refused like any other route, while /livez is still answered.
TEST(StatusRoutesTest, CountsInTheServersConnectionLimit) {
  flowboard::Board board;
  async::ServerOptions options;
  options.max_connections = 2;
  StatusServer server(std::make_shared<Page>(BaseOptions(board)), options);
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    held.push_back(fd);
    // A header that never ends takes a slot until its deadline.
    const std::string opening = "GET /statusz HTTP/1.1\r\nX: ";
    ASSERT_EQ(::send(fd, opening.data(), opening.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(opening.size()));
  }
  // Until both workers hold their connection.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto res = server.Client().Get("/status.css");
    if (res && res->status == 503) break;
  }
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& tc : {Case{"/statusz", 503}, Case{"/", 503}, Case{"/livez", 200}}) {
    auto res = server.Client().Get(tc.path);
    ASSERT_TRUE(res) << tc.path;
    EXPECT_EQ(res->status, tc.status) << tc.path;
  }
  for (int fd : held) ::close(fd);
}

TEST(StatusMetricsTest, ReadinessConditionsAreExposed) {
  auto conditions = std::make_shared<kdhttp::ReadinessConditions>();
  conditions->Add("VT")->SetConditionState(true);
  conditions->Add("AMQP");
  ASSERT_FALSE(RegisterReadinessMetrics(conditions));
  const std::string text =
      metrics::prometheus::WriteText(metrics::prometheus::DefaultRegistry().Gather());
  EXPECT_NE(text.find("dpx_readiness_condition{condition=\"AMQP\"} 0\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("dpx_readiness_condition{condition=\"VT\"} 1\n"), std::string::npos) << text;
}

TEST(RedactTest, RemovesUserInformationAndSecrets) {
  struct Case {
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  };
  const Case cases[] = {
      {"amqp://user:pw@host:5672/x", {}, "amqp://***@host:5672/x"},
      {"connect to amqps://u:p@a@b:5671 failed", {}, "connect to amqps://***@b:5671 failed"},
      {"no url here", {"hidden"}, "no url here"},
      {"auth as bob with hunter2 refused", {"hunter2", "bob"}, "auth as *** with *** refused"},
      {"two: https://a:b@x/ and http://c@y?z", {}, "two: https://***@x/ and http://***@y?z"},
      {"path@with/at http://host/p@q", {}, "path@with/at http://host/p@q"},
  };
  for (const auto& tc : cases) EXPECT_EQ(RedactText(tc.text, tc.secrets), tc.want) << tc.text;
  EXPECT_EQ(URLWithoutCredentials("amqp://user:pw@host:5672/x?k=v"), "amqp://host:5672");
  EXPECT_EQ(URLWithoutCredentials("http://127.0.0.1:18080"), "http://127.0.0.1:18080");
}

class SecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("status_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& text) {
    auto p = dir_ / "dpx_ztr.yml";
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(SecretsTest, NoSecretLeavesThePage) {
  struct Case {
    const char* name;
    std::string file;
    config::Environment env;
    std::vector<std::string> secrets;  // none of them may appear
  };
  const std::string vt = "vt:\n  host: 127.0.0.1\n  port: 18080\n";
  const Case cases[] = {
      {"credentials in the URL of the file",
       vt + "amqp:\n  url: amqp://shoreuser:Pa55word@broker.example:5672\n",
       {},
       {"shoreuser", "Pa55word"}},
      {"credentials in AMQP_URL",
       vt,
       {{"AMQP_URL", "amqps://envuser:EnvPa55@broker.example:5671/vhost"}},
       {"envuser", "EnvPa55"}},
      {"credential and secret in the environment",
       vt + "amqp:\n  url: amqp://broker.example:5672\n",
       {{"AMQP_CREDENTIAL", "credUser"}, {"AMQP_SECRET", "S3cretValue"}},
       {"credUser", "S3cretValue"}},
      {"secret through the prefixed variable",
       vt + "amqp:\n  url: amqp://broker.example:5672\n  credential: fileUser\n",
       {{"DPX_ZTR__AMQP__SECRET", "Prefixed5ecret"}},
       {"fileUser", "Prefixed5ecret"}},
      {"Azure Service Bus key in the URL",
       vt + "amqp:\n  url: amqps://RootManageSharedAccessKey:c2VjcmV0a2V5@broker.example\n"
            "  authentication: AZURESB\n",
       {},
       {"RootManageSharedAccessKey", "c2VjcmV0a2V5"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    config::ServiceConfig cfg = config::NewServiceConfig();
    ASSERT_FALSE(config::LoadIntoMultiple(cfg, "dpx_ztr", {Write(tc.file)},
                                          config::CustomEnvToConfigMapping(), tc.env));
    Options o = OptionsFromConfig(cfg, "dpx_ztr", "ZTR", "4711", "1.0.0", "today");
    EXPECT_EQ(o.vt_url, "http://127.0.0.1:18080");
    flowboard::Board board;
    o.board = &board;
    // Failures whose reasons carry what a library might put in them.
    board.Sent(kJRU,
               errors::Errorf("connect to {} as {} with {} failed", cfg.amqp.url,
                              cfg.amqp.credential, cfg.amqp.secret),
               kT0);
    board.SourceFailed(flowboard::Source::kSDiagOpenEvents, errors::Errorf("{}", cfg.amqp.url),
                       kT0);
    StatusServer server(std::make_shared<Page>(std::move(o)));
    auto c = server.Client();
    for (const char* path : {"/", "/statusz", "/status.js"}) {
      auto res = c.Get(path);
      ASSERT_TRUE(res);
      ASSERT_EQ(res->status, 200);
      for (const auto& secret : tc.secrets) {
        EXPECT_EQ(res->body.find(secret), std::string::npos) << secret << " in " << path;
      }
    }
    // The broker is still shown, by its host.
    auto st = Json::parse(c.Get("/statusz")->body);
    EXPECT_NE(st["destinations"][0]["target"].get<std::string>().find("broker.example"),
              std::string::npos)
        << st["destinations"][0].dump();
  }
}

}  // namespace
}  // namespace dpx::status
