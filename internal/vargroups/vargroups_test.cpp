/*
 * Runs the vargroup manager against an SDiag simulator on a local port, so that the HTTP requests
 * are real while the waits between passes move on simulated time. The fixture starts the simulator
 * and builds the client and base URL from its port; SimulatedRun then starts a manager and plays
 * its first pass. Tests set vargroups and faults in the simulator before that pass, and afterwards
 * compare request counts, captured log entries, calls of `done` and the task count. The
 * held-request test uses a real event loop instead, because it must cancel while a request is
 * open.
 */
#include "internal/vargroups/vargroups.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/async/event_loop.h"
#include "pkg/async/task_counter.h"
#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/logging/capture.h"
#include "tools/sdiagsim/sim.h"

namespace dpx::vargroups {
namespace {

using namespace std::chrono_literals;
using sdiagsim::Endpoint;
using sdiagsim::Fault;

// Upper bound for waits on real threads; a good run ends well before it. The held-request test
// takes its longer limits as multiples of this one.
constexpr auto kDeadline = 30s;

// A manager run on simulated time; its SDiag requests are real.
struct SimulatedRun {
  // The callback captures `this`, so a run has to stay where it was built until the manager has
  // called `done`.
  explicit SimulatedRun(const std::shared_ptr<VargroupManager>& m) {
    m->Start(loop, stop, tasks, [this] { ++done; });
    loop.RunUntilIdle();  // the first pass
  }
  // Ends a wait that is still pending and lets `done` run while the members it touches exist.
  // `loop` is declared first and so destroyed last: work left in it would outlive `tasks` and
  // `done`.
  ~SimulatedRun() {
    stop.Cancel();
    loop.RunUntilIdle();
  }
  async::testing::SimulatedDispatcher loop;
  async::StopSignal stop;
  async::TaskCounter tasks;
  // A count and not a flag, so that a second call of the callback would show as 2.
  int done = 0;
};

class VargroupManagerTest : public ::testing::Test {
 protected:
  // Gives a test a simulator with default options; a test that needs others calls Start again.
  void SetUp() override { Start(sdiagsim::Options{}); }

  // Replaces the simulator, the client and the base URL together, which also starts the request
  // counts afresh. Call it before Manager(), since a manager keeps the URL and client it was built
  // with. A failed ASSERT here leaves this helper but not the test that called it.
  void Start(sdiagsim::Options options) {
    sim_ = std::make_unique<sdiagsim::Simulator>(options);
    auto port = sim_->Start();
    ASSERT_TRUE(port.ok()) << port.error().Message();
    sdiag::Config cfg;
    cfg.host = "127.0.0.1";
    cfg.port = *port;
    // Yields an error, so false means success. It also fills cfg.url, which is why the client and
    // base_ are set after it.
    ASSERT_FALSE(cfg.ValidateAndFillURL());
    client_ = std::make_shared<sdiag::Client>(cfg);
    base_ = cfg.url;
  }

  // The default of 5 retries gives a fast window of 5 × 20 s = 100 s. The check inside is an
  // EXPECT because ASSERT cannot be used in a function that returns a value.
  std::shared_ptr<VargroupManager> Manager(int max_retries = 5,
                                           std::vector<std::string> vars = {"A", "B"}) {
    auto m = NewVargroupManager(base_, "/sdiag/vargroups", "dpx_counters", std::move(vars),
                                max_retries, client_);
    EXPECT_TRUE(m.ok());
    return *m;
  }

