/*
 * Checks which frames go into a VT document, how number and last send time move, and how the task
 * behaves under the periodic runner and with a client. Most tests call `Run` directly on a
 * `Fixture`, whose clock moves only when told to, so times can be compared exactly. The periodic
 * tests use a simulated loop instead. The last tests build the task with a client: a recording
 * one, a real HTTP client against a local sink, and none.
 */
#include "internal/measurements/vt_sender.h"

#include <gtest/gtest.h>

#include <map>

#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/async/testing/simulated_time_source.h"
#include "pkg/logging/capture.h"
#include "tools/vtsink/sink.h"

namespace dpx::measurements {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;
namespace vt = vantor::messages;

// Keeps the latest message per frame name: a second `Put` for "A" replaces the first, which is how
// the tests let a frame arrive again. The sorted map makes the order of the messages the order of
// the names.
class FakeStorage final : public multicast::Storage {
 public:
  void Add(const std::string& frame, store::Measurement m) override {
    entries[frame] = std::move(m.Message);
  }
  std::vector<store::Message> GetAllMessages() const override {
    std::vector<store::Message> out;
    for (const auto& [name, m] : entries) out.push_back(m);
    return out;
  }
  bool IsEmpty() const override { return entries.empty(); }

  // Takes the receive time as an argument, so a test can place a frame just before, at or after
  // the last send.
  void Put(std::string frame, std::string source, TimePoint received,
           std::vector<std::uint8_t> payload) {
    entries[frame] = store::Message{frame, std::move(source), received, std::move(payload)};
  }

  std::map<std::string, store::Message> entries;
};

// `version` is public so that a test can change it after the task has taken its pointer.
class FakeVersion final : public baseline::VersionSource {
 public:
  baseline::Version GetVersion() const override { return version; }
  baseline::Version version{5, 1};
};

// Lies far from the zero time point, so a last send time that was never set can't be mistaken for
// one taken from the clock.
const TimePoint kStart = TimePoint{} + std::chrono::hours(24 * 365 * 55);

// The members are initialised in the order they are declared, and `task` uses `storage`, `version`
// and `time`, so it must stay last. Its delivery function captures `this`; a copied or moved
// fixture would still record into the old one.
struct Fixture {
  std::shared_ptr<FakeStorage> storage = std::make_shared<FakeStorage>();
  std::shared_ptr<FakeVersion> version = std::make_shared<FakeVersion>();
  std::vector<std::shared_ptr<const vt::MeasurementsMessage>> sent;
  async::testing::SimulatedTimeSource time{kStart};
  std::shared_ptr<VTMeasurementsSenderTask> task = std::make_shared<VTMeasurementsSenderTask>(
      storage, version, [this](auto doc) { sent.push_back(std::move(doc)); }, "4711", "ETHPD",
      time);

  // Finds the measurements of the newest document by their source, which the task uses as the set
  // type. The pointers lead into the document held by `sent`. At least one document must have been
  // sent, and two frames with the same source would leave one entry.
  std::map<std::string, const vt::Measurement*> Last() const {
    std::map<std::string, const vt::Measurement*> out;
    for (const auto& m : sent.back()->measurements) out[m.measurementSetType] = &m;
    return out;
  }
};

// An error converts to true, so `EXPECT_FALSE` on `Run` means success. An empty store is a quiet
// cycle that touches neither the number nor the last send time.
TEST(VTMeasurementsSender, EmptyStoreSendsNothing) {
  Fixture f;
  EXPECT_FALSE(f.task->Run(async::Never()));
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.task->SequenceNumber(), 1U);
  EXPECT_EQ(f.task->LastSent(), TimePoint{});
}

