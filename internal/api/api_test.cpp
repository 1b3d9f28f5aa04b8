// The upload API over real HTTP: the answers table, hostile uploads, the
// queue's back-pressure, CORS, request recording and the client-network check.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "internal/alarms/pam559.h"
#include "internal/api/form.h"
#include "internal/api/handler.h"
#include "internal/api/http.h"
#include "internal/mssupport/http_support.h"
#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/logging/capture.h"
#include "pkg/metrics/prometheus.h"

namespace dpx::api {
namespace {

using namespace std::chrono_literals;
namespace pam559 = alarms::pam559;

// One form part for Multipart. The content is a counted string written as it is, so it may hold
// zero bytes, as gzip data does.
struct Part {
  std::string name, filename, content;
};

// Must not appear at the start of a line inside a part's content, or the part would end there.
constexpr const char* kBoundary = "----dpxboundary7MA4YWxkTrZu0gW";

// Writes "--" and the boundary before each part and the same with a further "--" at the end. The
// line break after the content belongs to the next delimiter, not to the content. Names are not
// escaped, so a quote in one would end it early. An empty list gives the closing delimiter alone.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name +
            "\"; filename=\"" + p.filename + "\"\r\nContent-Type: application/gzip\r\n\r\n" +
            p.content + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}
// Names the same boundary that Multipart writes; the two must agree for a body to be readable.
const std::string kFormType = std::string("multipart/form-data; boundary=") + kBoundary;

// Builds a small file the endpoint accepts. Fields not set here keep the defaults of the document
// type, among them the schema version, which the tests rely on being a supported one.
std::string GoodFile(int events = 2) {
  pam559::Document d;
  for (int i = 0; i < events; ++i) {
    d.events.push_back(
        {.id = "E" + std::to_string(i), .veh = "2405", .gts = "2024-05-01T12:30:45.123"});
  }
  return pam559::Gzip(pam559::XML(d));
}

// Reads the resident memory of this process, which holds both the server and the test's own data.
// std::stol skips the blanks before the number and stops at the unit behind it. The result is -1
// where there is no such line.
long RSSKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The alarm service, counting the uploads that reached it.
class CountingSender final : public alarms::AlarmSender {
 public:
  explicit CountingSender(std::shared_ptr<alarms::AlarmSender> inner) : inner_(std::move(inner)) {}
  // Counts before forwarding, because the inner call can block while the queue is full. That lets
  // a test tell an upload waiting in the service from one that has not arrived yet.
  errors::Error SendAlarmMessage(std::string_view file, const alarms::FileHeader& h) override {
    ++entered;
    return inner_->SendAlarmMessage(file, h);
  }
  // Atomic because server threads add to it while the test thread polls it.
  std::atomic<int> entered{0};

 private:
  std::shared_ptr<alarms::AlarmSender> inner_;
};

// Polls every 5 ms for up to 30 seconds. The last call catches a condition that came true during
// the final sleep. The predicate can run many times, so whatever it does, such as sending an
// upload, may be repeated.
bool WaitUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Runs the complete upload path inside the test process: HTTP server, handler, counting sender,
// alarm service and queue. A test calls Serve before anything else, since Client and Upload need
// the server's port. Nothing takes from the queue unless the test does, so its size shows what was
// accepted.
class APITest : public ::testing::Test {
 protected:
  void Serve(Options options = {}, std::size_t capacity = 100) {
    // The store is shared by the whole process. It is emptied here and again in TearDown so that
    // counts of one test do not reach another.
    chainmonitoring::DefaultStore().Reset();
    metrics::Config cfg;
    cfg.chainmonitoring = true;
    cfg.prometheus = metrics::PrometheusConfig{9100, true};
    // The facade is configured before the handler receives its pointer. A true error value means
    // failure, hence the ASSERT_FALSE.
    ASSERT_FALSE(facade_.Configure(loop_, stop_, tasks_, &cfg, nullptr));
    // Replaces whatever facade the caller's options had, so requests are recorded where the test
    // reads them.
    options.facade = &facade_;
    queue_ = std::make_shared<alarms::AlarmQueue>(capacity);
    service_ = alarms::NewAlarmService(queue_, stop_);
    // The handler gets the counting wrapper, while service_ stays reachable for its budget.
    sender_ = std::make_shared<CountingSender>(service_);
    auto handler = New("dpx_ztr", sender_, options);
    ASSERT_TRUE(handler.ok()) << handler.error().Message();
    server_ = async::StartServerWithOptions(server_loop_, tasks_, "127.0.0.1", 0, *handler, {});
    ASSERT_GT(server_->Port(), 0);
  }
  // Cancelling comes first because it releases uploads still waiting for room in the queue;
  // shutting down before that could wait on them. The server pointer is empty if Serve stopped
  // early.
  void TearDown() override {
    stop_.Cancel();
    if (server_) server_->Shutdown();
    // A bounded wait turns a stuck task into a test failure instead of a hang.
    EXPECT_TRUE(tasks_.WaitFor(30s));
    chainmonitoring::DefaultStore().Reset();
  }
  // Each call makes a new client, so uploads from several threads do not share a connection. The
  // timeouts are long because some uploads are meant to wait.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(60, 0);
    c.set_write_timeout(60, 0);
    return c;
  }
  // Any method other than "POST" is sent as PUT. An empty result means the request itself failed,
  // so callers test it before reading the status.
  httplib::Result Upload(const std::string& method, const std::string& path,
                         const std::string& body, const std::string& type = kFormType,
                         httplib::Headers headers = {}) {
    auto c = Client();
    if (method == "POST") return c.Post(path, headers, body, type);
    return c.Put(path, headers, body, type);
  }

  // Declared before the facade, which is built from it: members are initialised in the order of
  // declaration and destroyed in reverse.
  metrics::prometheus::Registry registry_;
  metrics::Facade facade_{registry_};
  // No build information: nothing is ever put on the loop.
  async::testing::SimulatedDispatcher loop_;
  async::EventLoop server_loop_;  // the server accepts on a real loop
  async::StopSignal stop_;
  async::TaskCounter tasks_;
  std::shared_ptr<alarms::AlarmQueue> queue_;
  std::shared_ptr<alarms::AlarmService> service_;
  std::shared_ptr<CountingSender> sender_;
  std::shared_ptr<async::HttpServer> server_;
};

