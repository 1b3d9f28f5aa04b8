/*
 * Checks how a Board records what sources deliver and destinations receive. Most tests note events
 * through calls such as Item, Polled, Sent and Unreachable, then compare the snapshot from Get
 * with the expected counts, times and reasons. The last one instead reads the board through the
 * metrics text of the default registry. Times are either passed as offsets from one fixed instant,
 * or left out so that the board's own time source supplies them.
 */
#include "pkg/flowboard/flowboard.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/metrics/prometheus.h"
#include "pkg/timesource/testing/simulated_time_source.h"

namespace dpx::flowboard {
namespace {

using namespace std::chrono_literals;
namespace prom = metrics::prometheus;

// A fixed start keeps expected times exact; in the metrics text, kT0 + 3s shows up as
// 1.700000003e+09.
const Clock::time_point kT0 = Clock::time_point(std::chrono::seconds(1'700'000'000));

// What is noted without a time is stamped with the board's own time source.
TEST(FlowBoardTest, NotesWithoutATimeTakeTheBoardsTime) {
  // Time moves only through Advance, so each group of notes below has its own second and a wrong
  // stamp shows which call it came from.
  timesource::testing::SimulatedTimeSource time(kT0);
  Board board(time);
  const auto err = errors::New("unreachable");
  board.Item(Source::kFrames);
  time.Advance(1s);
  board.SourceFailed(Source::kJRU, err);
  time.Advance(1s);
  // One call reports both outcomes of a poll: an empty error counts as an item of the source, a
  // set one as a failure.
  board.Polled(Source::kSDiagCounters, {});
  board.Polled(Source::kSDiagOpenEvents, err);
  time.Advance(1s);
  board.Sent("VT", {});
  board.Sent("pubsub/a", err);
  time.Advance(1s);
  // Stamped one second after the successful send to the same destination, so the later failure
  // time must leave the success at kT0 + 3s.
  board.Unreachable("VT", err);
  time.Advance(1s);
  board.BaselineDetected("5.1", "10.0.0.1:20000");

  const auto snap = board.Get();
  // The snapshot's sources are indexed by the numeric value of the enum.
  auto source = [&](Source s) { return snap.sources[static_cast<std::size_t>(s)]; };
  EXPECT_EQ(source(Source::kFrames).last_item, kT0);
  EXPECT_EQ(source(Source::kJRU).last_failure, kT0 + 1s);
  EXPECT_EQ(source(Source::kSDiagCounters).last_item, kT0 + 2s);
  EXPECT_EQ(source(Source::kSDiagOpenEvents).last_failure, kT0 + 2s);
  // Must stop the test on a mismatch, since the lines below index both entries. "VT" comes first
  // because upper case sorts before the lower-case "pubsub/a".
  ASSERT_EQ(snap.destinations.size(), 2u);  // by name
  EXPECT_EQ(snap.destinations[0].name, "VT");
  EXPECT_EQ(snap.destinations[0].last_success, kT0 + 3s);
  EXPECT_EQ(snap.destinations[0].last_failure, kT0 + 4s);
  EXPECT_EQ(snap.destinations[1].last_failure, kT0 + 3s);
  ASSERT_TRUE(snap.baseline);
  EXPECT_EQ(snap.baseline->detected_at, kT0 + 5s);
}

TEST(FlowBoardTest, DestinationKeepsLastSuccessAndLastFailureApart) {
  struct Step {
    const char* error;  // nullptr: success
    Clock::duration at;
    bool unreachable = false;  // nothing sent: the destination was away
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t sent, failed;
    // Offsets from kT0; nullopt means that the destination must show no such time at all.
    std::optional<Clock::duration> last_success, last_failure;
    std::string reason;
  };
  // The away case shows the difference between the two calls: one good send and two Unreachable
  // notes give sent 1 and failed 0, yet the last failure moves to 5s and its reason is kept.
  const Case cases[] = {
      {"success only", {{nullptr, 1s}, {nullptr, 2s}}, 2, 0, 2s, std::nullopt, ""},
      {"failure only", {{"refused", 1s}}, 0, 1, std::nullopt, 1s, "refused"},
      {"success then failure", {{nullptr, 1s}, {"timed out", 3s}}, 1, 1, 1s, 3s, "timed out"},
      {"failure then recovery keeps the reason",
       {{"a", 1s}, {"b", 2s}, {nullptr, 5s}},
       1,
       2,
       5s,
       2s,
       "b"},
      {"away: a failure without a send",
       {{nullptr, 1s}, {"no connection", 4s, true}, {"no connection", 5s, true}},
       1,
       0,
       1s,
       5s,
       "no connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new board for each case, so counts and reasons don't carry over to the next.
    Board board;
    for (const auto& s : c.steps) {
      const errors::Error err = s.error ? errors::New(s.error) : errors::Error();
      if (s.unreachable) {
        board.Unreachable("pubsub/x", err, kT0 + s.at);
      } else {
        board.Sent("pubsub/x", err, kT0 + s.at);
      }
    }
    auto snap = board.Get();
    ASSERT_EQ(snap.destinations.size(), 1u);
    const auto& d = snap.destinations[0];
    EXPECT_EQ(d.name, "pubsub/x");
    EXPECT_EQ(d.sent, c.sent);
    EXPECT_EQ(d.failed, c.failed);
    EXPECT_EQ(d.last_success, c.last_success ? std::optional(kT0 + *c.last_success) : std::nullopt);
    EXPECT_EQ(d.last_failure, c.last_failure ? std::optional(kT0 + *c.last_failure) : std::nullopt);
    EXPECT_EQ(d.last_failure_reason, c.reason);
  }
}

TEST(FlowBoardTest, SourcesCountItemsAndFailuresSeparately) {
  Board board;
  board.Item(Source::kFrames, kT0);
  // Two items on one source: the count reaches 2 and the later time replaces the first, while the
  // failure fields stay untouched.
  board.Item(Source::kFrames, kT0 + 2s);
  board.SourceFailed(Source::kSDiagCounters, errors::New("connection refused"), kT0 + 3s);
  auto snap = board.Get();
  const auto& frames = snap.sources[static_cast<std::size_t>(Source::kFrames)];
  EXPECT_EQ(frames.source, Source::kFrames);
  EXPECT_EQ(frames.items, 2u);
  EXPECT_EQ(frames.last_item, kT0 + 2s);
  EXPECT_EQ(frames.failures, 0u);
  const auto& counters = snap.sources[static_cast<std::size_t>(Source::kSDiagCounters)];
  EXPECT_EQ(counters.items, 0u);
  EXPECT_FALSE(counters.last_item.has_value());
  EXPECT_EQ(counters.failures, 1u);
  EXPECT_EQ(counters.last_failure, kT0 + 3s);
  EXPECT_EQ(counters.last_failure_reason, "connection refused");
}

TEST(FlowBoardTest, WhatOutsideInputCanFillIsBounded) {
  Board board;
  // Ten names more than the limit; the size check below requires that they add no entries.
  for (std::size_t i = 0; i < kMaxDestinations + 10; ++i) {
    board.Sent("dest" + std::to_string(i), {});
  }
  EXPECT_EQ(board.Get().destinations.size(), kMaxDestinations);
  // A long reason ending in a multi-byte character is cut before it.
  std::string reason(kMaxReasonBytes - 1, 'x');
  // Two characters of two bytes each start at the last byte that fits. A plain cut at
  // kMaxReasonBytes would keep 0xC3 without its second byte, so the expected text ends one byte
  // earlier.
  reason += "\xC3\xA9\xC3\xA9";
  board.Sent("dest0", errors::New(reason));
  // "dest0" is the lowest of the names, so it stands at index 0.
  const std::string got = board.Get().destinations[0].last_failure_reason;
  EXPECT_EQ(got, std::string(kMaxReasonBytes - 1, 'x'));
}

TEST(FlowBoardTest, ConcurrentNotingLosesNothing) {
  Board board;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&board] {
      for (int i = 0; i < 10000; ++i) {
        board.Item(Source::kFrames);
        // Odd values of i fail, even ones succeed: 5000 of each per thread, 20000 of each over
        // four threads.
        board.Sent(kVT, i % 2 ? errors::New("x") : errors::Error());
      }
    });
  }
  // All threads must have finished before the snapshot, or the exact totals below wouldn't hold.
  for (auto& t : threads) t.join();
  auto snap = board.Get();
  EXPECT_EQ(snap.sources[0].items, 40000u);
  // Four threads racing to note the same new name must still end up with a single entry.
  ASSERT_EQ(snap.destinations.size(), 1u);
  EXPECT_EQ(snap.destinations[0].sent, 20000u);
  EXPECT_EQ(snap.destinations[0].failed, 20000u);
}

TEST(FlowBoardTest, MetricsShowTheBoard) {
  Board board;
  // An empty error means success, so the first registration must return none and the second must
  // return one.
  ASSERT_FALSE(RegisterMetrics(board));
  EXPECT_TRUE(RegisterMetrics(board)) << "registering twice must fail";
  // Every note has its own second, so each timestamp line in the text can match only the event it
  // belongs to.
  board.Item(Source::kJRU, kT0 + 1s);
  board.SourceFailed(Source::kSDiagCounters, errors::New("refused"), kT0 + 3s);
  board.Sent(kVT, {}, kT0 + 2s);
  board.Sent(kVT, errors::New("503"), kT0 + 4s);
  const std::string text = prom::WriteText(prom::DefaultRegistry().Gather());
  // The line break at the end of each entry pins the whole value: "1" followed by it doesn't match
  // a count of 10. The frames source was never noted and must still be listed with 0.
  const char* want[] = {
      "dpx_source_items_total{source=\"jru\"} 1\n",
      "dpx_source_items_total{source=\"frames\"} 0\n",
      "dpx_source_failures_total{source=\"sdiag_counters\"} 1\n",
      "dpx_source_last_failure_timestamp_seconds{source=\"sdiag_counters\"} 1.700000003e+09\n",
      "dpx_source_last_item_timestamp_seconds{source=\"jru\"} 1.700000001e+09\n",
      "dpx_destination_sends_total{destination=\"VT\",result=\"ok\"} 1\n",
      "dpx_destination_sends_total{destination=\"VT\",result=\"nok\"} 1\n",
      "dpx_destination_last_success_timestamp_seconds{destination=\"VT\"} 1.700000002e+09\n",
      "dpx_destination_last_failure_timestamp_seconds{destination=\"VT\"} 1.700000004e+09\n",
      "# TYPE dpx_destination_sends_total counter\n",
  };
  for (const char* line : want) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // A source that never delivered has no time stamp.
  EXPECT_EQ(text.find("dpx_source_last_item_timestamp_seconds{source=\"frames\"}"),
            std::string::npos);
}

}  // namespace
}  // namespace dpx::flowboard
