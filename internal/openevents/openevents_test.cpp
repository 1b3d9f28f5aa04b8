/*
 * Runs the open-events task against two local servers, a simulated SDiag that serves the events of
 * each source and a sink that records what VT is sent, and compares documents, requests and log
 * lines. The fixture starts both servers, puts their ports into the settings and builds the
 * clients. A test then sets events or faults in the simulator, changes cfg_ if it needs to, and
 * after that calls Task(), which builds the task from cfg_. The clock stands still, so creation
 * times can be compared as text. The mapping of event codes is tested on its own at the end.
 */
#include "internal/openevents/openevents.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "pkg/async/testing/simulated_time_source.h"
#include "pkg/logging/capture.h"
#include "tools/sdiagsim/sim.h"
#include "tools/vtsink/sink.h"

namespace dpx::openevents {
namespace {

using namespace std::chrono_literals;
using sdiagsim::Endpoint;
using sdiagsim::OpenEvent;

// 2024-03-07T04:06:07.089Z, which the expected document shows as messageCreation and as
// measurementTime.
const auto kNow = std::chrono::system_clock::time_point(1709784367089ms);

// GoogleTest builds a new fixture for every test, so servers, settings and captured logs start
// fresh each time. Members are destroyed in reverse order: the log capture and the clients go
// before the servers they talk to.
class OpenEventsTest : public ::testing::Test {
 protected:
  // The order matters: a server's port is known once it has started, the port must be in the
  // settings before the URL is made, and the SDiag client is built from the finished settings. A
  // failed ASSERT here keeps the test body from running.
  void SetUp() override {
    auto port = sim_.Start();
    ASSERT_TRUE(port.ok()) << port.error().Message();
    auto vt_port = sink_.Start();
    ASSERT_TRUE(vt_port.ok()) << vt_port.error().Message();
    cfg_.sdiag.host = "127.0.0.1";
    cfg_.sdiag.port = *port;
    ASSERT_FALSE(cfg_.sdiag.ValidateAndFillURL());
    cfg_.open_events.sdiag_endpoint = "/sdiag/openevents";
    cfg_.open_events.sources = {"A", "B"};
    // Task() passes a null AMQP connection, which this switch matches. A test that sets it back to
    // false gets a task that wants the shore but has no connection to it.
    cfg_.features.amqp_client_disabled = true;
    cfg_.events.uic559_mapping_config = {{"CAB1", "M1"}};
    vantor::client::Config vt;
    vt.host = "127.0.0.1";
    vt.port = *vt_port;
    auto client = vantor::client::NewVTClient(vt, 5);
    ASSERT_TRUE(client.ok());
    vt_client_ = *client;
    sdiag_client_ = std::make_shared<sdiag::Client>(cfg_.sdiag);
  }

  // Builds a new task on each call, with its own sequence number starting at 1. Call it after the
  // last change to cfg_.
  std::shared_ptr<RetrieveAndForwardOpenEventsTask> Task() {
    return std::make_shared<RetrieveAndForwardOpenEventsTask>(
        cfg_, "/v1/trainsystemsmonitoringdataopenevents", "4711", vt_client_, nullptr,
        sdiag_client_, std::make_shared<const RE2>(R"(^U\d+_)"), time_);
  }

  // Parses what the sink holds so far, oldest first. A body that is not JSON makes parse throw and
  // so fails the test.
  std::vector<nlohmann::json> Documents() {
    std::vector<nlohmann::json> out;
    for (const auto& d : sink_.Documents()) out.push_back(nlohmann::json::parse(d.body));
    return out;
  }