// Sends each case through the real server and compares the answer and the growth of the queue. The
// counters checked at the end depend on the accepted cases above them.
TEST_F(APITest, AnswersTable) {
  Serve();
  pam559::Document v1;
  // The good files use another version, so this document differs from them in the one field under
  // test.
  v1.schemaVer = "00.01";
  struct Case {
    const char* name;
    std::string method, path, type, body;
    int status;
    std::string error;  // "" for an empty body
    // How many entries the case adds to the queue, not its total size.
    std::size_t queued;
  };
  const std::string good = GoodFile();
  // Three cases are accepted PUTs to v1 and one is an accepted PUT to v2. Adding or removing such
  // a case changes the counts 3 and 1 expected from the metrics below.
  const std::vector<Case> cases = {
      {"PUT accepted", "PUT", "/v1/ztrpriorityalarms", kFormType,
       Multipart({{"file", "pam559_1.gz", good}}), 200, "", 1},
      {"POST accepted", "POST", "/v1/ztrpriorityalarms", kFormType,
       Multipart({{"file", "pam559_2.gz", good}}), 200, "", 1},
      {"part data instead of file", "PUT", "/v1/ztrpriorityalarms", kFormType,
       Multipart({{"data", "pam559_3.gz", good}}), 200, "", 1},
      {"name checked in lower case", "PUT", "/v1/ztrpriorityalarms", kFormType,
       Multipart({{"file", "PAM559_20240501.XML.GZ", good}}), 200, "", 1},
      {"any version in the path", "PUT", "/v2/ztrpriorityalarms", kFormType,
       Multipart({{"file", "pam559_4.gz", good}}), 200, "", 1},
      {"wrong file name", "PUT", "/v1/ztrpriorityalarms", kFormType,
       Multipart({{"file", "pam559_x.xml", good}}), 400,
       "bad file: unexpected filename, pam559_x.xml doesn't match pam559_*.gz", 0},
      {"file name escaped in the answer", "PUT", "/v1/ztrpriorityalarms", kFormType,
       Multipart({{"file", "a<b>&c", good}}), 400,
       "bad file: unexpected filename, a<b>&c doesn't match pam559_*.gz", 0},
      {"not compressed", "PUT", "/v1/ztrpriorityalarms", kFormType,
       Multipart({{"file", "pam559_5.gz", pam559::XML({})}}), 400,
       "bad file: unable to process file content", 0},
      {"compressed but not XML", "PUT", "/v1/ztrpriorityalarms", kFormType,
       Multipart({{"file", "pam559_6.gz", pam559::Gzip("hello")}}), 400,
       "bad file: unable to process xml content", 0},
      {"schema version", "PUT", "/v1/ztrpriorityalarms", kFormType,
       Multipart({{"file", "pam559_7.gz", pam559::Gzip(pam559::XML(v1))}}), 400,
       "bad file: unsupported schema version 00.01", 0},
      {"not a form", "PUT", "/v1/ztrpriorityalarms", "application/octet-stream", good, 400,
       "Invalid content-type", 0},
      {"form type in another case", "PUT", "/v1/ztrpriorityalarms",
       std::string("Multipart/Form-Data; boundary=") + kBoundary,
       Multipart({{"file", "pam559_8.gz", good}}), 400, "Invalid content-type", 0},
      {"neither file nor data", "PUT", "/v1/ztrpriorityalarms", kFormType,
       Multipart({{"upload", "pam559_9.gz", good}}), 400, "unable to parse content", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The queue is not drained between cases, so the size before each one is needed to see its own
    // effect.
    const std::size_t before = queue_->Size();
    auto res = Upload(tc.method, tc.path, tc.body, tc.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    // Expected on refusals too; without it a browser page from another origin could not read the
    // error.
    EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
    if (tc.error.empty()) {
      EXPECT_EQ(res->body, "");
    } else {
      // Built by the same function that the literal check after the loop pins down, so the table
      // can list plain messages.
      const std::string want = mssupport::ErrorBody(tc.error);
      EXPECT_EQ(res->body, want);
      EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
      EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(want.size()));
    }
    EXPECT_EQ(queue_->Size() - before, tc.queued);
  }
  // The JSON of the error form, byte for byte.
  EXPECT_EQ(
      mssupport::ErrorBody("bad file: unexpected filename, a<b>&c doesn't match pam559_*.gz"),
      R"({"error":"[ERROR] bad file: unexpected filename, a\u003cb\u003e\u0026c doesn't match pam559_*.gz"})");

  // Not served by the upload handler: the router's answers.
  auto c = Client();
  // The path is known but not for GET, so the answer is 405, while the unknown path below gives
  // 404.
  auto get = c.Get("/v1/ztrpriorityalarms");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 405);
  auto other = c.Put("/v1/other", "", "text/plain");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // A body that is no form despite its type: the upload's own answer.
  auto broken = Upload("PUT", "/v1/ztrpriorityalarms", "no parts here", kFormType);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  EXPECT_EQ(broken->body, mssupport::ErrorBody("unable to parse content"));

  // Requests counted with the label as it is, in chain monitoring under a title.
  const std::string text = facade_.Exposition();
  // The label holds non-breaking spaces (U+00A0). Ordinary spaces typed here would look the same
  // and never match.
  const std::string src = "request_source=\"HMI1,\u00a0HMI2\u00a0and\u00a0SDIAG\"";
  // The three are the plain PUT, the part named "data" and the upper-case file name.
  EXPECT_NE(text.find("http_requests_total{path=\"ztrpriorityalarms_v1\",method=\"PUT\"," + src +
                      ",status=\"200\"} 3"),
            std::string::npos)
      << text;
  // The accepted upload to v2 is counted too, but under the path "unknown".
  EXPECT_NE(text.find("http_requests_total{path=\"unknown\",method=\"PUT\"," + src +
                      ",status=\"200\"} 1"),
            std::string::npos)
      << text;
  // Collects the lines of the whole store. The callback returns an empty error, which stands for
  // success.
  std::vector<std::string> chain;
  (void)chainmonitoring::DefaultStore().ForEachMetric(
      [&](const std::string&, chainmonitoring::StoredMetric& m) {
        for (auto& l : m.MarshalLines()) chain.push_back(l);
        return errors::Error();
      });
  // The same three requests appear here with the request source in its title form, without commas
  // or special spaces.
  EXPECT_NE(std::find(chain.begin(), chain.end(),
                      "multi,rate FromRS_HMI1_HMI2_SDIAG,ztrpriorityalarms_v1_PUT_200 3"),
            chain.end())
      << ::testing::PrintToString(chain);
}

// Separates three kinds of OPTIONS request: a plain one that reaches the handler, a preflight that
// is granted, and a preflight that is not.
TEST_F(APITest, OptionsAndCORSPreflight) {
  Serve();
  auto c = Client();
  auto plain = c.Options("/v1/ztrpriorityalarms");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "");
  EXPECT_EQ(plain->get_header_value("Access-Control-Allow-Origin"), "*");

  // The Access-Control-Request-Method header together with an origin makes an OPTIONS request a
  // preflight.
  httplib::Headers preflight = {{"Origin", "http://hmi1.local"},
                                {"Access-Control-Request-Method", "PUT"}};
  auto pre = c.Options("/v1/ztrpriorityalarms", preflight);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->body, "");
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), "*");
  // The answer names the method that was asked for, although POST is accepted as well.
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Methods"), "PUT");

  // A method the layer does not allow: answered, but without permission.
  preflight = {{"Origin", "http://hmi1.local"}, {"Access-Control-Request-Method", "DELETE"}};
  auto denied = c.Options("/v1/ztrpriorityalarms", preflight);
  ASSERT_TRUE(denied);
  // The refusal lies in the missing headers, not in the status: a browser blocks the request when
  // they are absent.
  EXPECT_EQ(denied->status, 200);
  EXPECT_FALSE(denied->has_header("Access-Control-Allow-Methods"));
  EXPECT_FALSE(denied->has_header("Access-Control-Allow-Origin"));

  // A preflight never reaches the handler, so it is not recorded.
  const std::string text = facade_.Exposition();
  EXPECT_NE(text.find("method=\"OPTIONS\""), std::string::npos);
  // Three OPTIONS requests were sent, yet the count is 1, which is the plain one.
  EXPECT_NE(text.find("method=\"OPTIONS\",request_source=\"HMI1,\u00a0HMI2\u00a0and\u00a0SDIAG\","
                      "status=\"200\"} 1"),
            std::string::npos)
      << text;
}