  std::unique_ptr<sdiagsim::Simulator> sim_;
  sdiag::ClientPtr client_;
  std::string base_;
  logging::ScopedCapture logs_;
};

TEST_F(VargroupManagerTest, ExistingVargroupUnderAnySourceNeedsNoCreate) {
  sim_->AddVargroup("other", {"X"});
  // The variables differ from the manager's A and B on purpose: the match goes by name, so a
  // difference in variables leads to no create.
  sim_->AddVargroup("dpx_counters", {"different", "variables"});
  SimulatedRun run(Manager());
  EXPECT_EQ(run.done, 1);
  EXPECT_EQ(run.tasks.Count(), 0);
  EXPECT_EQ(sim_->CountRequests(Endpoint::kCreate), 0u);
  EXPECT_EQ(logs_->Count(logging::Level::kDebug, "Found vargroup dpx_counters in source SDIAG"), 1);
  EXPECT_EQ(logs_->Count(logging::Level::kDebug, "Vargroup dpx_counters exists on the sdiag"), 1);
}

TEST_F(VargroupManagerTest, CreatesAMissingVargroup) {
  SimulatedRun run(Manager());
  EXPECT_EQ(run.done, 1);
  EXPECT_EQ(run.tasks.Count(), 0);
  EXPECT_TRUE(sim_->HasVargroup("dpx_counters"));
  auto requests = sim_->Requests();
  // The list request comes first and the create second; the size is asserted before requests[1] is
  // read.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "POST");
  // Compared as text, so the order of the members and the absence of spaces count too.
  EXPECT_EQ(requests[1].body, R"({"name":"dpx_counters","variables":["A","B"]})");
  EXPECT_EQ(requests[1].headers.find("content-type")->second, "application/json; charset=utf-8");
  EXPECT_EQ(requests[1].headers.find("accept")->second, sdiag::kMediaType);
  EXPECT_EQ(logs_->Count(logging::Level::kInfo,
                         "Vargroup doesn't exist on the sdiag, attemping create dpx_counters"),
            1);
  EXPECT_EQ(logs_->Count(logging::Level::kDebug, "Vargroup dpx_counters created on the sdiag"), 1);
}

// Calls the create conversation directly, without a list before it, and checks how status and body
// together decide the result. With 400 the text matters: "already exist" is a success, "MY_VAR
// does not exists" gives ErrVariableNotExists with the name taken into the warning, and other text
// gives ErrCreateRequest. The 404 row repeats the "already exist" text to show that it does not
// turn another status into a success.
TEST_F(VargroupManagerTest, CreateAnswers) {
  struct Case {
    std::string name;
    int status;
    const char* body;    // nullptr: the simulator's own
    errors::Error want;  // empty: success
    std::string warning;
  };
  const Case cases[] = {
      {"201", 201, "", {}, ""},
      {"204", 204, nullptr, {}, ""},
      {"400 already exists", 400, "error: vargroup already exist (dpx)", {}, ""},
      {"400 unknown variable", 400, "MY_VAR does not exists", ErrVariableNotExists,
       "A variable MY_VAR in the vargroup definition does not exist"},
      {"400 other", 400, "bad name", ErrCreateRequest,
       "server returned BadRequest with error: bad name"},
      {"500", 500, "oops", ErrCreateRequest, ""},
      {"404", 404, "vargroup already exist", ErrCreateRequest, ""},
  };
  auto m = Manager();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    Fault fault;
    fault.status = c.status;
    if (c.body != nullptr) fault.body = c.body;
    sim_->SetFault(Endpoint::kCreate, fault);
    auto err = m->SendCreateVargroupRequest("dpx_counters", {"A"});
    if (!c.want) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err, c.want) << err.Message();
    }
    // Rows without a warning must log none at all; the others must log theirs exactly once.
    int warnings = 0;
    for (const auto& e : logs_->Entries()) warnings += e.level == logging::Level::kWarning;
    if (c.warning.empty()) {
      EXPECT_EQ(warnings, 0);
    } else {
      EXPECT_EQ(logs_->Count(logging::Level::kWarning, c.warning), 1);
    }
  }
}

// Here the refusal is worded by the simulator, which knows just A, and not by a body written in
// the test. This ties the parsing of the variable name to the simulator's own answer.
TEST_F(VargroupManagerTest, UnknownVariableAsSDiagSaysIt) {
  sdiagsim::Options options;
  options.known_variables = {"A"};
  Start(options);
  auto err = Manager()->SendCreateVargroupRequest("dpx_counters", {"A", "MY_VAR"});
  EXPECT_EQ(err, ErrVariableNotExists);
  EXPECT_EQ(logs_->Count(logging::Level::kWarning,
                         "A variable MY_VAR in the vargroup definition does not exist"),
            1);
}

