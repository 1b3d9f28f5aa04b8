// The retriever's paths that end before anything is sent, and the timing of
// its ticks on a simulated loop (no broker needed).
#include <gtest/gtest.h>
#include <proton/codec/map.hpp>
#include <proton/codec/vector.hpp>

#include <map>
#include <string>
#include <vector>

#include "internal/measurements/amqp_retriever.h"
#include "internal/measurements/retriever_fixture.h"
#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/logging/capture.h"

namespace dpx::measurements {
namespace {

using namespace std::chrono_literals;
using async::testing::SimulatedDispatcher;
using fixture::F;

// The `name` field expected on the retriever's log entries. It contains the identifier that
// `EveryTypeFile` puts in its header, so it only fits retrievers that `Make` builds with its
// default file.
const char kName[] = "amqp enumeration measurements retriever 'measurements_general_test.yml'";
// Logged by each tick's work when the store holds none of the retriever's
// frames: the tests count the ticks' work by it, without a connection.
const char kRan[] = "no frames received in the past period, going to sleep";

// Builds a retriever for train "4711" with a null connection, so it serves only for ticks that end
// before a send. The defaults match each other: the frame list names `kFrame`, which is also the
// one frame that `TestDecoder` can decode.
std::shared_ptr<Retriever> Make(
    std::chrono::nanoseconds interval, std::shared_ptr<const store::Store> s,
    std::shared_ptr<const fixture::ef::EnumerationV1> file = fixture::EveryTypeFile(),
    std::vector<std::string> frames = {fixture::kFrame}) {
  return NewRetriever(interval, "4711", std::move(file), std::move(frames), fixture::TestDecoder(),
                      std::move(s), nullptr);
}

// The train number given to `NewRetriever` becomes one segment of the topic. The number starts at
// 1, which the tests below use as the sign that nothing has been sent.
TEST(RetrieverTest, IsAddressedToTheTrainsMeasurementsTopicAndStartsAtOne) {
  auto r = Make(1s, store::New());
  EXPECT_EQ(r->Address(), "pubsub/quil/toshore/4711/dpx/measurements.v1");
  EXPECT_EQ(r->SequenceNumber(), 1);
}

// `Start` must refuse both cases without leaving anything behind: the task count is 0 straight
// after the call, and a simulated hour later no timer is enabled. A count left at 1 would keep a
// shutdown that waits for the tasks from finishing.
TEST(RetrieverTest, WithoutIntervalOrFileItDoesNotStart) {
  struct Case {
    std::string what;
    std::chrono::nanoseconds interval;
    bool with_file;
    std::string log;
  };
  const std::vector<Case> cases{
      {"no interval", 0s, true, "no set interval therefore not started"},
      {"no file", 1s, false, "retriever has no enumeration file therefore not started"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Created before the retriever, and anew for each case, so that the warning of `Start` is
    // caught and the expected count of 1 belongs to this case alone.
    logging::ScopedCapture capture;
    SimulatedDispatcher d;
    async::StopSignal stop;
    async::TaskCounter tasks;
    auto r = Make(c.interval, store::New(), c.with_file ? fixture::EveryTypeFile() : nullptr);
    r->Start(d, stop, tasks);
    EXPECT_EQ(tasks.Count(), 0);
    d.Advance(1h);
    EXPECT_EQ(d.EnabledTimers(), 0U);
    ASSERT_EQ(capture->Count(logging::Level::kWarning, c.log), 1);
    // The name is compared only in the case with a file, because `kName` contains that file's
    // identifier.
    for (const auto& e : capture->Entries()) {
      if (e.message == c.log && c.with_file) {
        EXPECT_EQ(e.fields.at("name"), kName);
      }
    }
  }
}

// Each case ends `RunOnce` one step later than the one before: store empty, none of the frames
// stored, frames stored but without values, values that fit no field. In all four the sequence
// number must stay 1, so that a tick without a message leaves no gap in the numbers a receiver
// sees.
TEST(RetrieverTest, TicksThatFindNothingToSendSendNothing) {
  // The frame is stored under the retriever's own name, so the tick gets past the check for its
  // frames and fails only at the decoding, where the default message holds no bytes.
  auto empty_payload = [](store::Store& s) {
    store::Measurement m;
    m.Message.Frame = fixture::kFrame;
    s.Add(fixture::kFrame, m);  // a payload too short for any variable
  };
  struct Case {
    std::string what;
    std::function<void(store::Store&)> fill;
    std::shared_ptr<const fixture::ef::EnumerationV1> file;
    Retriever::Tick want;
    // Used only together with a non-empty `log`; the empty-store case leaves `log` empty and its
    // level is not checked.
    logging::Level level;
    std::string log;
  };
  const std::vector<Case> cases{
      {"empty store", [](store::Store&) {}, fixture::EveryTypeFile(), Retriever::Tick::kStoreEmpty,
       logging::Level::kDebug, ""},
      {"none of its frames stored", [](store::Store& s) { fixture::StoreTestFrame(s, "OTHER"); },
       fixture::EveryTypeFile(), Retriever::Tick::kNoFrames, logging::Level::kDebug,
       "no frames received in the past period, going to sleep"},
      {"frames without values", empty_payload, fixture::EveryTypeFile(), Retriever::Tick::kNoValues,
       logging::Level::kWarning, "No variables were extracted from provided frames"},
      {"every field fails", [](store::Store& s) { fixture::StoreTestFrame(s); },
       fixture::File("measurements_general_test.yml", {F("U16", "uint"), F("B1", "float16")}),
       Retriever::Tick::kPayloadFailed, logging::Level::kError, "Preparing AMQP payload failed"},
  };
  // Store, capture and retriever are made anew for each case, so neither the frames nor the log
  // counts of one case reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    logging::ScopedCapture capture;
    auto s = store::New();
    c.fill(*s);
    auto r = Make(1s, s, c.file);
    EXPECT_EQ(r->RunOnce(async::Never()), c.want);
    EXPECT_EQ(r->SequenceNumber(), 1);
    if (!c.log.empty()) {
      EXPECT_EQ(capture->Count(c.level, c.log), 1);
    }
  }
}

// Calls `BuildPayload` directly with decoded values, so the empty store plays no part. Both
// variables have a value but are paired with a field type they don't fit, U16 with "uint" and I16
// with "ushort". With no field filled the result is an error: one common prefix, then one line per
// field in the order of the file.
TEST(RetrieverTest, AFileWithNoFillableFieldFailsWithAllItsErrors) {
  auto s = store::New();
  auto decoded = fixture::TestDecoder().Decode(fixture::kFrame, fixture::TestPayload());
  auto none = NewRetriever(1s, "4711", fixture::File("x", {F("U16", "uint"), F("I16", "ushort")}),
                           {fixture::kFrame}, fixture::TestDecoder(), s, nullptr);
  auto body = none->BuildPayload({decoded.values}, std::chrono::system_clock::now());
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error().Message(),
            "failed to convert all measurements to AMQP payload: error handling primitive type: "
            "error parsing type for 'U16': enumeration_files: parser \"uint16\" not found\n"
            "error handling primitive type: error parsing type for 'I16': enumeration_files: "
            "parser \"int16\" not found");
}

// Both frames define the same variables, so both give a value for U8: 200 from the first and 7
// from the second. The values are passed in the order A1, A2, and the one passed last must reach
// the message. Swapping the two arguments would make the expected value 200.
TEST(RetrieverTest, ALaterFrameWinsForAValueTwoFramesGive) {
  ethpd::model::Frames frames;
  frames.emplace("ETH_A1_TEST_M", fixture::TestFrame("ETH_A1_TEST_M"));
  frames.emplace("ETH_A2_TEST_M", fixture::TestFrame("ETH_A2_TEST_M"));
  auto decoder = ethpd::NewDecoderWithDefinitions(frames, {});
  auto a1 = fixture::TestPayload();
  auto a2 = a1;
  // U8 starts at bit 32 of the frame, which is byte 4. The rest of the payload stays equal to that
  // of the first frame.
  a2[4] = 7;  // U8
  // The list of frames is empty because the test decodes the frames itself and hands their values
  // to `BuildPayload`.
  auto r = NewRetriever(1s, "4711", fixture::File("x", {F("U8", "ubyte")}), {}, decoder,
                        store::New(), nullptr);
  auto body = r->BuildPayload(
      {decoder.Decode("ETH_A1_TEST_M", a1).values, decoder.Decode("ETH_A2_TEST_M", a2).values},
      std::chrono::system_clock::now());
  ASSERT_TRUE(body.ok());
  ASSERT_EQ(body->size(), 1u);
  // The body is a sequence with one map per message part, here one, which holds the file's
  // identifier under "enumeration" and the values under "measurements". `proton::get` throws on a
  // value of another type, so these lines check the types as well.
  auto table = proton::get<std::map<std::string, proton::value>>((*body)[0]);
  auto list = proton::get<std::vector<proton::value>>(table.at("measurements"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], proton::value(std::uint8_t{7}));
  EXPECT_EQ(table.at("enumeration"), proton::value(std::string("x")));
}

// A frame whose variables partly cannot be decoded (as the train's gateway
// status frame, with ENUM8, BOOLEAN8 and ANTIVALENT8): every tick logs the
// failure with the frame's name, and the message still carries what the
// frames give.
TEST(RetrieverTest, AFrameWithUndecodableVariablesIsLoggedAndTheRestIsSent) {
  const std::string gateway = "ETH_GW_TEST_M";
  ethpd::model::Frames frames;
  frames.emplace(fixture::kFrame, fixture::TestFrame());
  ethpd::model::Frame g;
  g.name = gateway;
  g.address = "239.1.1.2:1001";
  g.period = std::chrono::milliseconds(512);
  g.size = 64;
  // Offsets count bits. GW_E8 is byte 0, GW_B8 byte 1 and GW_U16 bytes 2 and 3, so the payload
  // below gives 0x12 and 0x34, read as 0x1234 with the high byte first.
  g.variables = {fixture::Var("GW_E8", 0, fixture::T::kEnum8),
                 fixture::Var("GW_B8", 8, fixture::T::kBoolean8),
                 fixture::Var("GW_U16", 16, fixture::T::kUnsigned16)};
  frames.emplace(gateway, g);
  auto decoder = ethpd::NewDecoderWithDefinitions(frames, {});

  auto s = store::New();
  fixture::StoreTestFrame(*s);
  store::Measurement m;
  m.Message.Frame = gateway;
  m.Message.Source = g.address;
  m.Message.Received = std::chrono::system_clock::now();
  m.Message.Message = store::Payload::Bytes{5, 1, 0x12, 0x34, 0, 0, 0, 0};
  m.ExpiresAt = m.Message.Received + g.period;
  s->Add(gateway, std::move(m));

  auto r =
      NewRetriever(1s, "4711",
                   fixture::File("measurements_general_test.yml",
                                 {F("U8", "ubyte"), F("GW_U16", "ushort"), F("GW_E8", "ubyte")}),
                   {fixture::kFrame, gateway}, decoder, s, nullptr);
  logging::ScopedCapture capture;
  kdamqp::Message out;
  // `Prepare` fills the message without sending it, so the content can be checked although the
  // connection is null.
  ASSERT_EQ(r->Prepare(out), Retriever::Tick::kReady);

  ASSERT_EQ(
      capture->Count(logging::Level::kError, "Could not parse frame variables. Continuing..."), 1);
  // Both failures of the frame arrive in one entry, joined by a line break. BOOLEAN8 comes first
  // although GW_E8 stands before GW_B8 in the frame, so the text does not follow the order of the
  // variables.
  for (const auto& e : capture->Entries()) {
    if (e.message != "Could not parse frame variables. Continuing...") continue;
    EXPECT_EQ(e.fields.at("frame"), gateway);
    EXPECT_EQ(e.fields.at("error"),
              "cannot decode variable type BOOLEAN8\ncannot decode variable type ENUM8");
  }
  auto list = proton::get<std::vector<proton::value>>(out.amqp().body());
  ASSERT_EQ(list.size(), 1u);
  auto table = proton::get<std::map<std::string, proton::value>>(list[0]);
  auto values = proton::get<std::vector<proton::value>>(table.at("measurements"));
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], proton::value(std::uint8_t{200}));
  EXPECT_EQ(values[1], proton::value(std::uint16_t{0x1234}));
  // The field of the undecodable GW_E8 stays in the list as a null. Without it the list would be
  // shorter, and a reader who matches values to the file's fields by position would be off from
  // there on.
  EXPECT_EQ(values[2], proton::value());
}

