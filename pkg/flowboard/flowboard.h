// The flow board: what went in and what went out, and when, for the status
// page and the metrics.
//
// Every source of the service (frames, JRU telegrams, SDiag counters and open
// events, uploads) notes each item it takes in, and a failure to reach it
// (SDiag); every destination (VT, each shore address) notes the outcome of
// each send. The board keeps counts, the time of the last success and of the
// last failure with its reason, and the detected baseline with its sender.
//
//   flowboard::Default().Item(flowboard::Source::kFrames);
//   flowboard::Default().Sent("VT", err);   // err empty: a success
//   auto now = flowboard::Default().Snapshot();
//
// Noting an item is one atomic increment and one atomic store, cheap enough
// for every frame. Everything is safe for concurrent use. The board also
// exposes itself to Prometheus (RegisterMetrics).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/error.h"
#include "pkg/timesource/time_source.h"

namespace dpx::flowboard {

enum class Source : std::uint8_t {
  kFrames = 0,
  kJRU = 1,
  kSDiagCounters = 2,
  kSDiagOpenEvents = 3,
  kUploads = 4,
};
inline constexpr std::size_t kSourceCount = 5;
inline constexpr std::array<Source, kSourceCount> kSources = {
    Source::kFrames, Source::kJRU, Source::kSDiagCounters, Source::kSDiagOpenEvents,
    Source::kUploads};

// "frames", "jru", "sdiag_counters", "sdiag_openevents", "uploads".
std::string_view SourceName(Source source);

// The name of VT as a destination.
inline constexpr const char* kVT = "VT";

// Destinations beyond this many (more shore addresses than the service has)
// are not noted: what the board holds stays bounded.
inline constexpr std::size_t kMaxDestinations = 32;
// A failure reason is cut to this many bytes.
inline constexpr std::size_t kMaxReasonBytes = 256;

using Clock = std::chrono::system_clock;

struct SourceState {
  Source source = Source::kFrames;
  std::uint64_t items = 0;
  std::uint64_t failures = 0;
  std::optional<Clock::time_point> last_item;
  std::optional<Clock::time_point> last_failure;
  std::string last_failure_reason;
};

struct DestinationState {
  std::string name;
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;
  std::optional<Clock::time_point> last_success;
  std::optional<Clock::time_point> last_failure;
  std::string last_failure_reason;
};

struct BaselineState {
  std::string version;  // "5.1"
  std::string sender;   // "10.0.0.1:20000"; empty when it came by the bridge
  Clock::time_point detected_at{};
};

struct Snapshot {
  std::array<SourceState, kSourceCount> sources;
  std::vector<DestinationState> destinations;  // by name
  std::optional<BaselineState> baseline;
};

class Board {
 public:
  // What is noted without a time is noted at `time`'s wall clock.
  explicit Board(const timesource::TimeSource& time = timesource::RealTimeSource());
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  void Item(Source source) { Item(source, time_.SystemTime()); }
  void Item(Source source, Clock::time_point at);
  // A source that could not be read (SDiag unreachable).
  void SourceFailed(Source source, const errors::Error& err) {
    SourceFailed(source, err, time_.SystemTime());
  }
  void SourceFailed(Source source, const errors::Error& err, Clock::time_point at);
  // The outcome of one poll of a source: an item when err is empty.
  void Polled(Source source, const errors::Error& err) { Polled(source, err, time_.SystemTime()); }
  void Polled(Source source, const errors::Error& err, Clock::time_point at) {
    err ? SourceFailed(source, err, at) : Item(source, at);
  }
  // The outcome of one send to a destination; an empty error is a success.
  void Sent(std::string_view destination, const errors::Error& err) {
    Sent(destination, err, time_.SystemTime());
  }
  void Sent(std::string_view destination, const errors::Error& err, Clock::time_point at);
  // A destination that cannot be reached, so that what waits for it is not
  // sent: a failure with its reason and time, but no send is counted.
  void Unreachable(std::string_view destination, const errors::Error& err) {
    Unreachable(destination, err, time_.SystemTime());
  }
  void Unreachable(std::string_view destination, const errors::Error& err, Clock::time_point at);
  void BaselineDetected(std::string version, std::string sender) {
    BaselineDetected(std::move(version), std::move(sender), time_.SystemTime());
  }
  void BaselineDetected(std::string version, std::string sender, Clock::time_point at);

  Snapshot Get() const;

 private:
  struct SourceSlot {
    std::atomic<std::uint64_t> items{0};
    std::atomic<std::int64_t> last_item_ns{0};  // 0: never
    std::atomic<std::uint64_t> failures{0};
    mutable std::mutex mu;  // guards the failure's time and reason
    std::optional<Clock::time_point> last_failure;
    std::string last_failure_reason;
  };
  const timesource::TimeSource& time_;
  std::array<SourceSlot, kSourceCount> sources_;

  // The state of a destination, made on first use; null beyond
  // kMaxDestinations. Called with mu_ held.
  DestinationState* Destination(std::string_view destination);

  mutable std::mutex mu_;  // guards destinations_ and baseline_
  std::map<std::string, DestinationState, std::less<>> destinations_;
  std::optional<BaselineState> baseline_;
};

// The process-wide board that the service's components note into.
Board& Default();

// Exposes a board to the default Prometheus registry (once per board):
//   dpx_source_items_total{source}, dpx_source_failures_total{source},
//   dpx_source_last_item_timestamp_seconds{source},
//   dpx_source_last_failure_timestamp_seconds{source},
//   dpx_destination_sends_total{destination,result} (result "ok", "nok"),
//   dpx_destination_last_success_timestamp_seconds{destination},
//   dpx_destination_last_failure_timestamp_seconds{destination}.
errors::Error RegisterMetrics(const Board& board);

}  // namespace dpx::flowboard