// What a hostile client can send in one upload. Each is refused with a 4xx
// within the bound, and all of them together grow the process by at most
// kRSSBoundKiB.
constexpr long kRSSBoundKiB = 32 * 1024;  // measured: about 4 MiB
constexpr auto kAnswerBound = 20s;        // generous: a loaded 2-core machine

// Compresses the head followed by the fill byte without ever holding the inflated data. The fill
// is written in whole blocks of 1 MiB, so a size in between is rounded up; 1u << 30 gives exactly
// 1024 blocks.
std::string GzipStream(const std::string& head, char fill, std::size_t fill_bytes) {
  z_stream z{};
  // Window bits of 15 plus 16 make zlib write a gzip header and trailer instead of its own format.
  deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
  std::string out;
  std::array<char, 64 * 1024> buf{};
  // Calls deflate again as long as it fills the output buffer completely. Space left over means
  // that the input is used up and no output is pending, so the next piece may be given.
  auto pump = [&](const char* data, std::size_t n, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = buf.size();
      deflate(&z, flush);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  };
  pump(head.data(), head.size(), Z_NO_FLUSH);
  const std::string block(1 << 20, fill);
  for (std::size_t done = 0; done < fill_bytes; done += block.size()) {
    pump(block.data(), block.size(), Z_NO_FLUSH);
  }
  // Finishing with no input writes out what deflate still holds and the gzip trailer. Without it
  // the stream would count as truncated and test something else.
  pump(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  return out;
}

// A PUT over a plain socket that reads the answer even when the server
// refuses the body unread (an HTTP client library would fail on the write).
std::pair<int, std::string> RawPut(int port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A status of -1 marks failures of the connection or the answer, so it cannot equal an expected
  // HTTP status.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {-1, "connect failed"};
  }
  // Without time limits a server that never answers would block the test for good.
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // "Connection: close" makes the end of the connection the end of the answer, which the receive
  // loop depends on.
  std::string out = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + kFormType +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < out.size();) {
    // One call may send less than asked, so the loop continues from what was taken. MSG_NOSIGNAL
    // turns a connection closed by the server into an error return; otherwise the signal would end
    // the test process.
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // refused: the answer is already there
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  std::array<char, 4096> buf{};
  // Ends on 0 when the server closes and on a negative value at an error or timeout. What arrived
  // before that is kept.
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) answer.append(buf.data(), n);
  ::close(fd);
  // Twelve characters are "HTTP/1.1 " (nine) and the three digits of the status, which the next
  // line cuts out.
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.1 ")) return {-1, answer};
  return {std::stoi(answer.substr(9, 3)), answer};
}

