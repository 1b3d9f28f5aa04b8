/*
 * Drives a Facade against a private registry and a simulated loop, then reads the results back as
 * text from the two places they can land: the Prometheus exposition and the process-wide
 * chain-monitoring store. Most tests configure the facade, record a few events and compare whole
 * output lines, so label order, titles and counts are all fixed by the expectations. Time moves
 * only when a test advances the loop, which makes the build_info delay exact. The store is shared
 * by the whole process and has to be reset around each test, while registries are fresh for each
 * one.
 */
#include "pkg/metrics/metrics.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/spooler.h"
#include "pkg/metrics/middleware.h"

namespace dpx::metrics {
namespace {

using namespace std::chrono_literals;
using chainmonitoring::tsb::Prefix;

Config PrometheusOn(int port, bool chainmonitoring = false) {
  Config c;
  c.chainmonitoring = chainmonitoring;
  c.prometheus = PrometheusConfig{port, true};
  return c;
}

// Lines of the exposition that start with the prefix.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start of the line, so a prefix
    // that turns up later, inside a label value for example, does not count.
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  }
  return out;
}

// The chain-monitoring lines of the process-wide store.
std::vector<std::string> ChainLines() {
  std::vector<std::string> out;
  (void)chainmonitoring::DefaultStore().ForEachMetric(
      [&](const std::string& check, chainmonitoring::StoredMetric& m) {
        // The check name goes in front of each line, which is why the expected strings begin with
        // "{{.Service}}".
        for (auto& l : m.MarshalLines()) out.push_back(check + " " + l);
        // An empty error means success and lets the walk go on to the next metric.
        return errors::Error();
      });
  return out;
}

// Each test makes its facade as a local, so it is already destroyed when TearDown runs. The
// registry is a member because the facade keeps a reference to it and must not outlive it.
class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override { chainmonitoring::DefaultStore().Reset(); }
  void TearDown() override {
    // The stop has to come before the loop runs: a build_info timer still waiting then ends as
    // stopped and gives back its task. The zero count afterwards proves that no test leaves a task
    // behind.
    stop_.Cancel();
    loop_.RunUntilIdle();
    EXPECT_EQ(tasks_.Count(), 0);
    chainmonitoring::DefaultStore().Reset();
  }
  prometheus::Registry registry_;
  async::testing::SimulatedDispatcher loop_;
  async::StopSignal stop_;
  async::TaskCounter tasks_;
};

TEST_F(FacadeTest, ConfigureErrors) {
  Facade f(registry_);
  EXPECT_EQ(f.Configure(loop_, stop_, tasks_, nullptr, nullptr).Message(), "config cannot be nil");
  Config none;
  EXPECT_EQ(f.Configure(loop_, stop_, tasks_, &none, nullptr).Message(),
            "no metrics types enabled");
  // A Prometheus section that is present but switched off counts as no back-end, even with a
  // usable port.
  Config disabled;
  disabled.prometheus = PrometheusConfig{9100, false};
  EXPECT_EQ(f.Configure(loop_, stop_, tasks_, &disabled, nullptr).Message(),
            "no metrics types enabled");
  // Chain monitoring is on here as well, yet the zero port still fails the whole call: one valid
  // back-end does not excuse a bad setting in the other.
  Config zero = PrometheusOn(0, true);
  EXPECT_EQ(f.Configure(loop_, stop_, tasks_, &zero, nullptr).Message(),
            "port cannot be zero when prometheus is enabled");
  // Four failed calls have left the facade unconfigured, so an error never applies part of a
  // config.
  EXPECT_FALSE(f.Configured());
  Config cm_only;
  cm_only.chainmonitoring = true;
  EXPECT_FALSE(f.Configure(loop_, stop_, tasks_, &cm_only, nullptr));
  EXPECT_TRUE(f.Configured());
  EXPECT_EQ(f.PrometheusPort(), 0);
}

