/*
 * Checks the metrics code from single functions up to whole expositions. The early tests cover
 * number formatting, escaping, name rules and the value types; the later ones go through a
 * registry and compare what Gather() and WriteText() produce. SmallExposition() builds a fixed
 * registry whose text is used twice, once compared byte for byte and once passed to promtool. Each
 * test makes its own Registry rather than using the process-wide one, so no names or values carry
 * over between tests.
 */
#include "pkg/metrics/prometheus.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

namespace dpx::metrics::prometheus {
namespace {

TEST(FormatValue, LikeOtherPrometheusClients) {
  struct Case {
    double v;
    std::string text;
  };
  // The rows sit on both sides of the switch to exponent form: 123456 and 0.0001 are still plain,
  // 1e6 and 0.00001234 are not. 0.1 + 0.2 needs all 17 digits to read back as the same double.
  for (const Case& c : std::vector<Case>{
           {0, "0"},
           {-0.0, "0"},
           {1, "1"},
           {-1, "-1"},
           {0.005, "0.005"},
           {0.025, "0.025"},
           {2.5, "2.5"},
           {10, "10"},
           {123456, "123456"},
           {1e6, "1e+06"},
           {1714566645.25, "1.71456664525e+09"},
           {0.0001, "0.0001"},
           {0.00001234, "1.234e-05"},
           {0.1 + 0.2, "0.30000000000000004"},
           {std::numeric_limits<double>::infinity(), "+Inf"},
           {-std::numeric_limits<double>::infinity(), "-Inf"},
           {std::nan(""), "NaN"},
       }) {
    EXPECT_EQ(FormatValue(c.v), c.text) << c.text;
  }
}

TEST(Escaping, LabelValuesAndHelp) {
  // The newline is a separate ordinary literal because a raw string does not interpret \n. In the
  // expected raw string, \n is therefore a backslash followed by the letter n.
  EXPECT_EQ(EscapeLabelValue(R"(a"b\c)"
                             "\n"),
            R"(a\"b\\c\n)");
  EXPECT_EQ(EscapeLabelValue("plain /v1/x?y=1"), "plain /v1/x?y=1");
  // The quotes come out unchanged, which is the difference from label values.
  EXPECT_EQ(EscapeHelp("a \"quoted\" \\ help\nline"), "a \"quoted\" \\\\ help\\nline");
}

// The colon separates the two rules: "ns:metric" passes as a metric name, while "a:b" fails as a
// label name.
TEST(Names, Validity) {
  EXPECT_TRUE(IsValidMetricName("http_requests_total"));
  EXPECT_TRUE(IsValidMetricName("ns:metric"));
  EXPECT_FALSE(IsValidMetricName("9lives"));
  EXPECT_FALSE(IsValidMetricName("a-b"));
  EXPECT_FALSE(IsValidMetricName(""));
  EXPECT_TRUE(IsValidLabelName("cpp_version"));
  EXPECT_FALSE(IsValidLabelName("c++_version"));
  EXPECT_FALSE(IsValidLabelName("__reserved"));
  EXPECT_FALSE(IsValidLabelName("a:b"));
}

TEST(Histogram, BucketsAreCumulativeAndInclusive) {
  Histogram h(&DefaultBuckets());
  // The values land in buckets 0, 1 and 6, and 20 in none, so the running totals are 1, then 2 up
  // to index 5, then 3.
  for (double v : {0.005, 0.006, 0.3, 20.0}) h.Observe(v);
  auto s = h.Get();
  ASSERT_EQ(s.cumulative.size(), 11u);
  EXPECT_EQ(s.cumulative[0], 1u);   // le 0.005 holds 0.005 itself
  EXPECT_EQ(s.cumulative[1], 2u);   // le 0.01
  EXPECT_EQ(s.cumulative[5], 2u);   // le 0.25
  EXPECT_EQ(s.cumulative[6], 3u);   // le 0.5
  EXPECT_EQ(s.cumulative[10], 3u);  // le 10; 20 only in +Inf
  EXPECT_EQ(s.count, 4u);
  // Compared with a small tolerance, since these decimals have no exact binary form and adding
  // them may round.
  EXPECT_DOUBLE_EQ(s.sum, 20.311);
}

TEST(Counter, OnlyGoesUp) {
  Counter c;
  c.Inc();
  c.Add(2.5);
  c.Add(-10);
  c.Add(std::nan(""));
  // 1 + 2.5; the -10 and the NaN must leave the total alone. Had the NaN been added, the
  // comparison would fail, as NaN equals nothing.
  EXPECT_DOUBLE_EQ(c.Value(), 3.5);
}

TEST(Registry, RejectsClashesAndBadNames) {
  Registry r;
  auto a = NewCounterVec("a_total", "A.", {"x"});
  // An Error converts to true when it holds a failure, so EXPECT_FALSE means that registering
  // worked.
  EXPECT_FALSE(r.Register(a));
  EXPECT_EQ(r.Register(NewGaugeVec("a_total", "Again.", {})).Message(),
            "metric a_total is already registered");
  // These three use names that are still free, so each is refused for its own reason: a hyphen,
  // the reserved "le" and a repeated label.
  EXPECT_TRUE(r.Register(NewGaugeVec("bad-name", "B.", {})));
  EXPECT_TRUE(r.Register(NewGaugeVec("b", "B.", {"le"})));
  EXPECT_TRUE(r.Register(NewGaugeVec("c", "C.", {"x", "x"})));
  EXPECT_TRUE(r.Unregister(a));
  EXPECT_FALSE(r.Unregister(a));
  // Succeeds because Unregister() released the name; the new owner may even be of another kind.
  EXPECT_FALSE(r.Register(NewGaugeVec("a_total", "Now free.", {})));
}

TEST(Vec, WrongLabelCountIsNeverExposed) {
  Registry r;
  auto v = NewCounterVec("c_total", "C.", {"x", "y"});
  ASSERT_FALSE(r.Register(v));
  // One value for two labels reaches the stray child, so the increment works but the vector still
  // has no child to expose.
  v->With({"only one"}).Inc();
  EXPECT_TRUE(r.Gather().empty());
  v->With({"1", "2"}).Inc();
  EXPECT_EQ(r.Gather().size(), 1u);
}

// A small registry whose exposition is pinned byte for byte.
std::string SmallExposition() {
  // A local registry keeps the process metrics out, whose values differ from run to run.
  Registry r;
  auto requests = NewCounterVec("http_requests_total", "The total number of HTTP requests.",
                                {"path", "method", "request_source", "status"});
  auto duration = NewHistogramVec("http_response_time_seconds", "Duration of HTTP requests.",
                                  {"path", "method", "request_source", "status"});
  auto mode = NewGaugeVec("trainmode", "Operational mode of the train.", {"source", "trainmode"});
  // Registered but not recorded to, so it must be missing from the expected text.
  auto unused =
      NewCounterVec("udp_send_count", "The total number of udp frames sent from a specific source.",
                    {"device", "address", "frame_name", "result"});
  auto plain = NewGaugeVec("escaped", "Help with \\ and\nnewline.", {"v"});
  for (auto c :
       std::initializer_list<std::shared_ptr<Collector>>{requests, duration, mode, unused, plain}) {
    EXPECT_FALSE(r.Register(c));
  }
  // Recorded before the "/v1/..." sample but expected after it, because samples are sorted by
  // label values and '/' sorts before 'u'.
  requests->With({"unknown", "PUT", "HMI1", "404"}).Inc();
  requests->With({"/v1/ztrpriorityalarms", "PUT", "HMI1", "200"}).Add(2);
  // 0.02 falls under le 0.025 and 3 under le 5, so the buckets read 0, 0, then 1 up to 2.5, then
  // 2, with a sum of 3.02.
  duration->With({"/v1/ztrpriorityalarms", "PUT", "HMI1", "200"}).Observe(0.02);
  duration->With({"/v1/ztrpriorityalarms", "PUT", "HMI1", "200"}).Observe(3);
  mode->With({"HMI_CAB2", "2"}).Set(1);
  // The label value holds a quote, a backslash and a newline, the three characters that get
  // escaped.
  plain->With({"a\"b\\c\nd"}).Set(-0.5);
  return WriteText(r.Gather());
}

TEST(WriteText, Golden) {
  // Families are expected by name, not in the order of registration. Labels keep their declared
  // order, with le added last.
  EXPECT_EQ(SmallExposition(),
            "# HELP escaped Help with \\\\ and\\nnewline.\n"
            "# TYPE escaped gauge\n"
            "escaped{v=\"a\\\"b\\\\c\\nd\"} -0.5\n"
            "# HELP http_requests_total The total number of HTTP requests.\n"
            "# TYPE http_requests_total counter\n"
            "http_requests_total{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\"} 2\n"
            "http_requests_total{path=\"unknown\",method=\"PUT\",request_source=\"HMI1\","
            "status=\"404\"} 1\n"
            "# HELP http_response_time_seconds Duration of HTTP requests.\n"
            "# TYPE http_response_time_seconds histogram\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"0.005\"} 0\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"0.01\"} 0\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"0.025\"} 1\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"0.05\"} 1\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"0.1\"} 1\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"0.25\"} 1\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"0.5\"} 1\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"1\"} 1\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"2.5\"} 1\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"5\"} 2\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"10\"} 2\n"
            "http_response_time_seconds_bucket{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\",le=\"+Inf\"} 2\n"
            "http_response_time_seconds_sum{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\"} 3.02\n"
            "http_response_time_seconds_count{path=\"/v1/ztrpriorityalarms\",method=\"PUT\","
            "request_source=\"HMI1\",status=\"200\"} 2\n"
            "# HELP trainmode Operational mode of the train.\n"
            "# TYPE trainmode gauge\n"
            "trainmode{source=\"HMI_CAB2\",trainmode=\"2\"} 1\n");
}

TEST(ProcessCollector, StandardProcessMetrics) {
  Registry r;
  ASSERT_FALSE(r.Register(NewProcessCollector()));
  std::map<std::string, MetricFamily> by_name;
  for (auto& f : r.Gather()) by_name[f.name] = f;
  for (const char* name : {"process_cpu_seconds_total", "process_open_fds", "process_max_fds",
                           "process_virtual_memory_bytes", "process_resident_memory_bytes",
                           "process_start_time_seconds"}) {
    // Must come before the lookups below, since operator[] would insert an empty family for a
    // missing name. The size check likewise guards samples[0].
    ASSERT_EQ(by_name.count(name), 1u) << name;
    ASSERT_EQ(by_name[name].samples.size(), 1u);
    // Fails for NaN as well, so a field missing from the stat line would show up here.
    EXPECT_GE(by_name[name].samples[0].value, 0) << name;
  }
  EXPECT_EQ(by_name["process_cpu_seconds_total"].kind, MetricKind::kCounter);
  EXPECT_GT(by_name["process_resident_memory_bytes"].samples[0].value, 1e5);
  // The descriptor used for listing the directory is already subtracted in OpenFds().
  EXPECT_GT(by_name["process_open_fds"].samples[0].value, 2);  // at least the standard streams
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double start = by_name["process_start_time_seconds"].samples[0].value;
  // The slack of a second allows for the boot time being given in whole seconds.
  EXPECT_LE(start, now + 1);
  // Catches a start time counted from boot instead of the epoch. It also assumes that the test
  // process has run for less than an hour.
  EXPECT_GT(start, now - 3600);
}

// Runs promtool on the text; returns its exit status and output.
std::pair<int, std::string> Promtool(const std::string& text) {
  // The process id keeps test processes running at the same time from sharing a file.
  const std::string file = (std::filesystem::temp_directory_path() /
                            ("exposition_" + std::to_string(::getpid()) + ".txt"))
                               .string();
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before promtool reads it.
  std::ofstream(file) << text;
  // Joins stderr to stdout, since popen() captures stdout alone and the messages are wanted in the
  // failure output.
  const std::string cmd = "/usr/bin/promtool check metrics < " + file + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  // Waits for the command to end and returns its wait status, which must be unpacked with the W
  // macros. The loop above has read to the end of the output by then.
  const int status = ::pclose(p);
  std::filesystem::remove(file);
  // -1 stands for a command that did not exit normally; real exit statuses are 0 to 255.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(WriteText, PassesPromtool) {
  // Without the tool the test is reported as skipped, not failed.
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "promtool is not installed";
  Registry r;
  ASSERT_FALSE(r.Register(NewProcessCollector()));
  // The two texts can be joined because they have no family in common, so no HELP or TYPE line
  // appears twice.
  auto [status, out] = Promtool(SmallExposition() + WriteText(r.Gather()));
  EXPECT_EQ(status, 0) << out;
  // The check does fail on a broken exposition.
  auto [bad_status, bad_out] = Promtool("# TYPE x counter\nx{a=\"1\" 1\n");
  // The sample line lacks its closing brace. This shows that a zero status above comes from a real
  // check.
  EXPECT_NE(bad_status, 0) << bad_out;
}

TEST(Registry, ConcurrentRecordingAndGathering) {
  Registry r;
  auto c = NewCounterVec("c_total", "C.", {"k"});
  auto h = NewHistogramVec("h_seconds", "H.", {"k"});
  ASSERT_FALSE(r.Register(c));
  ASSERT_FALSE(r.Register(h));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // lives until the threads are joined.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        // All three recording threads use the same three keys, so they also compete to create the
        // children.
        c->With({std::to_string(i % 3)}).Inc();
        // One key per thread, so key "0" holds just the 3000 observations of the first thread.
        h->With({std::to_string(t)}).Observe(0.01 * (i % 7));
      }
    });
  }
  threads.emplace_back([&] {
    // Scrapes while children are being created and updated. The text is discarded, as its values
    // depend on timing.
    for (int i = 0; i < 100; ++i) (void)WriteText(r.Gather());
  });
  // Joining first makes the totals below final.
  for (auto& t : threads) t.join();
  double total = 0;
  for (int k = 0; k < 3; ++k) total += c->With({std::to_string(k)}).Value();
  // 3 threads times 3000 increments; whole numbers of this size add up exactly in a double, so a
  // lost update would show.
  EXPECT_DOUBLE_EQ(total, 9000);
  EXPECT_EQ(h->With({"0"}).Get().count, 3000u);
}

}  // namespace
}  // namespace dpx::metrics::prometheus