TEST_F(APITest, HostileUploadsAreRefusedCleanly) {
  Serve();
  // A valid start of a document, so the cases built on it get past the root element and must be
  // stopped by a limit further on.
  const std::string open_root = "<a schemaVer=\"00.02\">";
  // A gzip file may consist of several members that inflate to one text. Each member here is
  // modest, so a limit applied per member would let the sum through.
  std::string concatenated = pam559::Gzip(open_root);
  const std::string spaces = pam559::Gzip(std::string(512 * 1024, ' '));
  for (int i = 0; i < 64; ++i) concatenated += spaces;  // 32 MiB when inflated
  // Each level repeats the one below ten times, so l9 stands for 10^9 copies of "lol", about 3 GB
  // of text from a document of under 1 KB.
  std::string entity_bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY l0 \"lol\">"
      "<!ENTITY l1 \"&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;&l0;\">"
      "<!ENTITY l2 \"&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;&l1;\">"
      "<!ENTITY l3 \"&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;&l2;\">"
      "<!ENTITY l4 \"&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;&l3;\">"
      "<!ENTITY l5 \"&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;&l4;\">"
      "<!ENTITY l6 \"&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;&l5;\">"
      "<!ENTITY l7 \"&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;&l6;\">"
      "<!ENTITY l8 \"&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;&l7;\">"
      "<!ENTITY l9 \"&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;&l8;\">]>"
      "<a schemaVer=\"00.02\">&l9;</a>";
  // One hundred thousand elements are opened and never closed, which a reader using recursion or
  // an unbounded stack would pay for.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  std::vector<Part> many;
  for (int i = 0; i < 10000; ++i) many.push_back({"p" + std::to_string(i), "x.gz", "x"});
  const std::string good = GoodFile();

  struct Case {
    const char* name;
    std::string body;
    int status;
    bool json = true;  // refused by the upload handler, with the error body
  };
  std::vector<Case> cases;
  cases.push_back({"gzip bomb: 1 GB of zeros",
                   Multipart({{"file", "pam559_b.gz", GzipStream("", '\0', 1u << 30)}}), 400});
  cases.push_back({"gzip bomb: 1 GB of blanks inside the root element",
                   Multipart({{"file", "pam559_b.gz", GzipStream(open_root, ' ', 1u << 30)}}),
                   400});
  // A gzip trailer takes 8 bytes, so cutting 30 also removes the end of the compressed data
  // itself.
  cases.push_back({"truncated gzip",
                   Multipart({{"file", "pam559_t.gz", good.substr(0, good.size() - 30)}}), 400});
  cases.push_back({"concatenated gzip members past the size limit",
                   Multipart({{"file", "pam559_c.gz", concatenated}}), 400});
  // This one never reaches the handler: the server refuses it unread.
  cases.push_back({"huge multipart part",
                   Multipart({{"file", "pam559_h.gz", std::string(8u << 20, 'x')}}), 413, false});
  cases.push_back({"10,000 parts", Multipart(many), 400});
  // The filler parts alone exceed the limit, and the good file comes after them. The upload must
  // be refused even though it holds an acceptable file.
  std::vector<Part> seventeen(many.begin(), many.begin() + kMaxFormParts + 1);
  seventeen.push_back({"file", "pam559_m.gz", good});
  cases.push_back({"more parts than an uploader sends", Multipart(seventeen), 400});
  cases.push_back(
      {"entity bomb", Multipart({{"file", "pam559_e.gz", pam559::Gzip(entity_bomb)}}), 400});
  cases.push_back({"deep nesting", Multipart({{"file", "pam559_d.gz", pam559::Gzip(deep)}}), 400});

  logging::ScopedCapture logs;
  // Measured after the request bodies exist, so their memory is not charged to the server.
  const long rss_before = RSSKiB();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto start = std::chrono::steady_clock::now();
    auto [status, answer] = RawPut(server_->Port(), "/v1/ztrpriorityalarms", tc.body);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, tc.status) << answer;
    // Measured for each case on its own, so one slow refusal cannot hide behind quick ones.
    EXPECT_LT(took, kAnswerBound);
    if (tc.json) {
      // The search covers the raw answer including the headers, since RawPut does not split them
      // off.
      EXPECT_NE(answer.find("{\"error\":\"[ERROR] "), std::string::npos) << answer;
    }
  }
  EXPECT_LT(RSSKiB() - rss_before, kRSSBoundKiB);
  EXPECT_EQ(queue_->Size(), 0u);
  // The service is unharmed: the next upload is taken.
  auto after = Upload("PUT", "/v1/ztrpriorityalarms", Multipart({{"file", "pam559_ok.gz", good}}));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
  EXPECT_EQ(queue_->Size(), 1u);
}