  async::testing::SimulatedTimeSource time_{kNow};
  sdiagsim::Simulator sim_{sdiagsim::Options{}};
  vtsink::Sink sink_{vtsink::Options{}};
  config::ServiceConfig cfg_;
  std::shared_ptr<vantor::client::VTClient> vt_client_;
  sdiag::ClientPtr sdiag_client_;
  // Captures from the construction of the fixture on, so the counts in the tests cover SetUp as
  // well.
  logging::ScopedCapture logs_;
};

// The sources are asked in the order of the settings, and their events end up in one document in
// the order they were received.
TEST_F(OpenEventsTest, SourcesInOrderOneDocument) {
  sim_.SetOpenEvents("A", {{"E42", "2", "CAB1", "2024-03-07T04:06:07"},
                           {"E42", "3", "CAB9", "2024-03-07T04:06:08.5"}});
  sim_.SetOpenEvents("B", {{"E7", "1", "CAB1", "2024-03-07T04:06:09"}});
  auto task = Task();
  ASSERT_FALSE(task->Run(async::Never()));
  // The document went out with number 1, and the counter already holds the next one.
  EXPECT_EQ(task->SequenceNumber(), 2u);
  auto requests = sim_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].query.find("src")->second, "A");
  EXPECT_EQ(requests[1].query.find("src")->second, "B");
  EXPECT_EQ(requests[0].headers.find("accept")->second, "application/xml");
  EXPECT_EQ(requests[0].headers.find("accept-language")->second, "en_GB");
  EXPECT_EQ(requests[0].headers.find("content-type")->second, "application/json");

  auto docs = sink_.Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].path, "/v1/trainsystemsmonitoringdataopenevents");
  // Compared as raw text, which also pins the order of the keys and the three-digit fraction:
  // "04:06:08.5" without a zone is read as UTC and written as "04:06:08.500Z". CAB1 becomes M1
  // through the table, while CAB9 is not in it and stays as it is.
  EXPECT_EQ(
      docs[0].body,
      R"({"header":{"messageType":"TrainSystemsMonitoringDataOpenEvents","rollingStockNumber":"4711",)"
      R"("messageCreation":"2024-03-07T04:06:07.089Z","sequenceNumber":1},)"
      R"("trainSystemsMonitoringDataOpenEvents":{"device":{"deviceName":"HMI,SDIAG",)"
      R"("softwareConfiguration":"","measurementTime":"2024-03-07T04:06:07.089Z","activeEvents":[)"
      R"({"eventCode":"E42_M1","category":"2","datetimeStart":"2024-03-07T04:06:07.000Z"},)"
      R"({"eventCode":"E42_CAB9","category":"3","datetimeStart":"2024-03-07T04:06:08.500Z"},)"
      R"({"eventCode":"E7_M1","category":"1","datetimeStart":"2024-03-07T04:06:09.000Z"}]}}})");
  EXPECT_EQ(
      logs_->Count(logging::Level::kDebug,
                   "Event ID: E42 - Vehicle Code: CAB1 - Mapping code: M1 - Event Code: E42_M1"),
      1);
  // Without an entry in the table the mapping code is logged empty, which leaves the two spaces
  // before the dash.
  EXPECT_EQ(
      logs_->Count(logging::Level::kDebug,
                   "Event ID: E42 - Vehicle Code: CAB9 - Mapping code:  - Event Code: E42_CAB9"),
      1);
  EXPECT_EQ(logs_->Count(logging::Level::kDebug, "Requesting pending alarms data from the A"), 1);
}

// INT_001 and INF_7 are dropped for their ids and U12_X for its vehicle, which matches ^U\d+_. The
// other three are near misses that must stay: U_12 has no digit after the U, XU12_ does not begin
// with U, and XINT does not begin with INT.
TEST_F(OpenEventsTest, InternalEventsAreDropped) {
  sim_.SetOpenEvents("A", {{"INT_001", "1", "CAB1", "2024-03-07T04:06:07"},
                           {"INF_7", "1", "CAB1", "2024-03-07T04:06:07"},
                           {"E1", "1", "U12_X", "2024-03-07T04:06:07"},
                           {"E2", "1", "U_12", "2024-03-07T04:06:07"},
                           {"E3", "1", "XU12_", "2024-03-07T04:06:07"},
                           {"XINT", "1", "CAB1", "2024-03-07T04:06:07"}});
  cfg_.open_events.sources = {"A"};
  ASSERT_FALSE(Task()->Run(async::Never()));
  auto docs = Documents();
  ASSERT_EQ(docs.size(), 1u);
  std::vector<std::string> codes;
  for (const auto& e : docs[0]["trainSystemsMonitoringDataOpenEvents"]["device"]["activeEvents"]) {
    codes.push_back(e["eventCode"]);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"E2_U_12", "E3_XU12_", "XINT_M1"}));
  EXPECT_EQ(logs_->Count(logging::Level::kDebug, "ignoring 'U*' veh alarm open event: U12_X"), 1);
  int ignoring = 0;
  // rfind with position 0 tests for a prefix, and the comparison adds 0 or 1. A total of 1 shows
  // that the drops by id write no such line.
  for (const auto& e : logs_->Entries()) ignoring += e.message.rfind("ignoring", 0) == 0;
  EXPECT_EQ(ignoring, 1);
}

