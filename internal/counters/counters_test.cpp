/*
 * Runs the task against an SDiag simulator and a VT sink, with a clock fixed at kNow. The fixture
 * points the config at the two servers; a test then sets values or a fault in the simulator,
 * builds a task, runs it and checks the sink's documents, the captured log lines and the sequence
 * number. The task takes its settings from cfg_ when it is built, so a test has to change cfg_
 * before calling Task(). No AMQP connection is ever passed in, so a test that enables AMQP sees an
 * unavailable shore. The last test calls the parser directly and needs no server.
 */
#include "internal/counters/counters.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "pkg/async/testing/simulated_time_source.h"
#include "pkg/logging/capture.h"
#include "tools/sdiagsim/sim.h"
#include "tools/vtsink/sink.h"

namespace dpx::counters {
namespace {

using namespace std::chrono_literals;
using sdiagsim::Endpoint;

// 2024-03-07T04:06:07.089Z, the text the expected document contains twice.
const auto kNow = std::chrono::system_clock::time_point(1709784367089ms);

// Matters only to tests that enable AMQP; VT documents are built without it.
dpx_amqp::enumeration_files::EnumerationList Enumerations() {
  dpx_amqp::enumeration_files::EnumerationV1 e;
  e.version = "v1";
  e.header.identifier = "counters_5_1";
  for (const char* name : {"A", "B", "C"}) {
    dpx_amqp::enumeration_files::Field f;
    f.name = name;
    f.type = "uint";
    e.fields.push_back(f);
  }
  return {e};
}

class CountersTest : public ::testing::Test {
 protected:
  // The ports are known only once the servers have started, so they start before the config is
  // filled. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto port = sim_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Message();
    auto vt_port = sink_.Start();
    ASSERT_TRUE(vt_port.ok()) << vt_port.error().Message();
    cfg_.sdiag.host = "127.0.0.1";
    cfg_.sdiag.port = *port;
    ASSERT_FALSE(cfg_.sdiag.ValidateAndFillURL());
    cfg_.counters.sdiag_endpoint = "/sdiag/vargroups";
    cfg_.counters.vargroup_name = "dpx";
    // Off by default, so that the sequence number depends on VT alone unless a test says
    // otherwise.
    cfg_.features.amqp_client_disabled = true;
    vantor::client::Config vt;
    vt.host = "127.0.0.1";
    vt.port = *vt_port;
    auto client = vantor::client::NewVTClient(vt, 5);
    ASSERT_TRUE(client.ok());
    vt_client_ = *client;
    sim_.AddVargroup("dpx", {"A", "B", "C"});
  }

  // Each call gives a fresh task whose sequence number is 1 again, while simulator, sink and logs
  // are shared with earlier tasks of the same test.
  std::shared_ptr<RetrieveAndForwardCountersTask> Task() {
    return std::make_shared<RetrieveAndForwardCountersTask>(
        cfg_, "/v2/trainsystemsmonitoringdataperformancecounters", "4711", vt_client_, nullptr,
        Enumerations(), std::make_shared<sdiag::Client>(cfg_.sdiag), time_);
  }

