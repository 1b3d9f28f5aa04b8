/*
 * Runs the client mostly against FakeVT, a real HTTP server on a loopback port that records what
 * it receives and answers with the status a test picks. Outcomes are checked in the returned error
 * or Answer, in the requests the server saw, in the captured log, and in the counters of the flow
 * board and chain monitoring. Those counters belong to the whole process, so tests compare them
 * with a reading taken beforehand. The warning limit is kept per client, so tests that send
 * several cases through one client end each run of failures with a failure of another category.
 */
#include "pkg/vantor/client/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/kdhttp/router.h"
#include "pkg/logging/capture.h"

namespace dpx::vantor::client {
namespace {

using namespace std::chrono_literals;
using logging::Level;

const char* kMeasurements = "/v2/trainsystemsmonitoringdatameasurements";

// A document with fixed JSON text, or a failure.
class FixedDocument final : public messages::Document {
 public:
  // With an error given, MarshalJSON returns that error and the text is not used.
  explicit FixedDocument(std::string json, errors::Error err = {})
      : json_(std::move(json)), err_(std::move(err)) {}
  messages::MessageType Type() const override { return messages::kTypeMeasurements; }
  errors::Result<std::string> MarshalJSON() const override {
    if (err_) return err_;
    return json_;
  }

 private:
  std::string json_;
  errors::Error err_;
};

// A valid envelope unless the caller changes it, so a test that uses it can look at what happens
// after validation.
Envelope Put(std::string path = kMeasurements, std::string json = R"({"a":1})") {
  return Envelope{std::move(path), "PUT", std::make_shared<FixedDocument>(std::move(json)), false};
}

// `remote_port` is the client's end of the connection: two requests with the same port came over
// one kept-alive connection.
struct Seen {
  std::string method, path, content_type, body, expect, remote_port;
};

// A local VT answering with a chosen status code.
class FakeVT {
 public:
  // The handler runs on the server's side while the test thread reads and changes the same state,
  // so `seen_` and `redirect_` are used under `mu_` and `status_` is atomic.
  FakeVT() {
    server_ = async::StartServerWithOptions(
        loop_, tasks_, "127.0.0.1", 0,
        kdhttp::HandlerFromFunc([this](kdhttp::Request& req, kdhttp::Response& res) {
          {
            std::lock_guard lock(mu_);
            // Recorded before the answer goes out, so once the client has its answer, Requests()
            // already includes the request.
            seen_.push_back({req.Method(), req.Path(), req.http.get_header_value("Content-Type"),
                             req.http.body, req.http.get_header_value("Expect"),
                             req.http.get_header_value("REMOTE_PORT")});
          }
          res.status = status_.load();
          // The first lock ended with its block above; a std::mutex must not be locked twice by
          // one thread.
          std::lock_guard lock(mu_);
          // Passing the status keeps the one the test chose for the redirect.
          if (!redirect_.empty()) res.set_redirect(redirect_, res.status);
        }),
        {});
  }
  ~FakeVT() {
    // The handler uses this object, so the server is shut down and its tasks are waited for, 5 s
    // at most, before the members go.
    server_->Shutdown();
    tasks_.WaitFor(5s);
  }
  int Port() const { return server_->Port(); }
  void Answer(int status) { status_ = status; }
  // Answers with the status and this URL in "Location".
  void RedirectTo(std::string url) {
    std::lock_guard lock(mu_);
    redirect_ = std::move(url);
  }
  // Returns a copy, which the test can read without the lock.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  async::EventLoop loop_;
  async::TaskCounter tasks_;
  std::shared_ptr<async::HttpServer> server_;
  std::atomic<int> status_{204};
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::string redirect_;
};

class VTClientTest : public ::testing::Test {
 protected:
  // Each call builds a new client with no failure run behind it. No timeout is set, so the default
  // of one second applies.
  std::shared_ptr<HTTPVTClient> NewClient(int port, int max_log_lines = 5) {
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = port;
    auto c = NewVTClient(cfg, max_log_lines);
    EXPECT_TRUE(c.ok());
    return *c;
  }
  FakeVT vt_;
};

// Counts the warnings only; the same message at debug level, logged once the limit is reached, is
// left out.
int Warnings(logging::CaptureOutput& cap) {
  return cap.Count(Level::kWarning, "failed to send message to VT");
}

TEST_F(VTClientTest, NoContentIsSuccessAndSendsTheDocument) {
  auto client = NewClient(vt_.Port());
  logging::ScopedCapture cap;
  // The characters <, & and > must arrive as they are, so the body may not be escaped on the way.
  auto err = client->DoRequestWithResult(Put(kMeasurements, R"({"header":{"x":"<&>"}})"));
  EXPECT_FALSE(err) << err.Message();
  for (const auto& e : cap->Entries()) {
    // Levels grow with verbosity, so this says that a successful request logs nothing more severe
    // than debug. The trace lines checked below pass it as well.
    EXPECT_GE(e.level, Level::kDebug) << e.message;
    if (e.message.find("request.") == 0) {
      EXPECT_EQ(e.level, Level::kTrace) << e.message;
    }
  }
  EXPECT_EQ(cap->Count(Level::kTrace, "request. resp.StatusCode=204"), 1);
  auto seen = vt_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, kMeasurements);
  EXPECT_EQ(seen[0].content_type, "application/json");
  EXPECT_EQ(seen[0].body, R"({"header":{"x":"<&>"}})");
  // An absent header reads as "", so this shows that curl's own Expect header was left out.
  EXPECT_EQ(seen[0].expect, "");
}

TEST_F(VTClientTest, StatusCodesOtherThan200And204Fail) {
  auto client = NewClient(vt_.Port());
  struct Case {
    int status;
    std::string error;  // "" for success
  };
  // 201 and 202 fail too, as only 200 and 204 count as success. The text for 304 differs because
  // ending the trace rejects that code before Send comes to its own status check.
  for (const auto& tc : std::vector<Case>{
           {200, ""},
           {204, ""},
           {201, "failed to send request to VT: failed to send request: response code 201"},
           {202, "failed to send request to VT: failed to send request: response code 202"},
           {500, "failed to send request to VT: failed to send request: response code 500"},
           {404, "failed to send request to VT: failed to send request: response code 404"},
           {304,
            "failed to send request to VT: failed to end client trace: not interested in "
            "response code 304"},
       }) {
    SCOPED_TRACE(tc.status);
    vt_.Answer(tc.status);
    logging::ScopedCapture cap;
    auto err = client->DoRequestWithResult(Put());
    EXPECT_EQ(err ? err.Message() : "", tc.error);
    if (!tc.error.empty()) {
      EXPECT_TRUE(errors::Is(err, ErrSendRequest));
      ASSERT_EQ(Warnings(*cap), 1);
      for (const auto& e : cap->Entries()) {
        if (e.level != Level::kWarning) continue;
        EXPECT_EQ(e.fields.at("error"), tc.error);
        EXPECT_EQ(e.fields.at("path"), kMeasurements);
      }
    }
    // The empty path fails validation, which changes the category. The next case then starts a run
    // of its own and does not use up the warnings left from this one.
    client->DoRequestWithResult(Envelope{"", "PUT", nullptr, false});  // ends the run
  }
}

// The status page and the metrics see every outcome, with the failure's reason.
TEST_F(VTClientTest, EveryOutcomeReachesTheFlowBoard) {
  auto client = NewClient(vt_.Port());
  // Looks up VT's entry by name. Without one it returns an empty state, so the first reading works
  // even if nothing has been recorded yet.
  auto vt = [] {
    for (const auto& d : flowboard::Default().Get().destinations) {
      if (d.name == flowboard::kVT) return d;
    }
    return flowboard::DestinationState{};
  };
  // The board is shared by the process and other tests may have counted on it, so only differences
  // from this reading are checked.
  const auto before = vt();
  vt_.Answer(500);
  auto err = client->DoRequestWithResult(Put());
  ASSERT_TRUE(err);
  auto after = vt();
  EXPECT_EQ(after.failed, before.failed + 1);
  EXPECT_EQ(after.sent, before.sent);
  EXPECT_EQ(after.last_failure_reason, err.Message());
  vt_.Answer(204);
  EXPECT_FALSE(client->DoRequestWithResult(Put()));
  after = vt();
  EXPECT_EQ(after.sent, before.sent + 1);
  // Asserted because the next line dereferences both times.
  ASSERT_TRUE(after.last_success && after.last_failure);
  // The success came after the failure, but both may carry the same time, hence "greater or
  // equal".
  EXPECT_GE(*after.last_success, *after.last_failure);
}

// A sender that keeps what VT did not take learns whether to send again.
TEST_F(VTClientTest, DeliverTellsRefusedFromRetry) {
  auto client = NewClient(vt_.Port());
  struct Case {
    int status;
    Answer answer;
  };
  // 201 is refused although it is a 2xx: VT did answer, and the same request would get the same
  // answer. Of the failures listed, only those from 500 up are worth another try.
  for (const Case& c : std::vector<Case>{{200, Answer::kTaken},
                                         {204, Answer::kTaken},
                                         {201, Answer::kRefused},
                                         {400, Answer::kRefused},
                                         {404, Answer::kRefused},
                                         {422, Answer::kRefused},
                                         {500, Answer::kRetry},
                                         {503, Answer::kRetry},
                                         {504, Answer::kRetry}}) {
    vt_.Answer(c.status);
    Result r = client->Deliver(Put());
    EXPECT_EQ(r.answer, c.answer) << c.status;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(static_cast<bool>(r.err), c.answer != Answer::kTaken) << c.status;
  }
  // An envelope that cannot be sent is refused without a request.
  const std::size_t before = vt_.Requests().size();
  // GET fails validation, so Send is not called. The status is 0 here as well, but the category is
  // not ErrSendRequest, and that makes it a refusal and not a retry.
  Result invalid = client->Deliver(Envelope{"/x", "GET", nullptr, false});
  EXPECT_EQ(invalid.answer, Answer::kRefused);
  EXPECT_TRUE(errors::Is(invalid.err, ErrInvalidEnvelope));
  EXPECT_EQ(vt_.Requests().size(), before);
}

TEST(VTClientDeliverTest, NoAnswerIsARetry) {
  // A port nobody listens on: bound and closed again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is zero, so the system picks a free one; getsockname then reads it back.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  Config cfg;
  cfg.host = "127.0.0.1";
  cfg.port = ntohs(addr.sin_port);
  auto client = NewVTClient(cfg, 5);
  ASSERT_TRUE(client.ok());
  Result r = (*client)->Deliver(Put());
  EXPECT_EQ(r.answer, Answer::kRetry);
  // A status of 0 together with ErrSendRequest is what Deliver takes for "no answer".
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(errors::Is(r.err, ErrSendRequest));
}

TEST_F(VTClientTest, ARunOfEqualFailuresGivesFiveWarnings) {
  auto client = NewClient(vt_.Port());
  logging::ScopedCapture cap;
  vt_.Answer(500);
  // The first failure warns and sets the counter to 1, the next four warn and bring it to 5, and
  // the sixth goes to the debug log.
  for (int i = 0; i < 6; ++i) client->DoRequest(Put());
  EXPECT_EQ(Warnings(*cap), 5);
  EXPECT_EQ(cap->Count(Level::kDebug, "failed to send message to VT"), 1);
  vt_.Answer(200);
  // A success clears the run, so the failure after it warns again: 5 + 1 = 6.
  client->DoRequest(Put());
  vt_.Answer(500);
  client->DoRequest(Put());
  EXPECT_EQ(Warnings(*cap), 6);
}

TEST_F(VTClientTest, AlternatingCategoriesAreEachLogged) {
  auto client = NewClient(vt_.Port());
  vt_.Answer(500);
  logging::ScopedCapture cap;
  // Each round fails once in validation and once with a 500, so the category changes at every
  // request and each failure starts a new run: 4 times 2 gives 8 warnings, although the limit is
  // 5.
  for (int i = 0; i < 4; ++i) {
    client->DoRequest(Envelope{kMeasurements, "GET", nullptr, false});
    client->DoRequest(Put());
  }
  EXPECT_EQ(Warnings(*cap), 8);
}

TEST_F(VTClientTest, InvalidEnvelopesAreNotSent) {
  auto client = NewClient(vt_.Port());
  struct Case {
    Envelope env;
    std::string error;
    errors::Error category;
  };
  // The cases fail at successive stages: four in Validate, where the method is compared
  // case-sensitively and the path must be rooted, one in Marshal, and the last in Send, where the
  // trace does not accept the hyphen in the path.
  for (const auto& tc : std::vector<Case>{
           {Envelope{kMeasurements, "GET", nullptr, false},
            "invalid envelope: method \"GET\" is not PUT or POST", ErrInvalidEnvelope},
           {Envelope{kMeasurements, "put", nullptr, false},
            "invalid envelope: method \"put\" is not PUT or POST", ErrInvalidEnvelope},
           {Envelope{"", "PUT", nullptr, false},
            "invalid envelope: path \"\" does not start with /", ErrInvalidEnvelope},
           {Envelope{"v2/x", "PUT", nullptr, false},
            "invalid envelope: path \"v2/x\" does not start with /", ErrInvalidEnvelope},
           {Envelope{
                kMeasurements, "PUT",
                std::make_shared<FixedDocument>("", errors::New("json: unsupported value: NaN")),
                false},
            "failed to marshal message content: json: unsupported value: NaN", ErrMarshalMessage},
           {Put("/v2/a-b"),
            "failed to send request to VT: failed to start client trace: cannot add invalid path "
            "pattern '/v2/a-b'",
            ErrSendRequest},
       }) {
    SCOPED_TRACE(tc.error);
    auto err = client->DoRequestWithResult(tc.env);
    EXPECT_EQ(err.Message(), tc.error);
    EXPECT_TRUE(errors::Is(err, tc.category));
  }
  // Holds for the last case too, because Send starts the trace before it performs the transfer.
  EXPECT_TRUE(vt_.Requests().empty());
}

TEST_F(VTClientTest, RetryOnlyWarns) {
  auto client = NewClient(vt_.Port());
  logging::ScopedCapture cap;
  auto env = Put();
  env.Retry = true;
  EXPECT_FALSE(client->DoRequestWithResult(env));
  EXPECT_EQ(cap->Count(Level::kWarning, "VT Envelop used Retry, which is deprecated."), 1);
  // The flag brings a warning but no second attempt.
  EXPECT_EQ(vt_.Requests().size(), 1u);
}

TEST_F(VTClientTest, AbsentMessageIsNull) {
  auto client = NewClient(vt_.Port());
  EXPECT_FALSE(client->DoRequestWithResult(Envelope{kMeasurements, "POST", nullptr, false}));
  auto seen = vt_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // An envelope without a message is valid and is sent as the JSON value null, not as an empty
  // body.
  EXPECT_EQ(seen[0].body, "null");
}

TEST_F(VTClientTest, RecordsTheRequestDuration) {
  auto client = NewClient(vt_.Port());
  // The name is made of the client's trace title and the request path with its slashes turned into
  // underscores; the class of the status follows as the suffix.
  const std::string title = "ToQUIL_VT_v2_trainsystemsmonitoringdatameasurements_";
  // Histograms are shared by the process and the other tests send to the same path, so the counts
  // are compared with these readings.
  auto before_2xx = chainmonitoring::Histogram(title + "2xx")->Count();
  auto before_5xx = chainmonitoring::Histogram(title + "5xx")->Count();
  client->DoRequest(Put());
  vt_.Answer(503);
  client->DoRequest(Put());
  EXPECT_EQ(chainmonitoring::Histogram(title + "2xx")->Count(), before_2xx + 1);
  EXPECT_EQ(chainmonitoring::Histogram(title + "5xx")->Count(), before_5xx + 1);
}

TEST_F(VTClientTest, ConcurrentSendersReuseConnections) {
  auto client = NewClient(vt_.Port());
  constexpr int kSenders = 4;
  constexpr int kEach = 50;
  std::atomic<int> failures{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) {
        // Counted in an atomic because four threads report here, and checked only after they have
        // joined.
        if (client->DoRequestWithResult(Put())) ++failures;
      }
    });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto seen = vt_.Requests();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kSenders * kEach));
  std::set<std::string> connections;
  for (const auto& s : seen) connections.insert(s.remote_port);
  // A sender holds one handle at a time and returns it before its next request, so four senders
  // need at most four handles, and 200 requests travel over at most four connections. Fewer will
  // do when the senders do not overlap.
  EXPECT_LE(connections.size(), static_cast<size_t>(kSenders));
}

