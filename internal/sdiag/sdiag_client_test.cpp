/*
 * Tests the request helpers on their own and the client against a simulator reached over real
 * HTTP. The SdiagClientTest fixture starts a fresh simulator for each test and points a client at
 * it; a test then sets a fault (a status, a body, a delay), sends a request, and checks both what
 * the caller got and what the simulator recorded. The stop and redirect tests add a second thread
 * or a second server, which must be finished before the test's local variables go away.
 */
#include "internal/sdiag/sdiag_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/kdhttp/router.h"
#include "pkg/logging/capture.h"
#include "tools/sdiagsim/sim.h"

namespace dpx::sdiag {
namespace {

using sdiagsim::Endpoint;

TEST(SdiagRequest, QueryAndURLHelpers) {
  // "a" moves to the front, while the two "src" values keep their order.
  EXPECT_EQ(EncodeQuery({{"src", "a b"}, {"a", "1"}, {"src", "c&d/é"}}),
            "a=1&src=a+b&src=c%26d%2F%C3%A9");
  EXPECT_EQ(EncodeQuery({}), "");
  struct Case {
    std::string base;
    std::vector<std::string> parts;
    std::string want;
  };
  // The parts "" and "/" in the last row vanish without leaving a double slash.
  const Case cases[] = {
      {"http://h:1", {"/sdiag/vargroups"}, "http://h:1/sdiag/vargroups"},
      {"http://h:1/", {"/a/b/", "c"}, "http://h:1/a/b/c"},
      {"http://h:1", {"a", "", "/"}, "http://h:1/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinURL(c.base, c.parts), c.want);
}

TEST(SdiagRequest, JSONDepth) {
  // This text nests seven levels deep; the next two checks sit exactly on the limit of 32 and one
  // above it.
  EXPECT_FALSE(CheckJSONDepth(R"({"src":[{"vargroup":{"variables":[{"value":[1]}]}}]})"));
  EXPECT_FALSE(CheckJSONDepth(std::string(32, '[') + std::string(32, ']')));
  EXPECT_EQ(CheckJSONDepth(std::string(33, '[') + std::string(33, ']')).Message(),
            "JSON nested deeper than 32");
  // Brackets inside texts do not count.
  EXPECT_FALSE(CheckJSONDepth(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[[[["})"));
  // No bracket is ever closed here: the check refuses at the 33rd and does not need a complete
  // text.
  EXPECT_TRUE(CheckJSONDepth(std::string(10000, '{')));
}

TEST(SdiagRequest, HeadersAndQuery) {
  auto req = NewRequestWithSdiagHeaderAndQueryParams(
      "GET", "http://127.0.0.1:1/x?z=1&b=2+3", "application/xml", {{"src", "HMI 1"}, {"b", "0"}},
      "ignored for GET");
  ASSERT_TRUE(req.ok()) << req.error().Message();
  // Both values of "b" are kept, the URL's own "2+3" before the added "0", although "z" stood
  // first in the URL.
  EXPECT_EQ(req->url, "http://127.0.0.1:1/x?b=2+3&b=0&src=HMI+1&z=1");
  EXPECT_EQ(req->Header("accept"), "application/xml");
  EXPECT_EQ(req->Header("Accept-Language"), "en_GB");
  EXPECT_EQ(req->Header("Content-Type"), "application/json");
  // The body passed in was not empty; a GET drops it.
  EXPECT_EQ(req->body, "");

  auto plain = NewRequestWithSdiagHeaders("POST", "http://127.0.0.1:1/x", "", "{}");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Header("Accept"), kMediaType);
  EXPECT_EQ(plain->body, "{}");

  auto bad = NewRequestWithSdiagHeaders("GET", "http://bad host/x", "", "");
  EXPECT_FALSE(bad.ok());
  // The host is fine here; the request is refused because "zz" are not hexadecimal digits.
  auto bad_query = NewRequestWithSdiagHeaders("GET", "http://h/x?a=%zz", "", "");
  EXPECT_FALSE(bad_query.ok());
}

class SdiagClientTest : public ::testing::Test {
 protected:
  // ValidateAndFillURL has to run before the client is made, because it fills the url that base_
  // is taken from and the port is known only once the simulator has started.
  void SetUp() override {
    auto port = sim_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Message();
    Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = *port;
    ASSERT_FALSE(cfg.ValidateAndFillURL());
    client_ = std::make_shared<Client>(cfg);
    base_ = cfg.url;
  }

  // An error in building the request is returned in the same way as one in sending it, so tests
  // that expect a failure must check its message to know which it was.
  errors::Result<Response> Get(const std::string& path, const QueryParams& q = {}) {
    auto req = NewRequestWithSdiagHeaderAndQueryParams("GET", base_ + path, "", q, "");
    if (!req.ok()) return req.error();
    return client_->Do(*req);
  }

  // Declared before client_ and therefore destroyed after it, so the client closes its kept
  // connections while the simulator still exists.
  sdiagsim::Simulator sim_{sdiagsim::Options{}};
  std::shared_ptr<Client> client_;
  std::string base_;
};

TEST_F(SdiagClientTest, SendsTheHeadersAndQueryOverHTTP) {
  sim_.AddVargroup("dpx", {"A"});
  // The "&" inside the value would start a second parameter if it were not escaped; the simulator
  // must see one value, "HMI 1&2".
  auto resp = Get("/sdiag/openevents", {{"src", "HMI 1&2"}});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_NE(resp->body.find("<StatusInfo>"), std::string::npos);
  auto got = sim_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].query.find("src")->second, "HMI 1&2");
  EXPECT_EQ(got[0].headers.find("accept")->second, kMediaType);
  EXPECT_EQ(got[0].headers.find("accept-language")->second, "en_GB");
  EXPECT_EQ(got[0].headers.find("content-type")->second, "application/json");

  auto req = NewRequestWithSdiagHeaders("POST", base_ + "/sdiag/vargroups", "",
                                        R"({"name":"n","variables":["A"]})");
  // Must replace the default set by the builder, not add a second Content-Type.
  req->SetHeader("Content-Type", "application/json; charset=utf-8");
  resp = client_->Do(*req);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 201);
  got = sim_.Requests();
  EXPECT_EQ(got[1].body, R"({"name":"n","variables":["A"]})");
  EXPECT_EQ(got[1].headers.find("content-type")->second, "application/json; charset=utf-8");
}

TEST_F(SdiagClientTest, StatusCodesAreTheCallersAndAreTimed) {
  // The histogram may not exist before its first sample, which counts as zero. The test compares
  // against counts taken beforehand, so samples from earlier tests do not disturb it.
  auto count = [](const std::string& title) {
    auto h = chainmonitoring::Histogram(title);
    return h ? h->Count() : 0;
  };
  const auto ok_before = count("ToRS_SDiag_sdiag_vargroups_2xx");
  const auto nf_before = count("ToRS_SDiag_sdiag_vargroups_4xx");
  auto resp = Get("/sdiag/vargroups");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(count("ToRS_SDiag_sdiag_vargroups_2xx"), ok_before + 1);

  // The 404 comes back as an ordinary answer with its body, and is counted under the 4xx title
  // instead of the 2xx one.
  sim_.SetFault(Endpoint::kList, {404, std::string("nope"), {}});
  resp = Get("/sdiag/vargroups");
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->body, "nope");
  EXPECT_EQ(count("ToRS_SDiag_sdiag_vargroups_4xx"), nf_before + 1);

  // A trace that cannot be ended leaves a debug line; the caller still gets
  // the answer.
  logging::ScopedCapture logs;
  // Ending the trace fails for a 304, which makes it a handy way to reach the debug line.
  sim_.SetFault(Endpoint::kList, {304, std::nullopt, {}});
  resp = Get("/sdiag/vargroups");
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 304);
  const std::string line =
      "Cannot end HTTP client trace for request to " + base_ + "/sdiag/vargroups";
  EXPECT_EQ(logs->Count(logging::Level::kDebug, line), 1);
}

TEST_F(SdiagClientTest, PathsThatCannotBeTracedAreNotSent) {
  auto resp = Get("/sdiag-api/vargroups");
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(
      resp.error().Message().find(
          "cannot trace SDiag request: cannot add invalid path pattern '/sdiag-api/vargroups'"),
      std::string::npos)
      << resp.error().Message();
  // Shows that the refusal came before sending, not from the server.
  EXPECT_TRUE(sim_.Requests().empty());
}

TEST_F(SdiagClientTest, BodiesAreBounded) {
  Config cfg = client_->config();
  // A second client with a 1024-byte limit; the default one would accept both bodies.
  Client small(cfg, kRequestTimeout, 1024);
  sim_.SetFault(Endpoint::kList, {0, std::string(2048, 'x'), {}});
  auto req = NewRequestWithSdiagHeaders("GET", base_ + "/sdiag/vargroups", "", "");
  auto resp = small.Do(*req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  // The status was received, so the result is ok and the failure shows only in body_error, with
  // the partial body dropped.
  EXPECT_EQ(resp->body_error.Message(), "response body larger than 1024 bytes");
  EXPECT_TRUE(resp->body.empty());
  // Within the limit the body is whole.
  sim_.SetFault(Endpoint::kList, {0, std::string(1024, 'x'), {}});
  resp = small.Do(*req);
  ASSERT_TRUE(resp.ok());
  EXPECT_FALSE(resp->body_error) << resp->body_error.Message();
  // Exactly 1024 bytes are still accepted: the limit is the largest size allowed.
  EXPECT_EQ(resp->body.size(), 1024u);
}

TEST_F(SdiagClientTest, TransportFailuresAreErrors) {
  // The whole exchange is limited to 5 seconds: a slow SDiag is given up.
  sim_.SetFault(Endpoint::kList, {0, std::nullopt, std::chrono::seconds(60)});
  const auto started = std::chrono::steady_clock::now();
  auto resp = Get("/sdiag/vargroups");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("timed out"), std::string::npos) << resp.error().Message();
  // The lower bound shows that the client waited for its own limit of 5 s, with 100 ms of slack
  // for timers. The upper one only has to prove that it did not wait for the 60 s answer, which
  // leaves room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(55));

  // With the server gone, the second failure is one of connecting; its message must name the
  // method and URL.
  sim_.Stop();
  resp = Get("/sdiag/vargroups");
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().Message().find("GET \"" + base_ + "/sdiag/vargroups\""), std::string::npos)
      << resp.error().Message();
}

// A stop cuts an exchange short: the answer that SDiag holds back for a
// minute (beyond the client's own 5 s limit too) is not waited for, whether
// the stop comes during the exchange or before it. The client stays usable.
TEST_F(SdiagClientTest, StopAbandonsTheExchange) {
  sim_.SetFault(Endpoint::kList, {0, std::nullopt, std::chrono::seconds(60)});
  auto req = NewRequestWithSdiagHeaders("GET", base_ + "/sdiag/vargroups", "", "");
  ASSERT_TRUE(req.ok());
  // With a limit of 120 s, neither the client's time-out nor a default of 5 s can end the exchange
  // first, so an early return can only come from the stop.
  Client patient(client_->config(), std::chrono::seconds(120));

  async::StopSignal during;
  std::thread stopper([&] {
    // Stop once the request has reached SDiag.
    sim_.WaitForRequests(Endpoint::kList, 1, std::chrono::seconds(60));
    during.Cancel();
  });
  auto resp = patient.Do(*req, during);
  // Joined before the assertions: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(ErrStopped)) << resp.error().Message();
  EXPECT_NE(resp.error().Message().find("GET \"" + base_ + "/sdiag/vargroups\": request stopped"),
            std::string::npos)
      << resp.error().Message();

  async::StopSignal before;
  // Already fired when Do is called. Perform still starts the transfer once, then sees the stop
  // before it would wait.
  before.Cancel();
  resp = patient.Do(*req, before);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(resp.error().Is(ErrStopped)) << resp.error().Message();

  sim_.ClearFaults();
  sim_.AddVargroup("dpx", {"A"});
  // The same client again, with a signal that never fires: abandoned handles must not have spoiled
  // its pool.
  resp = patient.Do(*req, async::StopSignal());
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
}

// An SDiag that sends every request on to another host: the client does not
// follow, so the body never reaches the other host, and the caller sees the
// 3xx answer as the status it is.
TEST_F(SdiagClientTest, RedirectsAreNotFollowed) {
  async::EventLoop loop;
  async::TaskCounter tasks;
  std::atomic<int> asked{0};
  // Points at the simulator because it records what it receives, so an empty list at the end
  // proves that nothing was passed on.
  const std::string elsewhere = base_ + "/sdiag/vargroups";  // the simulator
  auto redirector = async::StartServerWithOptions(
      loop, tasks, "127.0.0.1", 0,
      kdhttp::HandlerFromFunc([&](kdhttp::Request&, kdhttp::Response& res) {
        ++asked;
        // A 307 asks for the same method and body to be sent again, so a client that followed it
        // would repeat the POST in full.
        res.set_redirect(elsewhere, 307);
      }),
      {});
  ASSERT_NE(redirector, nullptr);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(redirector->Port()) + "/sdiag/vargroups";
  // Both methods are tried because Do sets them up with different libcurl options.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    auto req = NewRequestWithSdiagHeaders(method, url, "", R"({"name":"n","variables":["A"]})");
    ASSERT_TRUE(req.ok());
    auto resp = client_->Do(*req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, 307);
  }
  // One request for each method: neither was repeated.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_TRUE(sim_.Requests().empty());
  redirector->Shutdown();
  // The handler refers to `asked` and `elsewhere`, so the server's tasks must have ended before
  // these go out of scope.
  tasks.Wait();
}

}  // namespace
}  // namespace dpx::sdiag
