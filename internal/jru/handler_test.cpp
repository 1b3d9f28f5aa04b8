/*
 * Runs the JRU forwarding code without a broker: the helpers for selector, address and message are
 * compared with exact values, and the path from queue to outbox runs against an outbox in memory.
 * A telegram enters through the UDP callback or straight through the queue, the sender wipes and
 * numbers it, and the outcome is read from outbox statistics, monitoring rates and captured log
 * lines. The rates live in one store shared by the process, so the tests that count them reset it
 * first. The burst test holds the sender's jobs back and releases them by hand, while the flood
 * test uses a real event loop.
 */
#include "internal/jru/handler.h"
#include "internal/outbox/memory_outbox.h"

#include <gtest/gtest.h>
#include <proton/binary.hpp>
#include <proton/timestamp.hpp>

#include <thread>

#include "pkg/async/event_loop.h"
#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/kdamqp/test_util.h"
#include "pkg/logging/capture.h"

namespace dpx::jru {
namespace {

// A quote inside the name is doubled, so it cannot end the literal early and turn the rest of the
// name into selector syntax. A name of two quotes therefore gives six: each of the two doubled,
// plus the outer pair. An empty name still gives a complete, empty literal.
TEST(FrameNameSelector, QuotesTheName) {
  struct Case {
    std::string name, selector;
  };
  for (const Case& c : std::vector<Case>{
           {"A", "frameName = 'A'"},
           {"JRU_CAB1", "frameName = 'JRU_CAB1'"},
           {"O'Brien", "frameName = 'O''Brien'"},
           {"X' OR '1'='1", "frameName = 'X'' OR ''1''=''1'"},
           {"''", "frameName = ''''''"},
           {"", "frameName = ''"},
       }) {
    EXPECT_EQ(FrameNameSelector(c.name), c.selector) << c.name;
  }
}

TEST(JRUAddress, CarriesTheRollingStockNumber) {
  EXPECT_EQ(JRUAddress("4711"), "pubsub/quil/toshore/4711/jru-data.v1");
}

TEST(NewJRUMessage, CarriesSequenceVersionAndTheTelegramOnly) {
  // The time is passed in, so the creation time can be compared to the millisecond.
  const auto now = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  const Telegram telegram{1, 2, 3, 0xFF};
  auto m = NewJRUMessage("pubsub/quil/toshore/7/jru-data.v1", 42, {5, 1}, telegram, now);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  const proton::message& msg = m->amqp();
  EXPECT_EQ(msg.to(), "pubsub/quil/toshore/7/jru-data.v1");
  EXPECT_EQ(msg.subject(), "pubsub/quil/toshore/7/jru-data.v1");
  // Three days in milliseconds: 3 * 24 * 3600 * 1000.
  EXPECT_EQ(msg.ttl().milliseconds(), 259200000);
  EXPECT_EQ(msg.priority(), 4);
  EXPECT_TRUE(msg.durable());
  EXPECT_EQ(msg.creation_time().milliseconds(), 1700000000123);
  const auto& props = msg.properties();
  // The exact count makes the test fail when a further property is added, even if these two stay
  // correct.
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props.get("sequence").type(), proton::LONG);
  EXPECT_EQ(proton::get<std::int64_t>(props.get("sequence")), 42);
  EXPECT_EQ(props.get("version").type(), proton::STRING);
  EXPECT_EQ(proton::get<std::string>(props.get("version")), "5.1");
  ASSERT_EQ(msg.body().type(), proton::BINARY);
  auto body = proton::get<proton::binary>(msg.body());
  EXPECT_EQ(Telegram(body.begin(), body.end()), telegram);
}

// The shared receive loop must never wait for the sender: a telegram that
// finds the queue full is dropped, with a throttled warning.
TEST(UDPTelegramHandlers, NeverWaitForTheSender) {
  logging::ScopedCapture log;
  // With room for one and nobody taking, the first call fills the queue and the next two find it
  // full. A handler that waited for room would hang the test in the loop below.
  auto queue = std::make_shared<TelegramQueue>(1);
  auto h = UDPTelegramHandlers(queue, "239.1.1.1:5000");
  const Telegram t{1, 2, 3};
  for (int i = 0; i < 3; ++i) h.datagram(t, std::chrono::system_clock::now(), sockaddr_in{});
  EXPECT_EQ(queue->Size(), 1u);
  EXPECT_EQ(*queue->TryReceive().first, t);
  // Two telegrams were dropped but one line is logged: the throttle holds the second back.
  EXPECT_EQ(log->Count(logging::Level::kWarning, "jru telegram dropped - sender busy"), 1);
}

// The sender's telegrams go through jobs on the loop's workers: a burst is
// one job; telegrams still waiting when the sender stops are dropped, and
// nothing is taken after the stop.
TEST(Sender, TakesABurstInOneJobAndDropsWhatWaitsAtItsStop) {
  chainmonitoring::DefaultStore().Reset();
  logging::ScopedCapture log;
  async::testing::SimulatedDispatcher dispatcher;
  // Set before the sender starts, so that no job can run until the test releases it.
  dispatcher.HoldBlockingWork(true);
  std::shared_ptr<outbox::Outbox> box = outbox::NewMemoryOutbox(1 << 20);
  auto queue = std::make_shared<TelegramQueue>(kTelegramQueueCapacity);
  async::StopSignal stop;
  async::TaskCounter tasks;
  New("1", box, queue, NewSensitiveDataWiper({}), 1, {5, 1})->Start(dispatcher, stop, tasks);
  const Telegram good = NewSTMMessage(2, 177, 0xDEADBEEF);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(queue->TrySend(Telegram(good)), async::QueueStatus::kOk);
  // The first telegram brings a job into being and the other two join it while it is held.
  EXPECT_EQ(dispatcher.HeldBlockingWork(), 1u);
  EXPECT_EQ(dispatcher.ReleaseBlockingWork(), 1u);
  // Read without waiting, so the released job must have stored all three telegrams by the time the
  // release returns.
  EXPECT_EQ(box->Stats(outbox::StreamId::kShoreJRU).messages, 3u);

  // These two wait behind a second held job, so the stop meets telegrams that are queued but not
  // yet taken.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(queue->TrySend(Telegram(good)), async::QueueStatus::kOk);
  stop.Cancel();
  EXPECT_EQ(tasks.Count(), 0);  // the held job had not started
  EXPECT_EQ(log->Count("shutting down jru data sender"), 1);
  // The stop closes the queue, so a late producer gets a refusal instead of a telegram that nobody
  // would take.
  EXPECT_EQ(queue->TrySend(Telegram(good)), async::QueueStatus::kClosed);
  // Releasing the job after the stop must have no effect: the outbox stays at 3 messages, not 5.
  dispatcher.ReleaseBlockingWork();
  EXPECT_EQ(box->Stats(outbox::StreamId::kShoreJRU).messages, 3u);
  auto received = chainmonitoring::Rate("FromRS_JRU", "subset27");
  ASSERT_NE(received, nullptr);
  // Telegrams dropped at the stop are not counted as received either.
  EXPECT_EQ(received->GetValue(), 3u);
  chainmonitoring::DefaultStore().Reset();
}

// With AMQP disabled nothing is received and nothing is sent, whatever the
// bridge switch says; the handler still stops.
TEST(StartHandler, WithoutAMQPStartsNothingAndStops) {
  // The bridge switch decides which of the two receiving paths gives up because of AMQP and which
  // because of the switch, so each case expects its own pair of lines.
  struct Case {
    bool bridge;
    std::vector<std::string> logged;
  };
  for (const Case& c : std::vector<Case>{
           {false,
            {"jru multicast setup aborted - amqp client disabled",
             "jru multicast bridge setup aborted - multicast bridge disabled"}},
           {true,
            {"jru multicast setup aborted - multicast bridge enabled",
             "jru multicast bridge listener disabled - amqp client disabled"}},
       }) {
    logging::ScopedCapture log;
    HandlerConfig cfg;
    cfg.RSUNumber = "1";
    cfg.MulticastBridgeEnabled = c.bridge;
    cfg.AMQPClientEnabled = false;
    cfg.JRUConfig.sources = {{"239.1.1.1", 5000, "A"}};
    cfg.Version = {5, 1};
    async::EventLoop loop;
    // The connection and the outbox are null, so this also checks that the handler does not use
    // them when AMQP is disabled.
    auto handler = StartHandler(loop, nullptr, nullptr, cfg);
    ASSERT_NE(handler, nullptr);
    handler->Stop();
    handler->Stop();  // a second stop does nothing
    for (const auto& line : c.logged) EXPECT_EQ(log->Count(line), 1) << line;
    EXPECT_EQ(log->Count("starting sender for jru data"), 0);
  }
}

// Telegrams that all fail alike, as fast as they come: one line per kind of
// failure and minute, however many there are. A telegram larger than the
// whole outbox can never be stored.
TEST(SenderFloods, OneLinePerKindOfFailure) {
  using namespace std::chrono_literals;
  const Telegram good = NewSTMMessage(2, 177, 0xDEADBEEF);
  Telegram zero_length = NewMessage(3, 0, 0xFF);
  {
    // Wipe works in place, so it gets a copy and the cases below start from the untouched
    // telegram.
    Telegram t = zero_length;
    ASSERT_TRUE(NewSensitiveDataWiper({})->Wipe(t)) << "a message of length 0 fails the wipe";
  }
  struct Case {
    const char* name;
    Telegram telegram;
    const char* line;
    std::uint64_t outbox_bytes;
  };
  // Each case leaves one way to fail: the large outbox has room, so the wipe is what refuses, and
  // 64 bytes are too few for a telegram that passes the wipe.
  const std::vector<Case> cases = {
      {"messages of length 0", zero_length, "could not wipe sensitive data", 1 << 20},
      {"valid telegrams larger than the outbox", good,
       "failed to put amqp message for jru data into the outbox", 64},
  };
  constexpr int kTelegrams = 20'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    chainmonitoring::DefaultStore().Reset();
    std::shared_ptr<outbox::Outbox> box = outbox::NewMemoryOutbox(c.outbox_bytes);
    auto queue = std::make_shared<TelegramQueue>(kTelegramQueueCapacity);
    async::EventLoop loop;
    async::StopSignal stop;
    async::TaskCounter tasks;
    // Both captures start at warning level, so the sender's ordinary lines do not disturb the
    // count of one.
    logging::ScopedCapture log(logging::Level::kWarning);
    logging::ScopedLineStats lines(logging::Level::kWarning);
    New("1", box, queue, NewSensitiveDataWiper({}), 1, {5, 1})->Start(loop, stop, tasks);
    for (int i = 0; i < kTelegrams; ++i) {
      // Each telegram has to be accepted, since the wait below expects the failure count to reach
      // exactly 20,000.
      ASSERT_EQ(queue->Send(Telegram(c.telegram)), async::QueueStatus::kOk);
    }
    auto nok = chainmonitoring::Rate("ToQUIL_AMQP", "jru_data_sent_nok");
    ASSERT_NE(nok, nullptr);
    // Wait before the stop: telegrams still queued at a stop are dropped and would not be counted
    // as failures.
    EXPECT_TRUE(kdamqp::testing::WaitUntil(
        [&] { return nok->GetValue() == std::uint64_t{kTelegrams}; }, 30s));
    stop.Cancel();
    tasks.Wait();
    EXPECT_EQ(log->Count(logging::Level::kError, c.line), 1);
    // The check above counts one text; this one counts lines of whatever text, so a second kind of
    // warning would fail here.
    EXPECT_EQ(lines.Lines(), 1u);
    EXPECT_EQ(box->Stats(outbox::StreamId::kShoreJRU).messages, 0u);
    auto entries = log->Entries();
    ASSERT_FALSE(entries.empty());
    // The first line of its kind has nothing held back before it. The 19,999 failures after it
    // would be reported with a later line.
    EXPECT_EQ(entries.front().fields["suppressed"], "0");
  }
  chainmonitoring::DefaultStore().Reset();
}

}  // namespace
}  // namespace dpx::jru