// A redirect is never followed: the document would be sent again to
// whatever the answer names. The answer is a failed request, logged as one.
TEST_F(VTClientTest, RedirectsAreNotFollowed) {
  // A second server that must stay silent: a followed redirect would show up in its requests.
  FakeVT elsewhere;
  auto client = NewClient(vt_.Port());
  vt_.RedirectTo(fmt::format("http://127.0.0.1:{}/v2/elsewhere", elsewhere.Port()));
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    vt_.Answer(status);
    logging::ScopedCapture cap;
    auto err = client->DoRequestWithResult(Put());
    EXPECT_TRUE(errors::Is(err, ErrSendRequest));
    // The text is that of the trace, which rejects these codes when it ends, before Send checks
    // the status itself.
    EXPECT_EQ(err.Message(), fmt::format("failed to send request to VT: failed to end client "
                                         "trace: not interested in response code {}",
                                         status));
    EXPECT_EQ(Warnings(*cap), 1);
    // Gives each status a run of its own, as in the status test above. This envelope is stopped in
    // validation and does not add to the five requests counted below.
    client->DoRequestWithResult(Envelope{"", "PUT", nullptr, false});  // ends the run
  }
  EXPECT_EQ(vt_.Requests().size(), 5u);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST(VTClientTimeoutTest, SilentVTFailsAfterTheTimeLimit) {
  // Accepts connections (the kernel completes them) but never answers.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The connection succeeds without an accept, so the client gets as far as waiting for an answer
  // and only its time limit can end the request. A backlog of 8 has room for the three connections
  // made here.
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  struct Case {
    const char* name;
    std::optional<std::chrono::nanoseconds> timeout;
    std::chrono::milliseconds at_least, below;
  };
  // Half a millisecond is rounded up to 1 ms and zero is raised to 1 ms. Passed on as 0, it would
  // mean no limit to curl and the request would hang. The upper bound of 900 ms also shows that
  // the default second was not used instead.
  const Case cases[] = {
      {"default second", std::nullopt, 900ms, 5s},
      // Below a millisecond it must still be a limit, not "no limit".
      {"half a millisecond", 500us, 0ms, 900ms},
      {"zero", 0ns, 0ms, 900ms},
  };
  for (const auto& tc : cases) {
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = port;
    cfg.timeout = tc.timeout;
    auto client = NewVTClient(cfg, 5);
    ASSERT_TRUE(client.ok());
    auto start = std::chrono::steady_clock::now();
    auto err = (*client)->DoRequestWithResult(Put());
    auto took = std::chrono::steady_clock::now() - start;
    std::string prefix =
        "failed to send request to VT: failed to do request: Put \"http://127.0.0.1:" +
        std::to_string(port) + kMeasurements + "\": ";
    // Only the start is compared, since the rest of the message is curl's own wording.
    EXPECT_EQ(err.Message().substr(0, prefix.size()), prefix) << tc.name << ": " << err.Message();
    EXPECT_GE(took, tc.at_least) << tc.name;
    EXPECT_LT(took, tc.below) << tc.name;
  }
  ::close(fd);
}