// The interval of one hour is never reached, since this test does not advance the clock. What it
// sees is thus the waiting loop alone: one counted task after the start, and after the stop no
// task, no timer and one "shutting down" entry.
TEST(RetrieverTest, StopEndsTheLoopAndLeavesTheCounter) {
  logging::ScopedCapture capture;
  SimulatedDispatcher d;
  async::StopSignal stop;
  async::TaskCounter tasks;
  auto r = Make(1h, store::New());
  r->Start(d, stop, tasks);
  d.RunUntilIdle();
  EXPECT_EQ(tasks.Count(), 1);
  stop.Cancel();
  d.RunUntilIdle();
  EXPECT_EQ(tasks.Count(), 0);
  EXPECT_EQ(d.EnabledTimers(), 0U);
  ASSERT_EQ(capture->Count(logging::Level::kDebug, "shutting down"), 1);
  for (const auto& e : capture->Entries()) {
    if (e.message == "shutting down") {
      EXPECT_EQ(e.fields.at("name"), kName);
    }
  }
}

// A store that holds a frame, but none of the retriever's: each tick's work
// logs kRan and touches no connection.
std::shared_ptr<store::Store> OtherFramesOnly() {
  // The store must not be empty: an empty one ends the tick as `kStoreEmpty`, for which the table
  // above expects no log, and the tests would have nothing to count.
  auto s = store::New();
  fixture::StoreTestFrame(*s, "OTHER");
  return s;
}