// Follows one queue of 10 through three states: full, with one place freed, and stopped while
// uploads wait. The entered counter shows when a waiting upload has really reached the service.
TEST_F(APITest, EleventhUploadWaitsForRoomAndShutdownReleasesWaiters) {
  Serve({}, 10);
  const std::string body = Multipart({{"file", "pam559_q.gz", GoodFile()}});
  // Nobody receives from the queue, so these ten fill it exactly.
  for (int i = 0; i < 10; ++i) {
    auto res = Upload("PUT", "/v1/ztrpriorityalarms", body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
  }
  // Runs on its own thread because the call does not return until the upload is answered.
  auto eleventh = std::async(std::launch::async, [&] {
    auto res = Upload("PUT", "/v1/ztrpriorityalarms", body);
    return res ? res->status : -1;
  });
  // Still waiting while nobody takes from the queue.
  ASSERT_TRUE(WaitUntil([&] { return sender_->entered == 11; }));
  // The upload has already entered the service, so the missing answer means it waits for room and
  // is not still under way.
  EXPECT_EQ(eleventh.wait_for(500ms), std::future_status::timeout);
  // Taking one entry makes room for exactly the one waiting upload.
  ASSERT_TRUE(queue_->TryReceive().first.has_value());
  ASSERT_EQ(eleventh.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(eleventh.get(), 200);
  // Ten, less the one taken, plus the eleventh.
  EXPECT_EQ(queue_->Size(), 10u);

  // Two more wait; stopping the service answers them and shutdown returns.
  auto w1 = std::async(std::launch::async, [&] {
    auto res = Upload("PUT", "/v1/ztrpriorityalarms", body);
    return res ? res->status : -1;
  });
  // One waiter uses PUT and the other POST, so both routes are seen to be released.
  auto w2 = std::async(std::launch::async, [&] {
    auto res = Upload("POST", "/v1/ztrpriorityalarms", body);
    return res ? res->status : -1;
  });
  // Ten to fill the queue, one that waited and these two make 13.
  ASSERT_TRUE(WaitUntil([&] { return sender_->entered == 13; }));
  EXPECT_EQ(w1.wait_for(300ms), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  // Cancelling before the shutdown releases the waiters; the shutdown can then finish their
  // requests.
  stop_.Cancel();
  server_->Shutdown();
  // Well below the clients' timeout of 60 seconds, so a shutdown that returned because the clients
  // gave up would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_EQ(w1.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(w2.wait_for(30s), std::future_status::ready);
  // The waiting uploads receive a real answer, not a dropped connection, which would give -1.
  EXPECT_EQ(w1.get(), 500);
  EXPECT_EQ(w2.get(), 500);
}

TEST_F(APITest, ClientNetworks) {
  Options only_other;
  only_other.allowed_networks = {"10.0.0.0/8", "fd00::/8"};
  Serve(only_other);
  logging::ScopedCapture logs;
  const std::string body = Multipart({{"file", "pam559_n.gz", GoodFile()}});
  auto res = Upload("PUT", "/v1/ztrpriorityalarms", body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, mssupport::ErrorBody("forbidden"));
  EXPECT_EQ(logs->Count(logging::Level::kWarning,
                        "upload refused from a client outside the allowed networks"),
            1);
  // The file itself is good, so an empty queue shows that the address alone decided.
  EXPECT_EQ(queue_->Size(), 0u);
  // Health is not behind the check.
  EXPECT_EQ(Client().Get("/livez")->status, 200);
}

TEST_F(APITest, ClientNetworksLetMembersThrough) {
  Options loopback;
  // The client is in the second network and not in the first: membership in one entry of the list
  // is enough.
  loopback.allowed_networks = {"10.0.0.0/8", "127.0.0.0/8"};
  Serve(loopback);
  auto res =
      Upload("PUT", "/v1/ztrpriorityalarms", Multipart({{"file", "pam559_n.gz", GoodFile()}}));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Raw connections from a chosen loopback address: 127.0.0.0/8 is all this
// machine's, so one test can be several clients.
int ConnectFrom(int port, const std::string& from) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding before connecting fixes the source address. The port stays 0, so the system picks one
  // and several connections can share an address. If the bind fails, the connect is skipped.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // The caller owns the descriptor. Exchange closes it; a test that keeps a connection open has to
  // close it itself.
  return fd;
}

// The answer as it came over the socket. The status stays -1 when the text does not begin with an
// HTTP/1.1 status line.
struct Answer {
  int status = -1;
  std::string text;
  // Matches a complete header line, with exact case and the line breaks on both sides, so
  // "Retry-After: 1" is not found in "Retry-After: 10".
  bool Has(std::string_view header_line) const {
    return text.find(std::string("\r\n") + std::string(header_line) + "\r\n") != std::string::npos;
  }
  // Takes what follows the first blank line without decoding it, so it suits answers with a plain,
  // unchunked body.
  std::string Body() const {
    auto at = text.find("\r\n\r\n");
    return at == std::string::npos ? "" : text.substr(at + 4);
  }
};

// Sends `request` (its answer is read even when the server refuses the
// rest unread) and reads the answer up to the close.
Answer Exchange(int fd, const std::string& request) {
  // A failed send only ends the sending. The server may have answered and closed early, and that
  // answer is still to be read.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  Answer a;
  std::array<char, 4096> buf{};
  // Reads until the server closes or the receive timeout passes, so a connection kept open would
  // cost the full timeout. The descriptor is closed afterwards and must not be used again.
  for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) a.text.append(buf.data(), n);
  ::close(fd);
  if (a.text.size() >= 12 && a.text.starts_with("HTTP/1.1 "))
    a.status = std::stoi(a.text.substr(9, 3));
  return a;
}

// The extra text must consist of complete header lines, each with its own line break, because the
// line break added after it ends the header block.
std::string UploadRequest(const std::string& body, const std::string& type = kFormType,
                          const std::string& extra = "") {
  return "PUT /v1/ztrpriorityalarms HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
         "Content-Type: " +
         type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" +
         body;
}

// Each body breaks the form in another way, yet the client sees one and the same answer, and none
// of them gets as far as the alarm service.
TEST_F(APITest, MalformedMultipartBodiesGetTheUploadsOwnAnswer) {
  Serve();
  const std::string good = Multipart({{"file", "pam559_1.gz", GoodFile()}});
  std::string lf_only = good;
  // Each pass removes the carriage return of one pair, so the search runs out of pairs and ends.
  for (std::size_t at; (at = lf_only.find("\r\n")) != std::string::npos;) lf_only.erase(at, 1);
  const std::string head = std::string("--") + kBoundary + "\r\n";
  struct Case {
    const char* name;
    std::string type, body;
  };
  // Each case is meant to have one fault. The boundary of 71 characters, one above the permitted
  // 70, matches its body, so its length is what counts. The case without a closing delimiter is
  // cut at the last "--", which leaves the file part itself complete.
  const std::vector<Case> cases = {
      {"no boundary parameter", "multipart/form-data", good},
      {"boundary of 71 characters", "multipart/form-data; boundary=" + std::string(71, 'b'),
       "--" + std::string(71, 'b') + "--\r\n"},
      {"no delimiter in the body", kFormType, "no parts here"},
      {"truncated part", kFormType, good.substr(0, good.size() / 2)},
      {"closing delimiter missing", kFormType, good.substr(0, good.rfind("--"))},
      {"LF alone as line end", kFormType, lf_only},
      {"part header without a colon", kFormType,
       head + "Content-Disposition form-data\r\n\r\nx\r\n--" + kBoundary + "--\r\n"},
      {"part header without its blank line", kFormType,
       head + "Content-Disposition: form-data; name=\"file\"; filename=\"pam559_1.gz\"\r\n"},
      {"file part without a file name", kFormType,
       head + "Content-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--" + kBoundary +
           "--\r\n"},
      {"empty body", kFormType, ""},
  };
  logging::ScopedCapture logs;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Every case uses a new connection, so what one broken body leaves unread cannot disturb the
    // next.
    Answer a = Exchange(ConnectFrom(server_->Port(), "127.0.0.1"), UploadRequest(tc.body, tc.type));
    EXPECT_EQ(a.status, 400) << a.text;
    EXPECT_EQ(a.Body(), mssupport::ErrorBody("unable to parse content"));
    EXPECT_TRUE(a.Has("Content-Type: application/json")) << a.text;
  }
  // The form is read before the service is called, so the counter must not have moved.
  EXPECT_EQ(sender_->entered, 0);
  // Warned about (the first; the client repeats them at will) and counted
  // like every other request.
  EXPECT_EQ(logs->Count(logging::Level::kWarning, "Failed to extract file from body"), 1);
  const std::string text = facade_.Exposition();
  // The expected count follows the size of the table, so new cases need no change here. All ten
  // requests are counted although one warning is logged.
  EXPECT_NE(text.find("http_requests_total{path=\"ztrpriorityalarms_v1\",method=\"PUT\","
                      "request_source=\"HMI1,\u00a0HMI2\u00a0and\u00a0SDIAG\",status=\"400\"} " +
                      std::to_string(cases.size())),
            std::string::npos)
      << text;
}

// Calls ReadForm directly, without a server, to check what it takes from each form and where its
// limits lie.
TEST(FormTest, ReadsWellFormedForms) {
  const std::string d = "--B\r\n";
  struct Case {
    const char* name;
    std::string type, body;
    std::string file_name, file_content;  // of the part "file"
    std::size_t parts;
  };
  // In the third case neither "a--B" nor "--Bb" ends the part: the first is not at the start of a
  // line and the second goes on after the boundary. The second case has an unquoted name, escaped
  // quotes in the file name and no line break after the closing delimiter.
  const std::vector<Case> cases = {
      {"one part", "multipart/form-data; boundary=B",
       d + "Content-Disposition: form-data; name=\"file\"; "
           "filename=\"a.gz\"\r\n\r\nxyz\r\n--B--\r\n",
       "a.gz", "xyz", 1},
      {"preamble, quoted boundary, padding after delimiters",
       "multipart/form-data; charset=utf-8; boundary=\"B\"",
       "preamble\r\n--B  \r\nContent-Disposition: form-data; name=file; "
       "filename=\"a \\\"q\\\".gz\"\r\n\r\nxyz\r\n--B--",
       "a \"q\".gz", "xyz", 1},
      {"boundary text inside the content", "multipart/form-data; boundary=B",
       d + "content-disposition: FORM-DATA; filename=\"f\"; name=\"file\"\r\nX-Other: 1\r\n\r\n"
           "a--B\r\n--Bb\r\n--B--\r\n",
       "f", "a--B\r\n--Bb", 1},
      {"empty content, two parts", "multipart/form-data; boundary=B",
       d + "Content-Disposition: form-data; name=\"data\"; filename=\"d\"\r\n\r\n1\r\n" + d +
           "Content-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n\r\n\r\n--B--\r\n",
       "f", "", 2},
      {"part without file name is no file", "multipart/form-data; boundary=B",
       d + "Content-Disposition: form-data; name=\"file\"\r\n\r\nv\r\n--B--\r\n", "", "", 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto form = ReadForm(tc.type, tc.body);
    ASSERT_TRUE(form.ok()) << form.error().Message();
    EXPECT_EQ(form->parts.size(), tc.parts);
    const FormPart* file = form->File("file");
    // An empty expected name means that File must find nothing. The part is still counted, and the
    // loop moves on before the null pointer could be read.
    if (tc.file_name.empty()) {
      EXPECT_EQ(file, nullptr);
      continue;
    }
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->filename, tc.file_name);
    EXPECT_EQ(file->content, tc.file_content);
  }
  std::string many;
  // Builds three parts without the closing delimiter, so the checks below can end the form or add
  // a fourth part.
  for (int i = 0; i < 3; ++i) many += d + "Content-Disposition: form-data; name=\"p\"\r\n\r\nx\r\n";
  // The limit is inclusive: three parts pass with a maximum of 3 and a fourth is refused.
  EXPECT_TRUE(ReadForm("multipart/form-data; boundary=B", many + "--B--", {.max_parts = 3}).ok());
  EXPECT_FALSE(
      ReadForm("multipart/form-data; boundary=B", many + d + "\r\nx\r\n--B--", {.max_parts = 3})
          .ok());
  // A single header line of more than 9000 bytes is refused, although the rest of the form is in
  // order.
  EXPECT_FALSE(ReadForm("multipart/form-data; boundary=B",
                        d + "X: " + std::string(9000, 'h') + "\r\n\r\nx\r\n--B--")
                   .ok());
}

// Covers a health check, an unknown path, a plain OPTIONS and an upload, so logging cannot depend
// on a route being found.
TEST_F(APITest, EveryRequestIsLoggedAtDebugLevel) {
  Serve();
  // The capture must include debug level, where these lines are written.
  logging::ScopedCapture logs(logging::Level::kDebug);
  auto c = Client();
  ASSERT_TRUE(c.Get("/livez"));
  ASSERT_TRUE(c.Get("/nowhere"));
  ASSERT_TRUE(c.Options("/v1/ztrpriorityalarms"));
  ASSERT_TRUE(c.Put("/v2/ztrpriorityalarms?x=1", Multipart({{"file", "pam559_1.gz", GoodFile()}}),
                    kFormType));
  std::vector<std::string> handled;
  for (const auto& e : logs->Entries()) {
    if (e.level == logging::Level::kDebug && e.message.starts_with("Handling ")) {
      // Cuts at the last colon to drop the client's port, which changes from run to run.
      handled.push_back(e.message.substr(0, e.message.rfind(':')));
    }
  }
  // The requests are sent one after another, so their order in the log is fixed. The query string
  // is part of the logged path.
  EXPECT_EQ(handled, (std::vector<std::string>{
                         "Handling GET /livez from 127.0.0.1",
                         "Handling GET /nowhere from 127.0.0.1",
                         "Handling OPTIONS /v1/ztrpriorityalarms from 127.0.0.1",
                         "Handling PUT /v2/ztrpriorityalarms?x=1 from 127.0.0.1",
                     }));
}

// Looks for a header set twice, which could happen if both the handler and the CORS layer added
// it.
TEST_F(APITest, AnswersCarryOneAllowOriginHeader) {
  Serve();
  const httplib::Headers origin = {{"Origin", "http://hmi1.local"}};
  const httplib::Headers preflight = {{"Origin", "http://hmi1.local"},
                                      {"Access-Control-Request-Method", "PUT"}};
  auto c = Client();
  struct Case {
    const char* name;
    httplib::Result res;
    int status;
  };
  const std::string good = Multipart({{"file", "pam559_1.gz", GoodFile()}});
  std::vector<Case> cases;
  // The cases are added one by one because a result can be moved but not copied, which an
  // initializer list would require.
  cases.push_back(
      {"accepted, with origin", c.Put("/v1/ztrpriorityalarms", origin, good, kFormType), 200});
  cases.push_back(
      {"refused, with origin", c.Put("/v1/ztrpriorityalarms", origin, "no form", kFormType), 400});
  cases.push_back(
      {"accepted, without origin", c.Post("/v1/ztrpriorityalarms", {}, good, kFormType), 200});
  cases.push_back({"plain OPTIONS, with origin", c.Options("/v1/ztrpriorityalarms", origin), 200});
  cases.push_back({"preflight", c.Options("/v1/ztrpriorityalarms", preflight), 200});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(tc.res);
    EXPECT_EQ(tc.res->status, tc.status);
    // A browser rejects an answer with two such headers even when their values are equal, so the
    // count is checked as well as the value.
    EXPECT_EQ(tc.res->get_header_value_count("Access-Control-Allow-Origin"), 1u);
    EXPECT_EQ(tc.res->get_header_value("Access-Control-Allow-Origin"), "*");
  }
}