TEST(VTClientConfigTest, BaseURLAndTargetURL) {
  Config cfg;
  cfg.host = "vt.local";
  cfg.port = 8080;
  auto client = NewVTClient(cfg, 5);
  ASSERT_TRUE(client.ok());
  EXPECT_EQ((*client)->BaseURL(), "http://vt.local:8080");
  // No request is made in this test, so the host name need not resolve.
  EXPECT_EQ((*client)->TargetURL(kMeasurements),
            "http://vt.local:8080/v2/trainsystemsmonitoringdatameasurements");
  // ".." removes "v2" before it and "." is dropped, which leaves v1, x and y.
  EXPECT_EQ((*client)->TargetURL("/v2/../v1/x/./y"), "http://vt.local:8080/v1/x/y");
  // Empty segments vanish, but the slash at the end is kept.
  EXPECT_EQ((*client)->TargetURL("//a//b/"), "http://vt.local:8080/a/b/");
  // The space, '?' and '#' are encoded, so they remain part of the path and start no query or
  // fragment.
  EXPECT_EQ((*client)->TargetURL("/a b?c#d"), "http://vt.local:8080/a%20b%3Fc%23d");

  cfg.port = 0;
  EXPECT_EQ(NewVTClient(cfg, 5).error().Message(), "port cannot be zero");
  // The port is made valid again so that the host is the only fault left.
  cfg.port = 1;
  cfg.host = "";
  EXPECT_EQ(NewVTClient(cfg, 5).error().Message(), "host cannot be empty");
}