// VT gets the events as they came, repeats included, whereas the shore message carries one entry
// per code.
TEST_F(OpenEventsTest, SameCodeTwiceGoesToVTTwice) {
  sim_.SetOpenEvents("A", {{"E42", "2", "CAB1", "2024-03-07T04:06:07"},
                           {"E42", "3", "CAB1", "2024-03-07T04:06:09"}});
  cfg_.open_events.sources = {"A"};
  ASSERT_FALSE(Task()->Run(async::Never()));
  auto docs = Documents();
  ASSERT_EQ(docs.size(), 1u);
  const auto& events = docs[0]["trainSystemsMonitoringDataOpenEvents"]["device"]["activeEvents"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["eventCode"], "E42_M1");
  EXPECT_EQ(events[1]["eventCode"], "E42_M1");
}

// With no source SDiag is not asked at all, yet a document goes out and uses up a number.
TEST_F(OpenEventsTest, NoSourceSendsAnEmptyDocument) {
  cfg_.open_events.sources.clear();
  auto task = Task();
  ASSERT_FALSE(task->Run(async::Never()));
  auto docs = Documents();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_TRUE(docs[0]["trainSystemsMonitoringDataOpenEvents"]["device"]["activeEvents"].empty());
  EXPECT_EQ(task->SequenceNumber(), 2u);
  EXPECT_TRUE(sim_.Requests().empty());
}

// E2 has a time that is no time and E5 an empty one; both are left out, while their neighbours
// from the same source still go. The same task runs twice, so the second cycle shows what it
// remembers of the first.
TEST_F(OpenEventsTest, AnUnreadableOpenTimeLeavesOutOnlyItsEvent) {
  sim_.SetOpenEvents("A", {{"E1", "1", "CAB1", "2024-03-07T04:06:07Z"},
                           {"E2", "2", "CAB2", "yesterday"},
                           {"E3", "3", "CAB3", "2024-03-07T04:06:08.25"}});
  sim_.SetOpenEvents("B", {{"E4", "4", "CAB4", "2024-03-07T04:06:09.5Z"}, {"E5", "5", "CAB5", ""}});
  cfg_.features.amqp_client_disabled = false;  // no connection: the shore is unavailable
  auto task = Task();
  for (std::uint64_t cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_FALSE(task->Run(async::Never()));
    EXPECT_EQ(task->SequenceNumber(), cycle + 1);
    auto docs = Documents();
    ASSERT_EQ(docs.size(), cycle);
    std::vector<std::pair<std::string, std::string>> events;
    for (const auto& e :
         docs.back()["trainSystemsMonitoringDataOpenEvents"]["device"]["activeEvents"]) {
      events.emplace_back(e["eventCode"], e["datetimeStart"]);
    }
    EXPECT_EQ(events, (std::vector<std::pair<std::string, std::string>>{
                          {"E1_M1", "2024-03-07T04:06:07.000Z"},
                          {"E3_CAB3", "2024-03-07T04:06:08.250Z"},
                          {"E4_CAB4", "2024-03-07T04:06:09.500Z"}}));
  }
  // The same unreadable events every cycle: one warning, the rest held back.
  EXPECT_EQ(
      logs_->Count(logging::Level::kWarning, "failed to parse eventOpenTimestamp 'yesterday'"), 1);
  // Two unreadable events in two cycles are four occurrences, but one warning in all. The count
  // covers every warning, so the missing shore connection must not log one either.
  int warnings = 0;
  for (const auto& e : logs_->Entries()) warnings += e.level == logging::Level::kWarning;
  EXPECT_EQ(warnings, 1);
}