// An unreadable list does not end the pass: the manager goes on to create. The vargroup is there
// already, so SDiag refuses the create as a duplicate, which counts as success, and `done` runs
// after a single pass.
TEST_F(VargroupManagerTest, ListThatIsNotJSONThenAlreadyExists) {
  sim_->AddVargroup("dpx_counters", {"A"});
  sim_->SetFault(Endpoint::kList, {0, std::string("<html>error</html>"), {}});
  SimulatedRun run(Manager());
  EXPECT_EQ(run.done, 1);
  EXPECT_EQ(run.tasks.Count(), 0);
  EXPECT_EQ(sim_->CountRequests(Endpoint::kCreate), 1u);
  bool unmarshal = false;
  for (const auto& e : logs_->Entries()) {
    // rfind with position 0 tests for a prefix, since the parser's own text follows it.
    unmarshal |= e.level == logging::Level::kWarning &&
                 e.message.rfind("Could not unmarshal received message", 0) == 0;
  }
  EXPECT_TRUE(unmarshal);
  EXPECT_EQ(logs_->Count(logging::Level::kWarning, "Failed to retrieve vargroup list"), 1);
}

// Passes fall at 0, 20, 40 and 60 s. The first three fail on the create fault; the one at 60 s
// succeeds, still inside the 100 s window, so the structural error is not logged.
TEST_F(VargroupManagerTest, RetriesEveryTwentySecondsUntilCreated) {
  sim_->SetFault(Endpoint::kCreate, {500, std::string("busy"), {}});
  SimulatedRun run(Manager());
  run.loop.Advance(19s);
  EXPECT_EQ(sim_->CountRequests(Endpoint::kCreate), 1u);
  run.loop.Advance(1s);
  EXPECT_EQ(sim_->CountRequests(Endpoint::kCreate), 2u);
  run.loop.Advance(20s);
  EXPECT_EQ(sim_->CountRequests(Endpoint::kCreate), 3u);
  EXPECT_EQ(run.done, 0);
  sim_->ClearFaults();
  run.loop.Advance(20s);
  EXPECT_EQ(run.done, 1);
  EXPECT_EQ(run.tasks.Count(), 0);
  EXPECT_TRUE(sim_->HasVargroup("dpx_counters"));
  EXPECT_EQ(logs_->Count(logging::Level::kError,
                         "Structural error creating vargroup, increasing check interval"),
            0);
}