// The last send time starts at zero, so even a frame received one second after the zero time point
// is taken along with the recent one. The clock stands still during the cycle, hence creation time
// and last send are both `kStart`.
TEST(VTMeasurementsSender, FirstCycleSendsEveryStoredFrame) {
  Fixture f;
  f.storage->Put("ETH_A1_X", "239.34.0.1:12001", TimePoint{} + 1s, {0x01, 0x02, 0x03});
  f.storage->Put("ETH_A2_Y", "239.34.0.2:12002", kStart - 1h, {0xff});
  ASSERT_FALSE(f.task->Run(async::Never()));
  ASSERT_EQ(f.sent.size(), 1U);
  const auto& doc = *f.sent[0];
  EXPECT_EQ(doc.header.messageType, vt::kTypeMeasurements);
  EXPECT_EQ(doc.header.rollingStockNumber, "4711");
  EXPECT_EQ(doc.header.sequenceNumber, 1U);
  EXPECT_EQ(doc.header.messageCreation.Time(), kStart);
  auto last = f.Last();
  ASSERT_EQ(last.size(), 2U);
  const auto* x = last["239.34.0.1:12001"];
  EXPECT_EQ(x->device.name, "ETHPD");
  EXPECT_EQ(x->device.softwareConfiguration, "5.1");
  EXPECT_EQ(std::vector<std::uint8_t>(x->data.view.begin(), x->data.view.end()),
            (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(x->measurementDatetime.Time(), TimePoint{} + 1s);
  EXPECT_EQ(f.task->SequenceNumber(), 2U);
  EXPECT_EQ(f.task->LastSent(), kStart);
}

// The first cycle sends A and B and sets the last send to `kStart`. In the second, A at exactly
// `kStart` and C at 2 s are not older and go in, while B at -1 s is skipped, which leaves two
// measurements.
TEST(VTMeasurementsSender, SendsOnlyFramesNotOlderThanTheLastSend) {
  Fixture f;
  f.storage->Put("A", "a:1", kStart - 1s, {1});
  f.storage->Put("B", "b:1", kStart - 1s, {2});
  ASSERT_FALSE(f.task->Run(async::Never()));     // lastSent = kStart
  f.time.Advance(3s);                            // kStart + 3s
  f.storage->Put("A", "a:1", kStart, {3});       // exactly at lastSent: new
  f.storage->Put("C", "c:1", kStart + 2s, {4});  // newer
  // B keeps its old copy: not sent again.
  ASSERT_FALSE(f.task->Run(async::Never()));
  ASSERT_EQ(f.sent.size(), 2U);
  auto last = f.Last();
  EXPECT_EQ(last.size(), 2U);
  EXPECT_TRUE(last.count("a:1"));
  EXPECT_TRUE(last.count("c:1"));
  EXPECT_FALSE(last.count("b:1"));
  EXPECT_EQ(f.sent[1]->header.sequenceNumber, 2U);
  EXPECT_EQ(f.task->LastSent(), kStart + 3s);
}

// The store holds a frame, so the check for an empty store passes and the builder is the one to
// complain about the missing measurement. The number stays 2 and the last send stays `kStart`,
// although the clock is 3 s further.
TEST(VTMeasurementsSender, NothingNewFailsAndChangesNothing) {
  Fixture f;
  f.storage->Put("A", "a:1", kStart - 1s, {1});
  ASSERT_FALSE(f.task->Run(async::Never()));
  f.time.Advance(3s);  // kStart + 3s
  auto err = f.task->Run(async::Never());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to prepare measurements message for VT: missing at least one "
            "\"DeviceMeasurement\"");
  EXPECT_EQ(f.sent.size(), 1U);
  EXPECT_EQ(f.task->SequenceNumber(), 2U);
  EXPECT_EQ(f.task->LastSent(), kStart);
}

// Each frame is stamped with the current time and the clock moves 3 s after each cycle, so the
// frame is always newer than the last send. The four documents must carry 1 to 4 without a gap.
TEST(VTMeasurementsSender, ConsecutiveCyclesCountUpWhateverVtDid) {
  Fixture f;
  for (int i = 0; i < 4; ++i) {
    f.storage->Put("A", "a:1", f.time.SystemTime(), {static_cast<std::uint8_t>(i)});
    ASSERT_FALSE(f.task->Run(async::Never()));
    f.time.Advance(3s);
  }
  ASSERT_EQ(f.sent.size(), 4U);
  for (std::size_t i = 0; i < f.sent.size(); ++i) {
    EXPECT_EQ(f.sent[i]->header.sequenceNumber, i + 1);
  }
}

// The source becomes the measurement's set type, which the builder requires. The error comes
// before the delivery, so nothing is sent and the next document will still be number 1.
TEST(VTMeasurementsSender, EmptySourceIsTheMissingSetType) {
  Fixture f;
  f.storage->Put("A", "", kStart, {1});
  auto err = f.task->Run(async::Never());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to prepare measurements message for VT: missing required field \"SetType\"");
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(f.task->SequenceNumber(), 1U);
}

