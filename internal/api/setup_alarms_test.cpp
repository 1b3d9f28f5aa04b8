// The entry's priority-alarm steps (cmd/dpx_ztr/setup_alarms.cpp) on a served
// router: the upload route, the readiness condition and the handler task.
#include "cmd/dpx_ztr/setup_alarms.h"

#include <gtest/gtest.h>

#include "internal/alarms/fake_vt.h"
#include "internal/alarms/pam559.h"
#include "pkg/async/event_loop.h"
#include "pkg/async/server.h"
#include "pkg/logging/capture.h"

namespace dpx {
namespace {

using namespace std::chrono_literals;

// Follows one service life: served but not ready, ready once the handler runs, one upload passed
// on to the fake VT, then shutdown. The assertions depend on this order.
TEST(SetupAlarmsTest, ReadinessFollowsTheHandlerAndUploadsReachVT) {
  alarms::testing::FakeVT vt;
  config::ServiceConfig cfg = config::NewServiceConfig();
  cfg.features.amqp_client_disabled = true;
  auto router = kdhttp::NewRouter("dpx_ztr");
  ASSERT_TRUE(router.ok());
  async::EventLoop loop;
  async::StopSignal stop;
  async::TaskCounter tasks;
  auto setup = SetupAlarmAPI(stop, cfg, **router);
  ASSERT_TRUE(setup.ok()) << setup.error().Message();
  AlarmsSetup alarms_api = std::move(setup).value();
  // Served as the entry serves it: every request is logged on its way in.
  logging::ScopedCapture logs(logging::Level::kDebug);
  // Port 0 lets the system pick a free port, which the client then reads from the server.
  auto server = async::StartServerWithOptions(tasks, "127.0.0.1", 0, alarms_api.api, {});
  httplib::Client c("127.0.0.1", server->Port());
  c.set_read_timeout(30, 0);

  auto info = c.Get("/infoz");
  ASSERT_TRUE(info);
  EXPECT_EQ(
      info->body,
      R"({"service_name":"dpx_ztr","readiness_conditions":{"priority_alarms_handler":false}})");
  // The handler task has not been set up yet, so the condition is still false and readiness fails
  // while the server already answers.
  EXPECT_EQ(c.Get("/readyz")->status, 500);

  SetupAlarmHandler(loop, stop, tasks, cfg, "4711", nullptr, alarms_api.queue, vt.Client(), nullptr,
                    outbox::NewMemoryOutbox(1 << 20), alarms_api.condition,
                    alarms_api.internal_events,
                    alarms::NewInMemoryTracker(cfg.events.duplicate_ttl));
  // Readiness is polled because the condition may turn true only some time after the setup call
  // returns. The number of these polls varies, so their log lines are not counted below.
  ASSERT_TRUE(alarms::testing::WaitUntil([&] { return c.Get("/readyz")->status == 200; }));
  EXPECT_EQ(
      c.Get("/infoz")->body,
      R"({"service_name":"dpx_ztr","readiness_conditions":{"priority_alarms_handler":true}})");

  // Two events that differ in id and vehicle; only E1 of vehicle 2405 is expected to reach VT.
  alarms::pam559::Document d;
  d.events = {{.id = "E1", .veh = "2405", .gts = "2024-05-01T12:30:45.123"},
              {.id = "E2", .veh = "U3_X", .gts = "2024-05-01T12:30:45.123"}};
  httplib::MultipartFormDataItems items = {
      {"file", alarms::pam559::Gzip(alarms::pam559::XML(d)), "pam559_1.gz", "application/gzip"}};
  auto res = c.Put("/v1/ztrpriorityalarms", items);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Waits for the request to arrive, so that reading the first one below is valid.
  ASSERT_TRUE(vt.WaitFor(1));
  int put_lines = 0, info_lines = 0;
  for (const auto& e : logs->Entries()) {
    if (e.level != logging::Level::kDebug) continue;
    // The text ends at the colon because the client's port differs from run to run.
    put_lines += e.message.starts_with("Handling PUT /v1/ztrpriorityalarms from 127.0.0.1:");
    info_lines += e.message.starts_with("Handling GET /infoz from 127.0.0.1:");
  }
  EXPECT_EQ(put_lines, 1);
  // One request was made before the handler was set up and one after.
  EXPECT_EQ(info_lines, 2);
  EXPECT_NE(vt.Requests()[0].body.find(R"("eventCode":"E1_2405")"), std::string::npos);

  stop.Cancel();
  server->Shutdown();
  // Once the tasks have ended, the condition must be false again, and a late second request to VT
  // would show in the final count.
  ASSERT_TRUE(tasks.WaitFor(30s));
  EXPECT_FALSE(alarms_api.condition->GetConditionState());
  EXPECT_EQ(vt.Requests().size(), 1u);  // the internal vehicle's event was dropped
}

}  // namespace
}  // namespace dpx