TEST_F(FacadeTest, AlwaysPresentVectorsAndAMQPTimersWorkUnconfigured) {
  Facade f(registry_);
  EXPECT_EQ(f.Exposition(), "");  // nothing observed yet: nothing exposed
  Record send = f.AMQPSendMessageRecorder();
  Record receive = f.AMQPReceiveMessageRecorder();
  send("pubsub/quil/toshore/1234/dpx/events.v1", "ok");
  send("pubsub/quil/toshore/1234/dpx/events.v1", "nok");
  receive("bridge", "ok");
  const std::string text = f.Exposition();
  // One address with two results makes two label sets, and each label set has its own _count line.
  EXPECT_EQ(Lines(text, "amqp_send_duration_seconds_count").size(), 2u) << text;
  EXPECT_EQ(Lines(text,
                  "amqp_send_duration_seconds_count{address=\"pubsub/quil/toshore/1234/dpx/"
                  "events.v1\",result=\"nok\"} 1")
                .size(),
            1u);
  EXPECT_EQ(
      Lines(text, "amqp_receive_duration_seconds_count{address=\"bridge\",result=\"ok\"} 1").size(),
      1u);
  EXPECT_EQ(Lines(text, "# HELP amqp_send_duration_seconds The duration of sending AMQP messages.")
                .size(),
            1u);
  // Unconfigured, the traffic recorders do nothing.
  f.RecordUDPMetrics(Prefix::kFromRS, "rx", "eth0", "239.1.1.1:5000", "F", "ok");
  f.RecordHTTPMetrics("/p", "GET", "HMI1", "200", std::chrono::steady_clock::now());
  EXPECT_TRUE(ChainLines().empty());
  // The udp_ vectors are registered by Configure, so before it not even their help text may
  // appear.
  EXPECT_TRUE(Lines(f.Exposition(), "udp_").empty());
}

// Receives alternate between addresses, results and two facades: each
// timing lands in its own facade under its own labels.
TEST_F(FacadeTest, ReceiveTimingsKeepTheirLabelsAndFacade) {
  prometheus::Registry other_registry;
  Facade f(registry_);
  Facade other(other_registry);
  struct Case {
    Facade* facade;
    const char* address;
    const char* result;
  };
  // Neighbouring entries often differ in one thing only: the second and third in the result, the
  // fifth and sixth in the facade. A recorder that reused the previous label set without comparing
  // all three would put a timing in the wrong place.
  const Case cases[] = {
      {&f, "bridge", "ok"},   {&f, "bridge", "ok"},     {&f, "bridge", "nok"},
      {&f, "jru", "ok"},      {&other, "bridge", "ok"}, {&f, "bridge", "ok"},
      {&other, "jru", "nok"}, {&f, "jru", "ok"},        {&f, "bridge", "ok"},
  };
  // The timing starts and ends within one expression, so its length means nothing and only the
  // counts are checked.
  for (const auto& c : cases) c.facade->AMQPReceiveMessageRecorder()(c.address, c.result);
  const std::string text = f.Exposition();
  const std::string other_text = other.Exposition();
  const std::string count = "amqp_receive_duration_seconds_count";
  // Bridge/ok occurs for f at entries 1, 2, 6 and 9, which gives 4; bridge/nok occurs once and
  // jru/ok twice, at 4 and 8. That makes three label sets, and the remaining two entries belong to
  // the other facade.
  EXPECT_EQ(Lines(text, count).size(), 3u) << text;
  EXPECT_EQ(Lines(text, count + "{address=\"bridge\",result=\"ok\"} 4").size(), 1u) << text;
  EXPECT_EQ(Lines(text, count + "{address=\"bridge\",result=\"nok\"} 1").size(), 1u) << text;
  EXPECT_EQ(Lines(text, count + "{address=\"jru\",result=\"ok\"} 2").size(), 1u) << text;
  EXPECT_EQ(Lines(other_text, count).size(), 2u) << other_text;
  EXPECT_EQ(Lines(other_text, count + "{address=\"bridge\",result=\"ok\"} 1").size(), 1u);
  EXPECT_EQ(Lines(other_text, count + "{address=\"jru\",result=\"nok\"} 1").size(), 1u);
}