  async::testing::SimulatedTimeSource time_{kNow};
  sdiagsim::Simulator sim_{sdiagsim::Options{}};
  vtsink::Sink sink_{vtsink::Options{}};
  config::ServiceConfig cfg_;
  std::shared_ptr<vantor::client::VTClient> vt_client_;
  logging::ScopedCapture logs_;
};

TEST_F(CountersTest, OneDocumentWithTheCountersInSDiagsOrder) {
  // Neither alphabetical nor in the order of the enumeration file, so the document can only have
  // its order from the answer.
  sim_.SetValues("dpx", {{"C", {3}}, {"A", {1}}, {"B", {4294967295u}}});
  auto task = Task();
  ASSERT_FALSE(task->Run(async::Never()));
  EXPECT_EQ(task->SequenceNumber(), 2u);
  // One run makes exactly one request, with the vargroup's name as the last part of the path.
  auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/sdiag/vargroups/dpx");
  EXPECT_EQ(requests[0].headers.find("accept")->second, sdiag::kMediaType);
  auto docs = sink_.Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].path, "/v2/trainsystemsmonitoringdataperformancecounters");
  // Compared as text, which also pins the order of the members and the way numbers are written: B
  // is rounded to the float 4294967296 and printed as 4294967300.
  EXPECT_EQ(
      docs[0].body,
      R"({"header":{"messageType":"TrainSystemsMonitoringDataPerformanceCounters",)"
      R"("rollingStockNumber":"4711","messageCreation":"2024-03-07T04:06:07.089Z",)"
      R"("sequenceNumber":1},"trainSystemsMonitoringDataPerformanceCounters":{"device":)"
      R"({"deviceName":"SDIAG","softwareConfiguration":""},"measurementTime":"2024-03-07T04:06:07.089Z",)"
      R"("counters":[{"counterName":"C","counterValue":3},{"counterName":"A","counterValue":1},)"
      // The 32-bit float nearest to 4294967295.
      R"({"counterName":"B","counterValue":4294967300}]}})");
  EXPECT_EQ(logs_->Count(logging::Level::kDebug, "Retrieving vargroup values from " +
                                                     sim_.BaseURL() + "/sdiag/vargroups/dpx"),
            1);
}

TEST_F(CountersTest, VariablesWithoutExactlyOneValue) {
  // One variable for each case: too many values, none, exactly one.
  sim_.SetValues("dpx", {{"A", {5, 7}}, {"B", {}}, {"C", {9}}});
  cfg_.features.amqp_client_disabled = false;  // no connection: the shore is unavailable
  auto task = Task();
  ASSERT_FALSE(task->Run(async::Never()));
  auto docs = sink_.Documents();
  ASSERT_EQ(docs.size(), 1u);
  auto json = nlohmann::json::parse(docs[0].body);
  // A is sent with the first of its values, B is missing. The shore's table would hold only C.
  EXPECT_EQ(json["trainSystemsMonitoringDataPerformanceCounters"]["counters"].dump(),
            R"([{"counterName":"A","counterValue":5},{"counterName":"C","counterValue":9}])");
  EXPECT_EQ(logs_->Count(logging::Level::kWarning,
                         "expected exactly one value for variable 'A', but found multiple: [5 7]"),
            1);
  EXPECT_EQ(logs_->Count(logging::Level::kWarning,
                         "expected exactly one value for variable 'B', but found none"),
            1);
  // SendVT warns and SendAMQP logs the same text at debug level, so each line is expected once per
  // level.
  EXPECT_EQ(logs_->Count(logging::Level::kDebug,
                         "expected exactly one value for variable 'A', but found multiple: [5 7]"),
            1);
  EXPECT_EQ(logs_->Count(logging::Level::kDebug,
                         "expected exactly one value for variable 'B', but found none"),
            1);
  // The shore could not be reached; VT was.
  EXPECT_EQ(logs_->Count(logging::Level::kWarning,
                         "Failed to send counters for enumeration file 'counters_5_1' via amqp"),
            1);
  // The document to VT is enough to raise the number, and the failed shore step does not fail the
  // run.
  EXPECT_EQ(task->SequenceNumber(), 2u);
}

TEST_F(CountersTest, NoValueAtAll) {
  // Every variable is skipped, so the VT builder has no counter and fails, and the shore's table
  // stays empty.
  sim_.SetValues("dpx", {{"A", {}}, {"B", {}}});
  cfg_.features.amqp_client_disabled = false;
  auto task = Task();
  ASSERT_FALSE(task->Run(async::Never()));
  EXPECT_TRUE(sink_.Documents().empty());
  EXPECT_EQ(logs_->Count(logging::Level::kError,
                         "failed to build VT Counters message, not sending message to VT"),
            1);
  EXPECT_EQ(logs_->Count(logging::Level::kDebug, "empty counters message ignored for amqp"), 1);
  // The shore step counts as done, so the number still rises.
  EXPECT_EQ(task->SequenceNumber(), 2u);

  cfg_.features.amqp_client_disabled = true;
  auto vt_only = Task();
  ASSERT_FALSE(vt_only->Run(async::Never()));
  // With AMQP off no step succeeds, so the number is kept for the next cycle.
  EXPECT_EQ(vt_only->SequenceNumber(), 1u);
}

