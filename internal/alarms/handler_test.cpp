// The alarm handler putting events into the outbox, drained to a fake VT over
// real HTTP, with the shore down or disabled.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/alarms/fake_vt.h"
#include "internal/alarms/handler.h"
#include "internal/alarms/pam559.h"
#include "internal/outbox/memory_outbox.h"
#include "pkg/async/event_loop.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"

namespace dpx::alarms {
namespace {

using namespace std::chrono_literals;
using testing::FakeVT;

struct FixedVersion : baseline::VersionSource {
  baseline::Version GetVersion() const override { return {4, 93}; }
};

DiagnosticDataTransmission Decoded(const pam559::Document& d) {
  auto r = XMLDecode(pam559::XML(d));
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : DiagnosticDataTransmission{};
}

struct Running {
  async::EventLoop loop;
  std::shared_ptr<AlarmQueue> queue = std::make_shared<AlarmQueue>(10);
  std::shared_ptr<kdhttp::ReadinessCondition> ready =
      std::make_shared<kdhttp::ReadinessCondition>("priority_alarms_handler");
  std::shared_ptr<outbox::Outbox> box = outbox::NewMemoryOutbox(1 << 20);
  std::shared_ptr<EventMessageHandler> handler;
  async::StopSignal stop;
  async::TaskCounter tasks;

  Running(std::shared_ptr<vantor::client::VTClient> vt, HandlerSettings s) {
    handler = NewEventMessageHandler(
        std::make_shared<FixedVersion>(), queue, std::string(vantor::messages::kEventsPath), "1234",
        box, ready, std::move(s), std::make_shared<const RE2>("^U\\d+_"), NewInMemoryTracker(2min));
    handler->Start(loop, stop, tasks);
    StartEventDrainers(loop, stop, tasks, box, std::move(vt), nullptr, "1234");
  }
  ~Running() {
    stop.Cancel();
    tasks.Wait();
  }
};

pam559::Document ThreeEvents() {
  pam559::Document d;
  d.events = {{.id = "E1", .veh = "2405", .st = "1", .gts = "2024-05-01T12:30:45.100"},
              {.id = "E2", .veh = "U12_A", .st = "1", .gts = "2024-05-01T12:30:45.200"},
              {.id = "E3", .veh = "U_12", .st = "0", .gts = "2024-05-01T12:30:45.300"},
              {.id = "E4", .veh = "XU12_", .st = "1", .gts = "2024-05-01T12:30:45.400"}};
  return d;
}

std::vector<std::string> ChainLines() {
  std::vector<std::string> lines;
  (void)chainmonitoring::DefaultStore().ForEachMetric(
      [&](const std::string&, chainmonitoring::StoredMetric& m) {
        for (auto& l : m.MarshalLines()) lines.push_back(l);
        return errors::Error();
      });
  return lines;
}

TEST(HandlerTest, VTOnlyWhenTheShoreIsDisabled) {
  chainmonitoring::DefaultStore().Reset();
  FakeVT vt;
  logging::ScopedCapture logs;
  Running r(vt.Client(), {true, false, {}});
  ASSERT_TRUE(r.queue->Send({Decoded(ThreeEvents())}) == async::QueueStatus::kOk);
  ASSERT_TRUE(vt.WaitFor(3));
  // A re-upload is ignored by the tracker; a new event after it gets the
  // next number, so nothing in between was sent.
  pam559::Document next;
  next.events = {{.id = "E5", .veh = "2405", .st = "1", .gts = "2024-05-01T12:31:00.000"}};
  ASSERT_TRUE(r.queue->Send({Decoded(ThreeEvents())}) == async::QueueStatus::kOk);
  ASSERT_TRUE(r.queue->Send({Decoded(next)}) == async::QueueStatus::kOk);
  ASSERT_TRUE(vt.WaitFor(4));
  ASSERT_TRUE(testing::WaitUntil([&] { return r.handler->SequenceNumber() >= 5; }));
  EXPECT_TRUE(r.ready->GetConditionState());

  auto reqs = vt.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  const std::vector<std::string> codes = {"E1_2405", "E3_U_12", "E4_XU12_", "E5_2405"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, "PUT");
    EXPECT_EQ(reqs[i].path, "/v2/trainsystemsmonitoringdataconditionmonitoringevents");
    EXPECT_EQ(reqs[i].content_type, "application/json");
    auto j = nlohmann::json::parse(reqs[i].body);
    EXPECT_EQ(j["header"]["sequenceNumber"], i + 1);
    EXPECT_EQ(j["header"]["rollingStockNumber"], "1234");
    const auto& ev = j["trainSystemsMonitoringDataConditionMonitoringEvents"];
    EXPECT_EQ(ev["eventCode"], codes[i]);
    EXPECT_EQ(ev["device"]["softwareConfiguration"], "4.93");
  }
  EXPECT_EQ(nlohmann::json::parse(
                reqs[1].body)["trainSystemsMonitoringDataConditionMonitoringEvents"]["datetimeEnd"],
            "2024-05-01T12:30:45.300Z");
  EXPECT_EQ(logs->Count(logging::Level::kDebug, "ignoring 'U*' veh alarm event: U12_A"), 2);
  EXPECT_EQ(r.handler->SequenceNumber(), 5);
  // Nothing for the shore; VT took everything.
  EXPECT_EQ(r.box->Stats(outbox::StreamId::kShoreEvents).messages, 0u);
  EXPECT_TRUE(
      testing::WaitUntil([&] { return r.box->Stats(outbox::StreamId::kVTEvents).messages == 0; }));
  EXPECT_EQ(r.box->Stats(outbox::StreamId::kVTEvents).sent, 4u);
  // Every processed event counted once under its level; nothing counted for
  // the shore.
  auto lines = ChainLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "multi,rate FromRS_A,alarms 4");
  for (const auto& l : lines) EXPECT_EQ(l.find("ToQUIL_AMQP"), std::string::npos) << l;
  chainmonitoring::DefaultStore().Reset();
}