TEST_F(FacadeTest, UDPRecordingGoesToBothBackEnds) {
  Facade f(registry_);
  // Port 9100 is never opened here, because only ServeMetrics listens; Configure just needs a
  // value other than zero.
  Config cfg = PrometheusOn(9100, true);
  ASSERT_FALSE(f.Configure(loop_, stop_, tasks_, &cfg, nullptr));
  f.RecordUDPMetrics(Prefix::kFromRS, "rx", "eth0", "239.1.1.1:5000", "ETH_A2", "ok");
  f.RecordUDPMetrics(Prefix::kFromRS, "rx", "eth0", "239.1.1.1:5000", "ETH_A2", "ok");
  f.RecordUDPMetrics(Prefix::kToRS, "tx", "eth1", "10.0.0.1:7", "ETH_B", "nok");
  f.RecordUDPMetrics(Prefix::kToRS, "sideways", "eth1", "10.0.0.1:7", "ETH_C", "ok");
  const std::string text = f.Exposition();
  EXPECT_EQ(Lines(text, "udp_receive_count{"),
            std::vector<std::string>{"udp_receive_count{device=\"eth0\",address=\"239.1.1.1:5000\","
                                     "frame_name=\"ETH_A2\",result=\"ok\"} 2"});
  EXPECT_EQ(Lines(text, "udp_send_count{"),
            std::vector<std::string>{"udp_send_count{device=\"eth1\",address=\"10.0.0.1:7\","
                                     "frame_name=\"ETH_B\",result=\"nok\"} 1"});
  // Chain monitoring takes every direction; Prometheus only rx and tx.
  EXPECT_EQ(ChainLines(), (std::vector<std::string>{
                              "{{.Service}} multi,rate FromRS_eth0,ETH_A2_rx_ok 2",
                              "{{.Service}} multi,rate ToRS_eth1,ETH_B_tx_nok 1",
                              "{{.Service}} multi,rate ToRS_eth1,ETH_C_sideways_ok 1",
                          }));
}

TEST_F(FacadeTest, ChainMonitoringOnlyHasNoTrafficVectors) {
  Facade f(registry_);
  Config cfg;
  cfg.chainmonitoring = true;
  ASSERT_FALSE(f.Configure(loop_, stop_, tasks_, &cfg, nullptr));
  f.RecordUDPMetrics(Prefix::kFromRS, "rx", "eth0", "a", "F", "ok");
  f.RecordHTTPMetrics("/v1/ztrpriorityalarms", "PUT", "HMI1", "200",
                      std::chrono::steady_clock::now());
  // An empty path adds no rate either: of the three calls so far only the UDP one leaves a line.
  f.RecordHTTPMetrics("", "PUT", "HMI1", "404", std::chrono::steady_clock::now());
  EXPECT_EQ(f.Exposition(), "");
  EXPECT_EQ(ChainLines(), (std::vector<std::string>{
                              "{{.Service}} multi,rate FromRS_eth0,F_rx_ok 1",
                          }));
  // "/" is outside the title alphabet: that rate cannot exist (logged, skipped).
  f.RecordHTTPMetrics("alarms", "PUT", "HMI1", "200", std::chrono::steady_clock::now());
  EXPECT_EQ(ChainLines().size(), 2u);
  // This rate was added after the eth0 one but is expected first, so the walk does not follow
  // insertion order; "FromRS_HMI1" sorts before "FromRS_eth0" because capitals come before small
  // letters.
  EXPECT_EQ(ChainLines()[0], "{{.Service}} multi,rate FromRS_HMI1,alarms_PUT_200 1");
}