// A default version is no reason to hold back the measurements; it goes out as "0.0".
TEST(VTMeasurementsSender, UnknownVersionIsSentAsZero) {
  Fixture f;
  f.version->version = {};
  f.storage->Put("A", "a:1", kStart, {1});
  ASSERT_FALSE(f.task->Run(async::Never()));
  EXPECT_EQ(f.Last()["a:1"]->device.softwareConfiguration, "0.0");
}

// A frame is waiting and 20 intervals of 1 ms pass, so an enabled task would have sent something.
// Started while disabled, it logs once and leaves the counter at 0.
TEST(VTMeasurementsSender, DisabledPeriodicTaskNeverRuns) {
  Fixture f;
  f.storage->Put("A", "a:1", kStart, {1});
  auto periodic = NewVTMeasurementsSender(f.task, 1ms, /*vtClientDisabled=*/true);
  ASSERT_TRUE(periodic.ok());
  EXPECT_EQ((*periodic)->Name(), "vt-measurements-sender");
  logging::ScopedCapture cap;
  async::testing::SimulatedDispatcher loop;
  async::StopSignal stop;
  async::TaskCounter counter;
  (*periodic)->Start(loop, stop, counter);
  loop.Advance(20ms);
  EXPECT_EQ(counter.Count(), 0) << "a disabled task ends at once";
  stop.Cancel();
  loop.RunUntilIdle();
  EXPECT_TRUE(f.sent.empty());
  EXPECT_EQ(cap->Count("Attempted to start disabled periodic task vt-measurements-sender"), 1);
}

// Task and loop share one simulated clock, so the receive times, the last send and the ticks fit
// together. In 55 ms the ticks at 10, 20, 30, 40 and 50 ms give five documents.
TEST(VTMeasurementsSender, PeriodicTaskRunsEachInterval) {
  Fixture f;
  async::testing::SimulatedDispatcher loop;
  // A frame that keeps arriving: one comes in while each document is with
  // VT, so that every cycle has something new.
  auto periodic =
      NewVTMeasurementsSender(std::make_shared<VTMeasurementsSenderTask>(
                                  f.storage, f.version,
                                  [&](auto doc) {
                                    f.sent.push_back(std::move(doc));
                                    // Simulated time doesn't move during the delivery, so this
                                    // frame gets the same time as the last send read right after
                                    // it. It counts as new in the next cycle because equal times
                                    // do.
                                    f.storage->Put("A", "a:1", loop.Time().SystemTime(), {1});
                                  },
                                  "4711", "ETHPD", loop.TimeSource()),
                              10ms, false);
  ASSERT_TRUE(periodic.ok());
  // The first frame has to be there before the start: the later ones are only put in during a
  // delivery, so with an empty store no document would ever be sent.
  f.storage->Put("A", "a:1", loop.Time().SystemTime(), {1});
  async::StopSignal stop;
  async::TaskCounter counter;
  (*periodic)->Start(loop, stop, counter);
  loop.Advance(55ms);
  stop.Cancel();
  loop.RunUntilIdle();
  EXPECT_EQ(counter.Count(), 0);
  EXPECT_EQ(f.sent.size(), 5U) << "one document each 10 ms";
  for (std::size_t i = 0; i < f.sent.size(); ++i) {
    EXPECT_EQ(f.sent[i]->header.sequenceNumber, i + 1);
  }
}