TEST_F(APITest, ClientsOutsideTheNetworksAreRefusedBeforeTheirBody) {
  Options only_other;
  only_other.allowed_networks = {"10.0.0.0/8"};
  Serve(only_other);
  struct Case {
    const char* name;
    std::string header;  // sent alone: the body never follows
  };
  // Leaves the header block open: each case adds how the body is announced and then the blank
  // line.
  const std::string put =
      "PUT /v1/ztrpriorityalarms HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kFormType) +
      "\r\n";
  const std::vector<Case> cases = {
      {"1.9 MB announced", put + "Content-Length: 1900000\r\n\r\n"},
      {"chunked", put + "Transfer-Encoding: chunked\r\n\r\n"},
      {"waiting for 100 Continue", put + "Content-Length: 1900000\r\nExpect: 100-continue\r\n\r\n"},
      {"preflight",
       "OPTIONS /v1/ztrpriorityalarms HTTP/1.1\r\nHost: x\r\nOrigin: http://hmi1.local\r\n"
       "Access-Control-Request-Method: PUT\r\n\r\n"},
  };
  logging::ScopedCapture logs;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto start = std::chrono::steady_clock::now();
    Answer a = Exchange(ConnectFrom(server_->Port(), "127.0.0.1"), tc.header);
    // The socket's own timeout is 30 seconds, so a server that waited for the missing body would
    // fail this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(a.status, 403) << a.text;
    EXPECT_EQ(a.Body(), mssupport::ErrorBody("forbidden"));
    // An interim "100 Continue" would invite a client that is about to be refused to send its
    // body.
    EXPECT_EQ(a.text.find("100 Continue"), std::string::npos);
    // No room for a body may be held for a refused client, not even for the 1.9 MB announced.
    EXPECT_EQ(server_->BodyBytesInFlight(), 0u);
  }
  EXPECT_EQ(sender_->entered, 0);
  // Four refusals but one warning: a client that repeats its requests does not fill the log.
  EXPECT_EQ(logs->Count(logging::Level::kWarning,
                        "upload refused from a client outside the allowed networks"),
            1);
}