// The fast window lasts attempts × 20 s. With 0 attempts the first failed pass already starts the
// long wait; with 2, passes run at 0, 20 and 40 s, and the one at 40 s starts it.
TEST_F(VargroupManagerTest, AfterTheRetryWindowWaitsHalfAnHourAndSaysSoOnce) {
  struct Case {
    const char* name;
    int attempts;
    std::chrono::seconds first_long_wait_at;  // when the structural error is logged
  } cases[] = {{"no attempts: at once", 0, 0s}, {"two attempts: after 40 s", 2, 40s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_->Clear();
    sim_->SetFault(Endpoint::kCreate, {500, std::nullopt, {}});
    SimulatedRun run(Manager(c.attempts));
    run.loop.Advance(c.first_long_wait_at);
    // A baseline, because both cases share one simulator and its requests add up.
    const auto creates = sim_->CountRequests(Endpoint::kCreate);
    EXPECT_EQ(logs_->Count(logging::Level::kError,
                           "Structural error creating vargroup, increasing check interval"),
              1);
    run.loop.Advance(1799s);
    EXPECT_EQ(sim_->CountRequests(Endpoint::kCreate), creates) << "the long wait";
    run.loop.Advance(1s);
    EXPECT_EQ(sim_->CountRequests(Endpoint::kCreate), creates + 1);
    // Brings a second pass after a long wait; it fails too, but the error stays logged once.
    run.loop.Advance(1800s);
    EXPECT_EQ(logs_->Count(logging::Level::kError,
                           "Structural error creating vargroup, increasing check interval"),
              1);
    // A stop ends the wait at once.
    run.stop.Cancel();
    run.loop.RunUntilIdle();
    EXPECT_EQ(run.done, 1);
    EXPECT_EQ(run.tasks.Count(), 0);
    EXPECT_EQ(logs_->Count(logging::Level::kDebug, "management of vargroup exiting early"), 1);
  }
}

// With nothing listening, the list and the create both fail in the same pass, one warning each.
// `done` is held back until the stop, which then releases it without a vargroup.
TEST_F(VargroupManagerTest, UnreachableSDiagKeepsTheGateClosedUntilStop) {
  sim_->Stop();
  SimulatedRun run(Manager());
  EXPECT_EQ(logs_->Count(logging::Level::kWarning, "Failed to retrieve vargroup list"), 1);
  EXPECT_EQ(logs_->Count(logging::Level::kWarning, "Vargroup creation request unsuccessful"), 1);
  EXPECT_EQ(run.done, 0);
  run.stop.Cancel();
  run.loop.RunUntilIdle();
  EXPECT_EQ(run.done, 1);
  EXPECT_EQ(run.tasks.Count(), 0);
}

// A stop ends the request that SDiag holds back (for longer than the test
// waits, with no client time limit to end it first): the gate opens, the
// task ends, and nothing is warned about.
TEST_F(VargroupManagerTest, StopEndsAHeldRequest) {
  struct Case {
    const char* name;
    Endpoint held;
    // A stop during the list ends the pass before a create is sent; in the other case the list is
    // answered and one create is already out.
    std::size_t creates;  // create requests sent
  } cases[] = {{"list held", Endpoint::kList, 0}, {"create held", Endpoint::kCreate, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start(sdiagsim::Options{});
    // Held for 10 × 30 = 300 s, with a client limit of 600 s below, so within the 30 s waits
    // nothing but the stop can end the request.
    sim_->SetFault(c.held, {0, std::nullopt, 10 * kDeadline});
    client_ = std::make_shared<sdiag::Client>(client_->config(), 20 * kDeadline);
    logs_->Clear();
    auto m = Manager();
    async::EventLoop loop;
    std::promise<void> done;
    async::StopSignal stop;
    async::TaskCounter tasks;
    m->Start(loop, stop, tasks, [&] { done.set_value(); });
    // Cancelling before the request has arrived would test a stop between requests, not one during
    // a request.
    ASSERT_TRUE(sim_->WaitForRequests(c.held, 1, kDeadline));
    stop.Cancel();
    EXPECT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(tasks.WaitFor(kDeadline));
    // Stopped before `tasks`, `stop` and `done` go out of scope, as they are destroyed before the
    // loop.
    loop.Stop();
    EXPECT_EQ(sim_->CountRequests(Endpoint::kCreate), c.creates);
    EXPECT_EQ(logs_->Count(logging::Level::kDebug, "management of vargroup exiting early"), 1);
    for (const auto& e : logs_->Entries()) {
      // Levels grow as severity falls: the debug entry expected above has to pass this check.
      EXPECT_GT(e.level, logging::Level::kWarning) << e.message;
    }
  }
}

// Each refused call breaks one rule, so the message shows which check failed. No request is made.
// The accepted call also shows that the endpoint's trailing slash is dropped from the URL.
TEST(NewVargroupManager, ChecksTheVargroup) {
  auto client = std::make_shared<sdiag::Client>(sdiag::Config{});
  auto m = NewVargroupManager("http://h:1", "/sdiag/vargroups/", "", {"A"}, 5, client);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(),
            "need a vargroup configuration to work: vargroup name invalid, must be a non-empty "
            "string");
  m = NewVargroupManager("http://h:1", "/sdiag/vargroups/", "n", {}, 5, client);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(),
            "need a vargroup configuration to work: not enough vargroup variables specified, "
            "must be one or more");
  m = NewVargroupManager("http://h:1", "/sdiag/vargroups/", "n", {"A"}, 5, client);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->URL(), "http://h:1/sdiag/vargroups");
}

// An empty source object still counts as a source, hence size 2. A member that is present with the
// wrong type is an error, unlike a missing one.
TEST(ParseVargroupList, MissingMembersReadAsEmpty) {
  auto got = ParseVargroupList(R"({"src":[{"source":"S","vargroups":[{"name":"n"}]},{}],"x":1})");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].vargroups[0].name, "n");
  EXPECT_TRUE((*got)[0].vargroups[0].variables.empty());
  EXPECT_TRUE((*got)[1].vargroups.empty());
  EXPECT_TRUE(ParseVargroupList("{}")->empty());
  EXPECT_FALSE(ParseVargroupList(R"({"src":{}})").ok());
  EXPECT_FALSE(ParseVargroupList(R"({"src":[{"source":5}]})").ok());
  EXPECT_FALSE(ParseVargroupList("not json").ok());
  // The brackets balance, so depth is the sole reason to refuse: 40 arrays inside three outer
  // levels exceed 32. They sit under the unnamed member "x", so the limit holds for ignored
  // members too.
  auto deep =
      ParseVargroupList(R"({"src":[{"x":)" + std::string(40, '[') + std::string(40, ']') + "}]}");
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "JSON nested deeper than 32");
}

}  // namespace
}  // namespace dpx::vargroups