TEST(HandlerTest, NothingTakenConsumesNoNumberAndReadinessFollowsTheTask) {
  Running r(nullptr, {false, false, {}});
  EXPECT_TRUE(testing::WaitUntil([&] { return r.ready->GetConditionState(); }));
  ASSERT_TRUE(r.queue->Send({Decoded(ThreeEvents())}) == async::QueueStatus::kOk);
  // The queue drains once the handler has taken the document.
  EXPECT_TRUE(testing::WaitUntil([&] { return r.queue->Size() == 0; }));
  r.stop.Cancel();
  r.tasks.Wait();
  EXPECT_FALSE(r.ready->GetConditionState());
  EXPECT_EQ(r.handler->SequenceNumber(), 1);
}

TEST(HandlerTest, DocumentsWaitingAtShutdownAreDropped) {
  async::EventLoop loop;
  FakeVT vt;
  auto queue = std::make_shared<AlarmQueue>(10);
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(queue->Send({Decoded(ThreeEvents())}), async::QueueStatus::kOk);
  auto ready = std::make_shared<kdhttp::ReadinessCondition>("priority_alarms_handler");
  std::shared_ptr<outbox::Outbox> box = outbox::NewMemoryOutbox(1 << 20);
  auto handler = NewEventMessageHandler(
      std::make_shared<FixedVersion>(), queue, std::string(vantor::messages::kEventsPath), "1234",
      box, ready, {true, false, {}}, std::make_shared<const RE2>("^U\\d+_"),
      NewInMemoryTracker(2min));
  async::StopSignal stop;
  async::TaskCounter tasks;
  stop.Cancel();
  handler->Start(loop, stop, tasks);  // stops at once
  EXPECT_EQ(tasks.Count(), 0);
  EXPECT_EQ(queue->Size(), 0u);
  EXPECT_EQ(queue->TrySend({Decoded(ThreeEvents())}), async::QueueStatus::kClosed);
  EXPECT_EQ(box->Stats(outbox::StreamId::kVTEvents).messages, 0u);
  EXPECT_TRUE(vt.Requests().empty());
  EXPECT_FALSE(ready->GetConditionState());
  EXPECT_EQ(handler->SequenceNumber(), 1);
}