TEST_F(APITest, SilentUploadersHoldNoBudgetAndOneClientOnlyAFewSlots) {
  Serve();
  // A chunked body has no announced length, so the server cannot know how much will come and
  // should hold nothing until bytes arrive.
  const std::string chunked_head =
      "PUT /v1/ztrpriorityalarms HTTP/1.1\r\nHost: x\r\nContent-Type: " + std::string(kFormType) +
      "\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Sixteen connections from four addresses send upload headers and then
  // nothing.
  std::vector<int> silent;
  for (int i = 0; i < 16; ++i) {
    const std::string from = "127.0.0." + std::to_string(2 + i % 4);
    int fd = ConnectFrom(server_->Port(), from);
    ASSERT_GE(fd, 0);
    // The headers must go out whole; a partial send would leave the server waiting for headers,
    // which is another situation.
    ASSERT_EQ(::send(fd, chunked_head.data(), chunked_head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(chunked_head.size()));
    silent.push_back(fd);
  }
  // Until the server is at work on all sixteen, the fifth upload below could arrive before its
  // client's four are counted.
  ASSERT_TRUE(WaitUntil([&] { return server_->Workers() >= 16; }));
  EXPECT_EQ(server_->BodyBytesInFlight(), 0u);
  const std::string upload = UploadRequest(Multipart({{"file", "pam559_1.gz", GoodFile()}}));
  // Another client uploads as usual.
  EXPECT_EQ(Exchange(ConnectFrom(server_->Port(), "127.0.0.1"), upload).status, 200);
  // A fifth upload of a client that has four in progress is refused.
  Answer fifth = Exchange(ConnectFrom(server_->Port(), "127.0.0.2"), upload);
  // Refused for this client's share of slots, not for lack of room: the other client was just
  // served.
  EXPECT_EQ(fifth.status, 503) << fifth.text;
  EXPECT_TRUE(fifth.Has("Retry-After: 1")) << fifth.text;
  for (int fd : silent) ::close(fd);
  // Its slots come back as its connections end.
  EXPECT_TRUE(WaitUntil(
      [&] { return Exchange(ConnectFrom(server_->Port(), "127.0.0.2"), upload).status == 200; }));
  EXPECT_EQ(queue_->Size(), 2u);
}

// Uploads of many-event documents pile up while nobody takes from the alarm
// queue: what their decoded documents hold stays within the budget, those
// that find no room in time are answered 503, an ordinary upload is answered,
// and a document with more events than allowed is refused outright.
TEST_F(APITest, ManyEventDocumentsWaitingForTheQueueStayWithinTheBudget) {
  Serve({}, 10);
  pam559::Document big;
  // Uses the highest permitted number of events, so the document is accepted while its long
  // strings make the decoded form large. The repeated characters keep the compressed upload small.
  for (std::size_t i = 0; i < alarms::kMaxEventsPerDocument; ++i) {
    big.events.push_back({.id = "E" + std::to_string(i) + std::string(20, 'i'),
                          .lv = std::string(100, 'l'),
                          .veh = std::string(20, 'v'),
                          .gts = "2024-05-01T12:30:45.123"});
  }
  const std::string big_upload =
      UploadRequest(Multipart({{"file", "pam559_b.gz", pam559::Gzip(pam559::XML(big))}}));
  // About 1.2 MB of XML made of tiny elements, which compresses well but would decode into 199,000
  // event records.
  std::string empty_events = "<a schemaVer=\"00.02\"><History>";
  for (int i = 0; i < 199000; ++i) empty_events += "<Evt/>";
  empty_events += "</History></a>";
  const std::string too_many =
      UploadRequest(Multipart({{"file", "pam559_m.gz", pam559::Gzip(empty_events)}}));
  const std::string ordinary = UploadRequest(Multipart({{"file", "pam559_o.gz", GoodFile()}}));
  const auto& budget = service_->Budget();

  // Refused before it could take more than a decoding's share.
  Answer refused = Exchange(ConnectFrom(server_->Port(), "127.0.0.1"), too_many);

  constexpr int kUploads = 40;
  // Taken once the request texts exist and the refused document is done, so the growth measured is
  // that of the waiting uploads.
  const long rss_before = RSSKiB();
  std::atomic<int> running{kUploads};
  // Sized in advance and never resized while the threads run. Each thread writes its own element,
  // so no lock is needed.
  std::vector<Answer> answers(kUploads);
  std::vector<std::thread> clients;
  for (int i = 0; i < kUploads; ++i) {
    clients.emplace_back([&, i] {
      // Ten addresses with four uploads each: number 39 comes from 127.0.1.10. A fifth from one
      // address could be refused for its slots, with another Retry-After, and would upset the
      // counts below.
      const std::string from = "127.0.1." + std::to_string(1 + i / 4);
      answers[i] = Exchange(ConnectFrom(server_->Port(), from), big_upload);
      // Lowered after the answer is stored, so the sampling loop ends when the last upload has
      // been answered.
      --running;
    });
  }
  std::size_t most_in_use = 0;
  long rss_peak = rss_before;
  const auto start = std::chrono::steady_clock::now();
  auto ordinary_answer = std::async(std::launch::async, [&] {
    // Competes with the big uploads for the same queue, so it may be accepted or told to try
    // again.
    return Exchange(ConnectFrom(server_->Port(), "127.0.0.1"), ordinary);
  });
  // Samples the budget and the memory every 5 ms while uploads are running; the highest values
  // seen are compared with the limits below.
  while (running > 0) {
    most_in_use = std::max(most_in_use, budget->InUse());
    rss_peak = std::max(rss_peak, RSSKiB());
    std::this_thread::sleep_for(5ms);
  }
  // The answers may be read only after the threads have been joined.
  for (auto& t : clients) t.join();
  ASSERT_EQ(ordinary_answer.wait_for(30s), std::future_status::ready);
  Answer got = ordinary_answer.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  const long rss_after = RSSKiB();

  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.Body(), mssupport::ErrorBody("bad file: too many events, more than 1000"));
  EXPECT_LE(most_in_use, budget->Capacity());
  int accepted = 0, busy = 0;
  for (const auto& a : answers) {
    if (a.status == 200) ++accepted;
    // Status, delay and text must all match, so a refusal for too many uploads of one client, with
    // "Retry-After: 1", is not taken for this one.
    if (a.status == 503 && a.Has("Retry-After: 5") &&
        a.Body() == mssupport::ErrorBody("no room for the upload, try again later")) {
      ++busy;
    }
  }
  // Nobody takes from the queue, so exactly its ten places are filled. The ordinary upload counts
  // if it got one of them.
  EXPECT_EQ(accepted + (got.status == 200 ? 1 : 0), 10);
  // No upload may end in another way. If the ordinary one was accepted, these are 9 accepted and
  // 31 busy, otherwise 10 and 30.
  EXPECT_EQ(accepted + busy, kUploads);
  EXPECT_TRUE(got.status == 200 || (got.status == 503 && got.Has("Retry-After: 5"))) << got.text;
  // The bound is in KiB, so this is 96 MiB, for 40 uploads of the largest permitted number of
  // events.
  EXPECT_LT(rss_peak - rss_before, 96 * 1024);
  RecordProperty("rss_kib_before", std::to_string(rss_before));
  RecordProperty("rss_kib_peak", std::to_string(rss_peak));
  RecordProperty("rss_kib_after", std::to_string(rss_after));
  RecordProperty("budget_bytes_most_in_use", std::to_string(most_in_use));
  std::printf("RSS KiB before %ld, peak %ld, after %ld; budget most in use %zu of %zu\n",
              rss_before, rss_peak, rss_after, most_in_use, budget->Capacity());

  // The queued documents hold their share until the handler drops them.
  EXPECT_GT(budget->InUse(), 0u);
  // Each received entry is a temporary that is destroyed at the end of the condition, and its
  // share of the budget goes with it. The loop ends when the queue has nothing more to give.
  while (queue_->TryReceive().first) {
  }
  EXPECT_EQ(budget->InUse(), 0u);
  // With the queue and the budget empty again, an upload is taken at once.
  EXPECT_EQ(Exchange(ConnectFrom(server_->Port(), "127.0.0.1"), ordinary).status, 200);
}