// Pins the time of the first tick to the nanosecond and shows that its work is handed to a worker.
// Holding the work splits the tick in two: at 10 s the work is queued but `kRan` is not logged,
// and only the release brings the entry.
TEST(RetrieverTest, TicksComeEachIntervalFromOneIntervalAfterTheStartAndWorkOnAWorker) {
  logging::ScopedCapture capture;
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);  // each tick's work waits here until released
  async::StopSignal stop;
  async::TaskCounter tasks;
  // The only outside pointer to the retriever ends with this statement, so the ticks below also
  // depend on the started retriever keeping itself alive.
  Make(10s, OtherFramesOnly())->Start(d, stop, tasks);
  EXPECT_EQ(tasks.Count(), 1);
  d.Advance(10s - 1ns);
  EXPECT_EQ(d.HeldBlockingWork(), 0U) << "nothing before one interval";
  d.Advance(1ns);
  EXPECT_EQ(d.HeldBlockingWork(), 1U) << "the first tick, one interval after the start";
  EXPECT_EQ(capture->Count(logging::Level::kDebug, kRan), 0) << "its work is not done on the loop";
  EXPECT_EQ(d.ReleaseBlockingWork(), 1U);
  d.RunUntilIdle();
  EXPECT_EQ(capture->Count(logging::Level::kDebug, kRan), 1);
  d.HoldBlockingWork(false);
  // The clock goes from 10 s to 40 s with nothing held, so the work of three more ticks runs and
  // the count goes from 1 to 4.
  d.Advance(30s);
  EXPECT_EQ(capture->Count(logging::Level::kDebug, kRan), 4) << "at 20, 30 and 40 s";
  stop.Cancel();
  d.RunUntilIdle();
  EXPECT_EQ(tasks.Count(), 0);
}