// One upload of many events, each with a header time stamp the shore cannot
// read, while the shore is down (a real connection to a port where no broker
// listens): every event is kept for the shore, with a line per kind, not per
// event.
TEST(HandlerTest, AnUploadWithTheShoreDownIsKeptWithALinePerKind) {
  chainmonitoring::DefaultStore().Reset();
  kdamqp::ConnectionSettings down;
  down.url = "amqp://127.0.0.1:" + std::to_string(kdamqp::testing::FreePort());
  kdamqp::testing::Harness shore(down);
  ASSERT_NE(shore.conn, nullptr);
  constexpr int kEvents = 10'000;
  pam559::Document doc;
  doc.cTs = "yesterday";  // unreadable: each event's message falls back to the time of sending
  for (int i = 0; i < kEvents; ++i) {
    doc.events.push_back({.id = "E" + std::to_string(i),
                          .veh = "2405",
                          .st = "1",
                          .gts = "2024-05-01T12:30:45.100"});
  }
  auto queue = std::make_shared<AlarmQueue>(10);
  ASSERT_EQ(queue->Send({Decoded(doc)}), async::QueueStatus::kOk);
  logging::ScopedCapture logs(logging::Level::kWarning);
  logging::ScopedLineStats lines(logging::Level::kWarning);
  std::shared_ptr<outbox::Outbox> box = outbox::NewMemoryOutbox(64 << 20);
  auto handler = NewEventMessageHandler(
      std::make_shared<FixedVersion>(), queue, std::string(vantor::messages::kEventsPath), "1234",
      box, nullptr, {false, true, {}}, std::make_shared<const RE2>("^U\\d+_"),
      NewInMemoryTracker(2min));
  async::EventLoop loop;
  async::StopSignal stop;
  async::TaskCounter tasks;
  handler->Start(loop, stop, tasks);
  StartEventDrainers(loop, stop, tasks, box, nullptr, shore.conn, "1234");
  EXPECT_TRUE(testing::WaitUntil([&] {
    return box->Stats(outbox::StreamId::kShoreEvents).messages == std::uint64_t{kEvents};
  }));
  EXPECT_EQ(handler->SequenceNumber(), kEvents + 1);
  stop.Cancel();
  tasks.Wait();
  EXPECT_EQ(logs->Count(logging::Level::kWarning,
                        "Failed to parse cTs timestamp 'yesterdayZ' in the header"),
            1);
  EXPECT_EQ(lines.Lines(), 1u);
  // Nothing was sent, so nothing is counted as sent or failed; the events
  // stay for when the shore is back.
  EXPECT_EQ(box->Stats(outbox::StreamId::kShoreEvents).messages, std::uint64_t{kEvents});
  for (const auto& l : ChainLines()) EXPECT_EQ(l.find("events_sent"), std::string::npos) << l;
  chainmonitoring::DefaultStore().Reset();
}

// A VT that takes connections and never answers: every request runs into the
// client's time limit.
class SilentVT {
 public:
  SilentVT() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::listen(fd_, 128) == 0 &&
          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
  }
  ~SilentVT() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::shared_ptr<vantor::client::VTClient> Client() const {
    vantor::client::Config c;
    c.host = "127.0.0.1";
    c.port = port_;
    c.timeout = std::chrono::seconds(1);
    auto client = vantor::client::NewVTClient(c, 5);
    return client.ok() ? std::shared_ptr<vantor::client::VTClient>(*client) : nullptr;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
};

// A silent VT holds up only its drainer, never the handler: every event of a
// long document enters the outbox at once, and the stop ends the drainer
// while it waits for VT, with everything still stored for the next start.
TEST(HandlerTest, ASilentVTHoldsNothingUpAndTheStopKeepsWhatItHolds) {
  chainmonitoring::DefaultStore().Reset();
  SilentVT vt;
  ASSERT_TRUE(vt.ok());
  auto queue = std::make_shared<AlarmQueue>(10);
  pam559::Document doc;
  for (int i = 0; i < 60; ++i) {
    doc.events.push_back({.id = "E" + std::to_string(i),
                          .veh = "2405",
                          .st = "1",
                          .gts = "2024-05-01T12:30:45.100"});
  }
  ASSERT_EQ(queue->Send({Decoded(doc)}), async::QueueStatus::kOk);
  auto tracker = NewInMemoryTracker(2min);
  std::shared_ptr<outbox::Outbox> box = outbox::NewMemoryOutbox(1 << 20);
  auto handler = NewEventMessageHandler(
      std::make_shared<FixedVersion>(), queue, std::string(vantor::messages::kEventsPath), "1234",
      box, nullptr, {true, false, {}}, std::make_shared<const RE2>("^U\\d+_"), tracker);
  async::EventLoop loop;
  async::StopSignal stop;
  async::TaskCounter tasks;
  handler->Start(loop, stop, tasks);
  StartEventDrainers(loop, stop, tasks, box, vt.Client(), nullptr, "1234");
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return box->Stats(outbox::StreamId::kVTEvents).messages == 60u; }, 10s));
  EXPECT_EQ(tracker->Size(), 60u);
  stop.Cancel();
  EXPECT_TRUE(tasks.WaitFor(10s));
  tasks.Wait();
  EXPECT_EQ(box->Stats(outbox::StreamId::kVTEvents).messages, 60u);
  EXPECT_EQ(box->Stats(outbox::StreamId::kVTEvents).sent, 0u);
  chainmonitoring::DefaultStore().Reset();
}

}  // namespace
}  // namespace dpx::alarms