TEST(NetworkTest, ParseAndContain) {
  struct Case {
    const char* network;
    const char* address;
    bool contains;
  };
  const std::vector<Case> cases = {
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // a dual-stack server's view
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"0.0.0.0/0", "8.8.8.8", true},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fe80::1%eth0", false},
      {"::1/128", "::1", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.network) + " " + tc.address);
    auto net = ParseNetwork(tc.network);
    ASSERT_TRUE(net.ok()) << net.error().Message();
    auto addr = ParseAddress(tc.address);
    ASSERT_TRUE(addr.ok());
    EXPECT_EQ(net->Contains(*addr), tc.contains);
  }
  // Covers prefix lengths over 32 and 128, a missing and a negative one, an address of three
  // numbers, a host name, a second slash and the empty text.
  for (const char* bad : {"", "10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "::/129", "host/8",
                          "10.0.0.0/-1", "10.0.0.0/8/8"}) {
    EXPECT_FALSE(ParseNetwork(bad).ok()) << bad;
  }
  auto router = kdhttp::NewRouter("x");
  Options o;
  // One unreadable entry makes the registration fail as a whole. Skipping it would leave a
  // different set of networks from the one configured.
  o.allowed_networks = {"10.0.0.0/8", "nonsense"};
  // The error value is true when something went wrong. The service needs no queue here because no
  // upload is ever sent.
  EXPECT_TRUE(RegisterAlarmRoutes(**router, alarms::NewAlarmService(nullptr), o));
}

}  // namespace
}  // namespace dpx::api