TEST_F(OpenEventsTest, FailingSourceFailsTheCycle) {
  // A status of 0 leaves the answer's status as it is, so that the body alone decides the outcome.
  struct Case {
    std::string name;
    int status;
    const char* body;  // nullptr: the simulator's own
    std::string want;  // start of the error text; empty: success
  };
  const std::string url = sim_.BaseURL() + "/sdiag/openevents?src=B";
  // 404 and 500 are reported with the URL, 400 with a text of its own. 204 passes the status check
  // and then fails in the parser for want of a document. The last case succeeds, because reading
  // ends with the first root element.
  const Case cases[] = {
      {"404", 404, nullptr, "response code 404 on GET request to " + url},
      {"500", 500, nullptr, "response code 500 on GET request to " + url},
      {"400", 400, nullptr,
       "there is an error in the request or an error has occurred while processing the request"},
      {"not XML", 0, "{\"src\":[]}", "invalid xml document"},
      {"204 without a body", 204, "", "invalid xml document"},
      {"trailing bytes after the document are not read", 0,
       "<r><StatusInfo><Status id='E9' lv='1' veh='V' fTs='2024-03-07T04:06:07'/></StatusInfo></r>"
       "<second/>",
       ""},
  };
  sim_.SetOpenEvents("A", {{"E1", "1", "CAB1", "2024-03-07T04:06:07"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fault of the case before, so that each case starts from a simulator that answers
    // normally.
    sim_.ClearFaults();
    sdiagsim::Fault fault;
    fault.status = c.status;
    if (c.body != nullptr) fault.body = c.body;
    sim_.SetOpenEventsFault("B", fault);
    // The sink is shared by all cases, so a case compares with the count it found.
    const auto before = sink_.Documents().size();
    auto task = Task();
    auto err = task->Run(async::Never());
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(sink_.Documents().size(), before + 1);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.want, 0), 0u) << err.Message();
    // A answered, but nothing of the cycle is sent.
    EXPECT_EQ(sink_.Documents().size(), before);
    // A failed cycle uses up no number: the new task still stands at 1.
    EXPECT_EQ(task->SequenceNumber(), 1u);
  }
}

// The shutdown cuts a request that SDiag holds back short (source B would
// answer after a minute): the cycle ends without an error and sends nothing.
TEST_F(OpenEventsTest, StopEndsAHeldRequest) {
  sim_.SetOpenEvents("A", {{"E1", "1", "CAB1", "2024-03-07T04:06:07"}});
  // No forced status, no body of its own, and an answer held back for 60 seconds.
  sim_.SetOpenEventsFault("B", {0, std::nullopt, 60s});
  async::StopSignal stop;
  std::thread stopper([&] {
    // The second request is the one to B, as A comes first. Waiting for it makes the stop fall
    // while B is held, after A has answered.
    sim_.WaitForRequests(Endpoint::kOpenEvents, 2, 60s);
    stop.Cancel();
  });
  auto task = Task();
  EXPECT_FALSE(task->Run(stop));
  // Joined right after Run and before any ASSERT: leaving the test with a joinable thread would
  // end the whole process through std::terminate.
  stopper.join();
  EXPECT_TRUE(sink_.Documents().empty());
  EXPECT_EQ(task->SequenceNumber(), 1u);
}

TEST_F(OpenEventsTest, TooManyEventsEndTheCycle) {
  // Either source stays within the limit, and together they exceed it: were it 10, each would send
  // 6, and 12 is too many. The limit therefore has to count across sources.
  std::vector<OpenEvent> many(kMaxOpenEvents / 2 + 1, {"E1", "1", "CAB1", "2024-03-07T04:06:07"});
  sim_.SetOpenEvents("A", many);
  sim_.SetOpenEvents("B", many);
  auto err = Task()->Run(async::Never());
  ASSERT_TRUE(err);
  // Matched with errors::Is, so the check does not depend on the message text.
  EXPECT_TRUE(errors::Is(err, ErrTooManyEvents)) << err.Message();
  EXPECT_TRUE(sink_.Documents().empty());
}

TEST(MapEventCode, UsesTheTableOrTheVehicle) {
  const std::map<std::string, std::string> table{{"CAB1", "M1"}};
  EXPECT_EQ(MapEventCode("E42", "CAB1", table), "E42_M1");
  EXPECT_EQ(MapEventCode("E42", "CAB9", table), "E42_CAB9");
  // An empty vehicle code is no special case: the separator stays at the end.
  EXPECT_EQ(MapEventCode("E42", "", table), "E42_");
}

}  // namespace
}  // namespace dpx::openevents
