/*
 * Checks the path patterns, the trace's titles and durations, and the mapping of libcurl's timings
 * onto the hooks. The first tests pass made-up instants to the hooks, so their durations are
 * exact, while CurlTraceTest sends real requests to a local server. Results are read back from the
 * process-wide store, which keeps its metrics from one test to the next. Tests therefore use
 * titles of their own or compare counts before and after.
 */
#include "pkg/chainmonitoring/http/http_client.h"

#include <gtest/gtest.h>

#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/tsb/tsb.h"

namespace dpx::chainmonitoring::http {
namespace {

using namespace std::chrono_literals;
using Clock = HttpClientTrace::Clock;

// Covers both spellings of a parameter, the optional trailing slash and each kind of refusal. A
// refused pattern must leave the matcher empty.
TEST(PathPatternMatcherTest, AddPattern) {
  struct Case {
    std::string pattern;
    std::string error;   // "" when accepted
    std::string stored;  // as kept by the matcher
  };
  for (const auto& tc : std::vector<Case>{
           {"/devices/{id}", "", "/devices/:id"},
           {"/a/:x/b", "", "/a/:x/b"},
           {"/v2/trainsystemsmonitoringdatameasurements", "",
            "/v2/trainsystemsmonitoringdatameasurements"},
           {"/", "", "/"},
           {"/a/", "", "/a/"},
           {"", "cannot add empty path pattern", ""},
           {"/api/v1.0/x", "cannot add invalid path pattern '/api/v1.0/x'", ""},
           {"/a-b", "cannot add invalid path pattern '/a-b'", ""},
           {"a/b", "cannot add invalid path pattern 'a/b'", ""},
           {"/a//b", "cannot add invalid path pattern '/a//b'", ""},
       }) {
    SCOPED_TRACE(tc.pattern);
    PathPatternMatcher pm;
    auto err = pm.AddPattern(tc.pattern);
    if (tc.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(pm.Patterns(), std::vector<std::string>{tc.stored});
    } else {
      EXPECT_EQ(err.Message(), tc.error);
      EXPECT_TRUE(pm.Patterns().empty());
    }
  }
}

TEST(PathPatternMatcherTest, GetMatchPrefersTheGreaterPattern) {
  PathPatternMatcher pm;
  ASSERT_FALSE(pm.AddPattern("/a/:x"));
  ASSERT_FALSE(pm.AddPattern("/a/b"));
  ASSERT_FALSE(pm.AddPattern("/devices/{id}"));
  // The expected list shows the byte order that GetMatch walks from its end: "/a/b" comes after
  // "/a/:x", so it is tried first.
  EXPECT_EQ(pm.Patterns(), (std::vector<std::string>{"/a/:x", "/a/b", "/devices/:id"}));
  EXPECT_EQ(*pm.GetMatch("/a/b"), "/a/b");
  EXPECT_EQ(*pm.GetMatch("/a/c"), "/a/:x");
  EXPECT_EQ(*pm.GetMatch("/a/"), "/a/:x");  // a parameter matches the empty text
  EXPECT_EQ(*pm.GetMatch("/devices/7"), "/devices/:id");
  EXPECT_EQ(pm.GetMatch("/A/b").error().Message(),  // constant segments are case-sensitive
            "path \"/A/b\" cannot be matched to a pattern");
}

TEST(HttpClientTraceTest, TitleValidation) {
  // The last title ends in a newline, which a "$" in some regex dialects would let through.
  for (std::string bad : {"", "To QUIL", "ToQUIL/VT", "ToQUIL_VT\n"}) {
    auto t = WithPathClientTrace(bad, "/x");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(),
              "invalid title name '" + bad + "', contains spaces or special characters");
  }
  // The title is valid here, so the error can only come from the pattern.
  auto bad_path = WithPathClientTrace("ToQUIL_VT", "/api/v1.0/x");
  ASSERT_FALSE(bad_path.ok());
  EXPECT_EQ(bad_path.error().Message(), "cannot add invalid path pattern '/api/v1.0/x'");
}

struct Recorded {
  std::uint64_t count;
  std::vector<double> values;
};
// Reading also creates the histogram if it does not exist yet, which then reports a count of 0.
Recorded Read(const std::string& title) {
  auto h = Histogram(title);
  if (!h) return {0, {}};
  return {h->Count(), h->GetValues()};
}

// EndAt fails for codes outside 2xx, 4xx and 5xx, but IsSuccess is still set, as it depends only
// on the code being below 300. That is why 101 counts as a success although nothing is recorded.
TEST(HttpClientTraceTest, EndRecordsByStatusClass) {
  struct Case {
    int status;
    std::string error;  // "" when recorded
    std::string suffix;
    bool success;
  };
  for (const auto& tc :
       std::vector<Case>{{200, "", "2xx", true},
                         {204, "", "2xx", true},
                         {404, "", "4xx", false},
                         {503, "", "5xx", false},
                         {304, "not interested in response code 304", "", false},
                         {101, "not interested in response code 101", "", true},
                         {600, "not interested in response code 600", "", false}}) {
    SCOPED_TRACE(tc.status);
    auto trace = WithPathClientTrace("EndTest", "/devices/{id}");
    ASSERT_TRUE(trace.ok());
    auto start = Clock::now();
    (*trace)->GotConn(start);
    std::string title = "EndTest_devices_id_" + tc.suffix;
    // The 200 and 204 cases share one histogram, so the check below is on the increase, not on the
    // total. Cases without a suffix skip the read, which would create a histogram that no request
    // uses.
    auto before = tc.suffix.empty() ? Recorded{0, {}} : Read(title);
    auto err = (*trace)->EndAt({tc.status, "/devices/7"}, start + 1500us);
    EXPECT_EQ((*trace)->IsSuccess(), tc.success);
    if (!tc.error.empty()) {
      EXPECT_EQ(err.Message(), tc.error);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    auto after = Read(title);
    EXPECT_EQ(after.count, before.count + 1);
    EXPECT_EQ(after.values.back(), 1.0);  // 1.5 ms truncated
  }
}

// The request ends at t0 + 10 ms in each case. Starting from the lookup at t0 gives 10 ms, from
// connecting at t0 + 2 ms gives 8 ms, and from the handover at t0 + 4 ms gives 6 ms.
TEST(HttpClientTraceTest, DurationStartsAtTheEarliestInstant) {
  auto t0 = Clock::now();
  struct Case {
    std::string name;
    std::function<void(HttpClientTrace&)> hooks;
    std::chrono::milliseconds want;
  };
  for (const auto& tc : std::vector<Case>{
           {"fresh connection by name",
            [&](HttpClientTrace& t) {
              t.DNSStart(t0);
              t.DNSDone(t0 + 2ms);
              // DNSDone has already set this instant, so ConnectStart must leave it alone.
              t.ConnectStart(t0 + 2ms);
              t.ConnectDone(t0 + 3ms);
              t.GotConn(t0 + 4ms);
            },
            10ms},
           {"literal address",
            [&](HttpClientTrace& t) {
              t.ConnectStart(t0 + 2ms);
              t.ConnectDone(t0 + 3ms);
              t.GotConn(t0 + 4ms);
            },
            8ms},
           {"reused connection", [&](HttpClientTrace& t) { t.GotConn(t0 + 4ms); }, 6ms},
       }) {
    SCOPED_TRACE(tc.name);
    auto trace = WithPathClientTrace("DurationTest", "/");
    ASSERT_TRUE(trace.ok());
    tc.hooks(**trace);
    // The hooks alone are not enough: until the trace ends there is no end time to subtract from.
    EXPECT_EQ((*trace)->GetDuration().error().Message(),
              "cannot calculate duration from zero end time");
    // All three cases record under one title that no other test uses, so the total checked after
    // the loop is exactly 3.
    ASSERT_FALSE((*trace)->EndAt({200, "/"}, t0 + 10ms));
    EXPECT_EQ(*(*trace)->GetDuration(), tc.want);
  }
  // A single "/" adds nothing to the title.
  EXPECT_EQ(Read("DurationTest_2xx").count, 3u);
}

TEST(HttpClientTraceTest, SubMillisecondRecordsZero) {
  auto trace = WithPathClientTrace("ZeroTest", "/v2/trainsystemsmonitoringdatameasurements");
  ASSERT_TRUE(trace.ok());
  (*trace)->GotConn(Clock::now());
  // End reads the real clock; the short time since GotConn truncates to 0 ms, which must be
  // recorded rather than dropped.
  ASSERT_FALSE((*trace)->End({204, "/v2/trainsystemsmonitoringdatameasurements"}));
  auto rec = Read("ZeroTest_v2_trainsystemsmonitoringdatameasurements_2xx");
  ASSERT_EQ(rec.values.size(), 1u);
  EXPECT_EQ(rec.values[0], 0.0);
}

// libcurl against a local server: the mapping of its timings onto the hooks.
class CurlTraceTest : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, which Get then asks the server for. The handler
  // answers 204 for each path except "/moved", which redirects.
  void SetUp() override {
    auto handler = kdhttp::HandlerFromFunc([](kdhttp::Request& req, kdhttp::Response& res) {
      if (req.Path() == "/moved") {
        res.set_redirect("/elsewhere", 302);
        return;
      }
      res.status = 204;
    });
    server_ = async::StartServerWithOptions(loop_, tasks_, "127.0.0.1", 0, handler, {});
    // One handle serves all requests of a test, because libcurl keeps its open connections with
    // the handle and can reuse them only there.
    easy_ = curl_easy_init();
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
  }
  // The handle goes first, which closes its kept-alive connections before the server shuts down.
  // The tasks must end before the fixture destroys the loop and the counter.
  void TearDown() override {
    curl_easy_cleanup(easy_);
    server_->Shutdown();
    EXPECT_TRUE(tasks_.WaitFor(5s));
  }
  // Performs a GET and ends the trace as a client does.
  std::pair<std::shared_ptr<HttpClientTrace>, errors::Error> Get(const std::string& host,
                                                                 const std::string& path) {
    auto trace = WithPathClientTrace(tsb::GetName(tsb::Prefix::kToQuil, "CurlTest"), path);
    EXPECT_TRUE(trace.ok());
    std::string url = "http://" + host + ":" + std::to_string(server_->Port()) + path;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // Taken just before the transfer, because RecordCurlTimings adds libcurl's relative times to
    // it.
    auto started = Clock::now();
    EXPECT_EQ(curl_easy_perform(easy_), CURLE_OK);
    (*trace)->RecordCurlTimings(easy_, started);
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    char* effective = nullptr;
    // After a redirect this is the last URL requested, so the trace is matched against the path
    // that really answered.
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective);
    CURLU* u = curl_url();
    curl_url_set(u, CURLUPART_URL, effective, 0);
    char* p = nullptr;
    curl_url_get(u, CURLUPART_PATH, &p, 0);
    // Copied because the text from curl_url_get must be released with curl_free.
    std::string effective_path = p;
    curl_free(p);
    curl_url_cleanup(u);
    auto err = (*trace)->End({static_cast<int>(code), effective_path});
    return {*trace, err};
  }