TEST_F(FacadeTest, BuildInfoAppearsAfterOnePeriod) {
  Facade f(registry_);  // one minute
  Config cfg = PrometheusOn(9100);
  BuildInfoConfig info = NewBuildInfoConfig("dpx_ztr", "3.1.3", "2024-05-01");
  // This is 2024-05-01 12:30:45 UTC. It replaces the current time so that the label can be
  // checked, and it has to be set before Configure is given the struct.
  info.start_time = std::chrono::system_clock::from_time_t(1714566645);
  ASSERT_FALSE(f.Configure(loop_, stop_, tasks_, &cfg, &info));
  // The waiting timer counts as one task from the moment Configure returns.
  EXPECT_EQ(tasks_.Count(), 1);
  EXPECT_TRUE(Lines(f.Exposition(), "build_info").empty());
  // The default period is 60 seconds, so 59 must show nothing and one more second reaches the
  // limit exactly.
  loop_.Advance(59s);
  EXPECT_TRUE(Lines(f.Exposition(), "build_info").empty());
  loop_.Advance(1s);
  EXPECT_EQ(tasks_.Count(), 0) << "the timer is done once it has set the value";
  const auto lines = Lines(f.Exposition(), "build_info");
  ASSERT_EQ(lines.size(), 1u);
  // In UTC the time must read exactly 12:30:45Z. With a numeric offset any clock time is accepted,
  // though the date stays fixed. The compiler version only has to be non-empty here and is checked
  // separately below.
  const std::regex want(
      "build_info\\{application_name=\"dpx_ztr\",version=\"3.1.3\",cpp_version=\"[^\"]+\","
      "build_date=\"2024-05-01\",start_time=\"2024-05-01T(12:30:45Z|[0-9:]{8}[+-][0-9]{2}:[0-9]{2})"
      "\"\\} 1");
  EXPECT_TRUE(std::regex_match(lines[0], want)) << lines[0];
  EXPECT_EQ(Lines(f.Exposition(), "# HELP build_info"),
            std::vector<std::string>{"# HELP build_info Standard MVR C++ application build info "
                                     "metric"});
  EXPECT_NE(ToolchainVersion().find(__VERSION__), std::string::npos);
}

TEST_F(FacadeTest, BuildInfoTaskEndsOnStop) {
  Facade f(registry_, 1h);
  Config cfg = PrometheusOn(9100);
  BuildInfoConfig info = NewBuildInfoConfig("dpx_ztr", "1", "d");
  ASSERT_FALSE(f.Configure(loop_, stop_, tasks_, &cfg, &info));
  stop_.Cancel();
  // Two hours is well past the one-hour period, so the timer would have set build_info by now had
  // the stop not ended it.
  loop_.Advance(2h);
  EXPECT_EQ(tasks_.Count(), 0);
  EXPECT_TRUE(Lines(f.Exposition(), "build_info").empty());
}

TEST_F(FacadeTest, DisabledBuildInfoStartsNothing) {
  Facade f(registry_, 10ms);
  Config cfg = PrometheusOn(9100);
  // Passing a non-null pointer is not enough to start the timer; the enabled flag decides. A
  // started timer would show as a count of 1 right after Configure.
  BuildInfoConfig info;  // not enabled
  ASSERT_FALSE(f.Configure(loop_, stop_, tasks_, &cfg, &info));
  EXPECT_EQ(tasks_.Count(), 0);
}

TEST_F(FacadeTest, SecondConfigureKeepsTheVectors) {
  Facade f(registry_);
  Config cfg = PrometheusOn(9100);
  ASSERT_FALSE(f.Configure(loop_, stop_, tasks_, &cfg, nullptr));
  f.RecordUDPMetrics(Prefix::kFromRS, "rx", "d", "a", "F", "ok");
  ASSERT_FALSE(f.Configure(loop_, stop_, tasks_, &cfg, nullptr));
  f.RecordUDPMetrics(Prefix::kFromRS, "rx", "d", "a", "F", "ok");
  // One series with the value 2 shows that both events reached the same registered vector. Had the
  // second call switched to a fresh, unregistered vector, the exposition would have stayed at 1.
  EXPECT_EQ(Lines(f.Exposition(), "udp_receive_count{").size(), 1u);
  EXPECT_NE(f.Exposition().find("result=\"ok\"} 2"), std::string::npos);
}

TEST_F(FacadeTest, ServeMetricsWithoutPrometheusDoesNothing) {
  Facade f(registry_);
  ShutdownFunc shutdown = f.ServeMetrics(loop_, tasks_);
  // The returned function must hold a callable even when nothing is served, since calling an empty
  // std::function throws. Callers can therefore run it without checking.
  ASSERT_TRUE(shutdown);
  shutdown();
  EXPECT_EQ(tasks_.Count(), 0);
}

}  // namespace
}  // namespace dpx::metrics