TEST_F(CountersTest, FailedRetrievalSendsNothing) {
  struct Case {
    std::string name;
    int status;
    const char* body;  // nullptr: the simulator's own
    std::string want;
  };
  // Well-formed JSON whose 40 nested arrays sit in a member the parser ignores, so only the depth
  // check can refuse it.
  const std::string deep =
      R"({"src":[{"source":"S","x":)" + std::string(40, '[') + std::string(40, ']') + "}]}";
  // Status 0 leaves the status alone and replaces just the body. 4294967296 is one more than the
  // largest value accepted, and -1 is below the smallest. An empty "src" and a missing one must
  // give the same error, distinct from that of an unreadable body.
  const Case cases[] = {
      {"404", 404, nullptr, "specified vargroup 'dpx' has not been found"},
      {"400", 400, nullptr,
       "there is an error in the request or an error has occurred while processing the request"},
      {"not JSON", 0, "<html>SDiag error</html>", "could not unmarshal received message"},
      {"no source", 0, R"({"src":[]})", "no source in vargroup values answer"},
      {"src missing", 0, R"({})", "no source in vargroup values answer"},
      {"value beyond 32 bits", 0,
       R"({"src":[{"source":"S","vargroup":{"variables":[{"name":"A","value":[4294967296]}]}}]})",
       "could not unmarshal received message"},
      {"negative value", 0,
       R"({"src":[{"source":"S","vargroup":{"variables":[{"name":"A","value":[-1]}]}}]})",
       "could not unmarshal received message"},
      {"too deep", 0, deep.c_str(), "could not unmarshal received message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sdiagsim::Fault fault;
    fault.status = c.status;
    if (c.body != nullptr) fault.body = c.body;
    sim_.SetFault(Endpoint::kValues, fault);
    logs_->Clear();
    // A new task for each case, so that the check for number 1 below does not depend on the cases
    // before.
    auto task = Task();
    auto err = task->Run(async::Never());
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(logs_->Count(logging::Level::kError,
                           "failed to retrieve counters data, not sending counters message"),
              1);
    // The sink is never cleared, so this covers the earlier cases as well.
    EXPECT_TRUE(sink_.Documents().empty());
    EXPECT_EQ(task->SequenceNumber(), 1u);
  }
}

// The shutdown cuts a request that SDiag holds back short (it would answer
// after a minute): the run ends without an error, a log line or a document.
TEST_F(CountersTest, StopEndsAHeldRequest) {
  // No status and no body of its own, only the delay, so without the stop the run would succeed
  // after a minute.
  sim_.SetFault(Endpoint::kValues, {0, std::nullopt, 60s});
  async::StopSignal stop;
  // Cancels only once the request has arrived; an earlier stop would test a run that never got to
  // wait for SDiag.
  std::thread stopper([&] {
    sim_.WaitForRequests(Endpoint::kValues, 1, 60s);
    stop.Cancel();
  });
  auto task = Task();
  EXPECT_FALSE(task->Run(stop));
  // The thread uses `stop` by reference and must end before it goes; a thread destroyed unjoined
  // would also terminate the program.
  stopper.join();
  // Run looks at the stop signal before it logs a failed retrieval, which keeps an ordinary
  // shutdown free of error lines.
  EXPECT_EQ(logs_->Count(logging::Level::kError,
                         "failed to retrieve counters data, not sending counters message"),
            0);
  EXPECT_TRUE(sink_.Documents().empty());
  EXPECT_EQ(task->SequenceNumber(), 1u);
}

// Answers with half a million values of the wrong type or number: a few
// lines, none longer than a few kilobytes.
TEST_F(CountersTest, HostileAnswersLogFewShortLines) {
  auto answer = [](const std::string& variables) {
    return R"({"src":[{"source":"S","vargroup":{"name":"dpx","variables":[)" + variables + "]}}]}";
  };
  auto repeat = [](const std::string& item, int n) {
    std::string out;
    // Room for each item and its comma, so the large bodies are built without reallocation.
    out.reserve((item.size() + 1) * n);
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += item;
    }
    return out;
  };
  struct Case {
    std::string name, body;
  };
  // The first body passes the parser and yields one warning that lists all its values; the two
  // with texts fail on the first element and carry it in the error; the last two would log a line
  // per variable without the throttles.
  const std::vector<Case> cases = {
      {"one variable with 500,000 values",
       answer(R"({"name":"A","value":[)" + repeat("7", 500'000) + "]}")},
      {"500,000 values that are texts",
       answer(R"({"name":"A","value":[)" + repeat(R"("x")", 500'000) + "]}")},
      {"a value that is a long text",
       answer(R"({"name":"A","value":[")" + std::string(1 << 20, 'x') + R"("]})")},
      {"100,000 variables with two values",
       answer(repeat(R"({"name":"V","value":[1,2]})", 100'000))},
      {"100,000 variables without a value", answer(repeat(R"({"name":"V","value":[]})", 100'000))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A body over the limit might never reach the parser, and the case would then prove nothing
    // about it.
    ASSERT_LT(c.body.size(), sdiag::kMaxBodyBytes);
    sim_.SetFault(Endpoint::kValues, {0, c.body, {}});
    // Counts from info level upwards, so the debug line about the request is not included.
    logging::ScopedLineStats lines(logging::Level::kInfo);
    auto task = Task();
    (void)task->Run(async::Never());
    // At least one line, since silence would hide the problem, and at most four, however many
    // values are wrong.
    EXPECT_GE(lines.Lines(), 1u);
    EXPECT_LE(lines.Lines(), 4u);
    EXPECT_LT(lines.Longest(), 4096u);
  }
}

TEST_F(CountersTest, ServerErrorWithAUsableBodyIsUsed) {
  // The simulator keeps its normal body and only the status changes; the task refuses by status on
  // 400 and 404 alone.
  sim_.SetFault(Endpoint::kValues, {500, std::nullopt, {}});
  auto task = Task();
  ASSERT_FALSE(task->Run(async::Never()));
  EXPECT_EQ(sink_.Documents().size(), 1u);
}

// The second source and the unknown member "extra" have no effect, and B, without quality or
// value, is kept with an empty list.
TEST(ParseVargroupValues, OnlyTheFirstSourceCounts) {
  auto got = ParseVargroupValues(
      R"({"src":[{"source":"S1","vargroup":{"name":"g","variables":[{"name":"A","quality":1,"value":[1]},{"name":"B"}]}},)"
      R"({"source":"S2"}],"extra":true})");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->source, "S1");
  EXPECT_EQ(got->vargroup, "g");
  ASSERT_EQ(got->variables.size(), 2u);
  EXPECT_EQ(got->variables[0].quality, 1);
  EXPECT_EQ(got->variables[0].value, std::vector<std::uint32_t>{1});
  EXPECT_TRUE(got->variables[1].value.empty());
  // A member of the wrong type fails the answer, unlike a missing one: the number 1 is not
  // accepted as a source name, nor 1.5 as a value.
  EXPECT_FALSE(ParseVargroupValues(R"({"src":[{"source":1}]})").ok());
  EXPECT_FALSE(
      ParseVargroupValues(R"({"src":[{"vargroup":{"variables":[{"value":[1.5]}]}}]})").ok());
}

}  // namespace
}  // namespace dpx::counters