TEST(SetupVTClientTest, ReadinessConditionFollowsTheClient) {
  auto router = kdhttp::NewRouter("dpx_ztr");
  ASSERT_TRUE(router.ok());
  Config cfg;
  cfg.host = "127.0.0.1";
  // Nothing has to listen on this port, because the set-up opens no connection.
  cfg.port = 9;

  auto disabled = SetupVTClient(true, cfg, **router);
  ASSERT_TRUE(disabled.ok());
  EXPECT_EQ(disabled->client, nullptr);
  // The stop action can be called even when there is no client.
  disabled->stop();
  // A disabled client registers no condition, so it cannot hold back the service's readiness.
  EXPECT_EQ((*router)->Conditions()->Size(), 0u);

  auto enabled = SetupVTClient(false, cfg, **router);
  ASSERT_TRUE(enabled.ok());
  EXPECT_NE(enabled->client, nullptr);
  EXPECT_EQ((*router)->Conditions()->States(), (std::map<std::string, bool>{{"VT", true}}));
  enabled->stop();
  // Stopping leaves the condition registered and only turns its state to false.
  EXPECT_EQ((*router)->Conditions()->States(), (std::map<std::string, bool>{{"VT", false}}));

  cfg.port = 0;
  auto failed = SetupVTClient(false, cfg, **router);
  ASSERT_FALSE(failed.ok());
  // The configuration error comes back unchanged, without one of the failure categories in front,
  // since those are added only in Deliver.
  EXPECT_EQ(failed.error().Message(), "port cannot be zero");
}

}  // namespace
}  // namespace dpx::vantor::client