// The work of the tick at 10 s is held until 35 s. The ticks at 20 s and 30 s fall into that time
// and must vanish without being queued, so a slow send can't build up a backlog. Two runs are left
// in the end, those of 10 s and 40 s.
TEST(RetrieverTest, ATickWhileTheWorkOfTheLastIsHeldIsDroppedNotMadeUp) {
  logging::ScopedCapture capture;
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);
  async::StopSignal stop;
  async::TaskCounter tasks;
  Make(10s, OtherFramesOnly())->Start(d, stop, tasks);
  d.Advance(10s);
  ASSERT_EQ(d.HeldBlockingWork(), 1U);
  d.Advance(25s);  // the ticks at 20 and 30 s come while it is held
  EXPECT_EQ(d.HeldBlockingWork(), 1U) << "never two at once";
  d.ReleaseBlockingWork();
  d.RunUntilIdle();
  EXPECT_EQ(d.HeldBlockingWork(), 0U) << "no burst once it ends";
  // Brings the clock to 39 s, and the next step to 40 s. An interval counted anew from the release
  // at 35 s would give 45 s, so the two steps tell a fixed grid from a restarted one.
  d.Advance(4s);
  EXPECT_EQ(d.HeldBlockingWork(), 0U);
  d.Advance(1s);
  EXPECT_EQ(d.HeldBlockingWork(), 1U) << "the next tick at 40 s, on the grid of the start";
  d.ReleaseBlockingWork();
  d.RunUntilIdle();
  EXPECT_EQ(capture->Count(logging::Level::kDebug, kRan), 2);
  stop.Cancel();
  d.RunUntilIdle();
  EXPECT_EQ(tasks.Count(), 0);
}