  async::EventLoop loop_;
  async::TaskCounter tasks_;
  std::shared_ptr<async::HttpServer> server_;
  CURL* easy_ = nullptr;
};

TEST_F(CurlTraceTest, KeptAliveConnectionHasNoLookupOrConnectTimes) {
  auto [first, err1] = Get("127.0.0.1", "/a/b");
  ASSERT_FALSE(err1) << err1.Message();
  EXPECT_FALSE(first->DNSStartTime());  // a literal address is not looked up
  EXPECT_TRUE(first->DNSDoneTime());    // connecting started
  EXPECT_TRUE(first->ConnectDoneTime());
  EXPECT_TRUE(first->GotConnTime());
  EXPECT_TRUE(first->IsSuccess());

  // The same host and port let libcurl reuse the connection, so it reports no new connects and
  // only GotConn is called.
  auto [second, err2] = Get("127.0.0.1", "/a/b");
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_FALSE(second->DNSStartTime());
  EXPECT_FALSE(second->DNSDoneTime());
  EXPECT_FALSE(second->ConnectDoneTime());
  EXPECT_TRUE(second->GotConnTime());
  // Both requests end in 204 and share one pattern, so they land in the same histogram.
  EXPECT_EQ(Read("ToQUIL_CurlTest_a_b_2xx").count, 2u);

  auto [named, err3] = Get("localhost", "/a/b");  // another host name: a new connection
  ASSERT_FALSE(err3) << err3.Message();
  // The host is a name this time, so the lookup hooks run as well, although the server is the
  // same.
  EXPECT_TRUE(named->DNSStartTime());
  EXPECT_TRUE(named->DNSDoneTime());
}

// The only pattern is "/moved", but the response comes from "/elsewhere". End therefore returns
// the matcher's error before it reaches a histogram.
TEST_F(CurlTraceTest, FollowedRedirectToAnotherPathCannotBeMatched) {
  auto [trace, err] = Get("127.0.0.1", "/moved");
  EXPECT_EQ(err.Message(), "path \"/elsewhere\" cannot be matched to a pattern");
}

}  // namespace
}  // namespace dpx::chainmonitoring::http