// Both ways to hand over a document are recorded in one list, so the check for a single envelope
// would also notice a second hand-over by the other way.
class RecordingClient final : public vantor::client::VTClient {
 public:
  void DoRequest(const vantor::client::Envelope& envelope) override {
    envelopes.push_back(envelope);
  }
  vantor::client::Result Deliver(const vantor::client::Envelope& envelope) override {
    envelopes.push_back(envelope);
    return {vantor::client::Answer::kTaken, 204, {}};
  }
  std::vector<vantor::client::Envelope> envelopes;
};

TEST(VTMeasurementsSender, HandsTheDocumentToTheClientAsAPut) {
  auto storage = std::make_shared<FakeStorage>();
  auto client = std::make_shared<RecordingClient>();
  auto task = NewVTMeasurementsSenderTask(storage, std::make_shared<FakeVersion>(), client, "4711",
                                          "ETHPD");
  // This task runs on the default real clock, so the frame is stamped with the real time too.
  storage->Put("A", "a:1", std::chrono::system_clock::now(), {1, 2, 3});
  ASSERT_FALSE(task->Run(async::Never()));
  ASSERT_EQ(client->envelopes.size(), 1U);
  const auto& envelope = client->envelopes[0];
  EXPECT_EQ(envelope.Path, "/v2/trainsystemsmonitoringdatameasurements");
  EXPECT_EQ(envelope.Method, "PUT");
  EXPECT_FALSE(envelope.Retry);
  ASSERT_TRUE(envelope.Message);
  EXPECT_EQ(envelope.Message->Type(), vt::kTypeMeasurements);
}

// Sends through the real HTTP client, so it also covers the JSON on the wire. The sink reports the
// port it listens on, which the client configuration takes over.
TEST(VTMeasurementsSender, ReachesARealVtThroughTheHttpClient) {
  vtsink::Sink sink({});
  auto port = sink.Start();
  ASSERT_TRUE(port.ok());
  vantor::client::Config config;
  config.host = "127.0.0.1";
  config.port = *port;
  auto client = vantor::client::NewVTClient(config, 5);
  ASSERT_TRUE(client.ok()) << client.error().Message();
  auto storage = std::make_shared<FakeStorage>();
  auto task = NewVTMeasurementsSenderTask(storage, std::make_shared<FakeVersion>(), *client, "4711",
                                          "ETHPD");
  storage->Put("ETH_A1_X", "239.34.0.1:12001", std::chrono::system_clock::now(), {1, 2, 3});
  ASSERT_FALSE(task->Run(async::Never()));
  // Waits up to two seconds for the one document before the list of documents is read.
  ASSERT_TRUE(sink.WaitFor(1, 2s));
  const auto docs = sink.Documents();
  EXPECT_EQ(docs[0].path, "/v2/trainsystemsmonitoringdatameasurements");
  // "AQID" is the base64 form of the bytes 1, 2, 3. The search text spans two neighbouring keys,
  // so it also fixes their order in the JSON.
  EXPECT_NE(docs[0].body.find(R"("data":"AQID","measurementSetType":"239.34.0.1:12001")"),
            std::string::npos)
      << docs[0].body;
  EXPECT_NE(docs[0].body.find(R"("softwareConfiguration":"5.1")"), std::string::npos);
}

// With a null client the delivery returns at once and `Run` goes on as after a send: no error, and
// the number moves to 2.
TEST(VTMeasurementsSender, WithoutClientDocumentsAreDropped) {
  auto storage = std::make_shared<FakeStorage>();
  auto task = NewVTMeasurementsSenderTask(storage, std::make_shared<FakeVersion>(), nullptr, "4711",
                                          "ETHPD");
  storage->Put("A", "a:1", std::chrono::system_clock::now(), {1});
  EXPECT_FALSE(task->Run(async::Never()));
  EXPECT_EQ(task->SequenceNumber(), 2U);
}

}  // namespace
}  // namespace dpx::measurements