// Stops the retriever while a tick's work is waiting for its worker. The task must stay counted,
// and "shutting down" unlogged, until that work has returned; otherwise whoever waits for the
// counter could tear down objects the work still uses.
TEST(RetrieverTest, StopWaitsForTheHeldWorkAndNothingRunsAfterIt) {
  logging::ScopedCapture capture;
  SimulatedDispatcher d;
  d.HoldBlockingWork(true);
  async::StopSignal stop;
  async::TaskCounter tasks;
  auto r = Make(10s, OtherFramesOnly());
  r->Start(d, stop, tasks);
  r.reset();  // the started retriever keeps itself
  d.Advance(10s);
  ASSERT_EQ(d.HeldBlockingWork(), 1U);
  stop.Cancel();
  // An hour has room for 360 more intervals of 10 s, yet the held work must remain the only one.
  d.Advance(1h);
  EXPECT_EQ(tasks.Count(), 1) << "the held work still counts";
  EXPECT_EQ(capture->Count(logging::Level::kDebug, "shutting down"), 0);
  EXPECT_EQ(d.HeldBlockingWork(), 1U) << "no tick after the stop";
  EXPECT_EQ(d.EnabledTimers(), 0U);
  d.ReleaseBlockingWork();
  d.RunUntilIdle();
  EXPECT_EQ(tasks.Count(), 0);
  EXPECT_EQ(capture->Count(logging::Level::kDebug, "shutting down"), 1);
  // The held work reached its worker only after the stop: it did nothing.
  EXPECT_EQ(capture->Count(logging::Level::kDebug, kRan), 0);
  // From here on work would run at once, so a tick that survived the stop would show up as a
  // `kRan` entry.
  d.HoldBlockingWork(false);
  d.Advance(1h);
  EXPECT_EQ(capture->Count(logging::Level::kDebug, kRan), 0);
}

}  // namespace
}  // namespace dpx::measurements
