// The outbox in memory: used when no store is wanted (tests) and as the
// fall-back of the SQLite store after a write error.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "internal/outbox/outbox.h"
#include "pkg/logging/throttle.h"

namespace dpx::outbox {

// What one entry is charged against the budget in memory: its payload and
// the bookkeeping around it (the Entry itself, the string's and the deque's
// own allocations), rounded up.
inline constexpr std::uint64_t kMemoryEntryOverhead = 128;
inline std::uint64_t MemoryCost(std::uint64_t payload_bytes) {
  return payload_bytes + kMemoryEntryOverhead;
}

class MemoryOutbox final : public Outbox {
 public:
  // `next_id` is the id the first Append gets (a fall-back goes on with the
  // ids of the store it replaces).
  explicit MemoryOutbox(std::uint64_t max_bytes, std::uint64_t next_id = 1);

  // Takes over an entry stored elsewhere, keeping its id, sequence and time.
  // Entries must come in increasing id order per stream. Makes room as Append
  // does; false when the entry can never fit.
  bool Restore(StreamId stream, Entry entry);

  // Adds counts made before this outbox took over (sent, dropped), so that
  // the counters of Stats go on from where they were.
  void AddCounters(StreamId stream, const StreamStats& before);

  errors::Error DoAppend(StreamId stream, std::int64_t sequence, std::string payload) override;
  std::vector<Entry> Peek(StreamId stream, std::uint64_t after_id, std::size_t max) override;
  void Remove(StreamId stream, std::uint64_t id, Outcome outcome) override;
  bool WaitForEntries(StreamId stream, std::uint64_t after_id, const async::StopSignal& stop,
                      std::chrono::milliseconds timeout) override;
  StreamStats Stats(StreamId stream) const override;
  void Sync() override {}
  void Close() override;

 private:
  struct Stream {
    std::deque<Entry> entries;  // increasing ids
    std::uint64_t bytes = 0;    // payload bytes
    std::uint64_t cost = 0;     // charged against the budget
    std::uint64_t sent = 0;
    std::uint64_t dropped_full = 0;
    std::uint64_t dropped_refused = 0;
  };

  // Drops the oldest entries (of `stream`, or of the largest stream when it
  // is empty) until `cost` more fits. False when it can never fit.
  bool MakeRoomLocked(StreamId stream, std::uint64_t cost);
  void StoreLocked(StreamId stream, Entry entry);

  const std::uint64_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t next_id_;
  std::uint64_t used_ = 0;
  bool closed_ = false;
  Stream streams_[kStreamCount];
  logging::LogThrottle full_log_;
};

}  // namespace dpx::outbox
