// The outbox: messages for the shore and for VT wait here, on disk, until the
// peer took them.
//
// Producers (the alarm handler, the JRU sender) build each message exactly as
// it goes on the wire, give it its sequence number and Append it to its
// stream; Append never waits for a peer. One drainer per stream reads the
// oldest entries with Peek, sends them, and Removes each one once the peer
// took it (the broker settled it as accepted, VT answered 2xx) or refused it
// for good. Entries of a stream are kept and handed out in the order they
// were appended; a message left in the outbox at shutdown is sent after the
// next start.
//
//   auto box = outbox::Open(cfg.outbox, loop); // never fails: see Open
//   box->Append(outbox::StreamId::kShoreJRU, seq, encoded);
//   for (auto& e : box->Peek(outbox::StreamId::kShoreJRU, 0, 64)) ...
//   box->Remove(outbox::StreamId::kShoreJRU, e.id, outbox::Outcome::kSent);
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/errors/error.h"

namespace dpx::outbox {

enum class StreamId : std::uint8_t {
  kShoreEvents = 0,  // "shore_events": the events.v1 messages of priority alarms
  kShoreJRU = 1,     // "shore_jru": the jru-data.v1 messages of JRU telegrams
  kVTEvents = 2,     // "vt_events": the VT events documents of priority alarms
};
inline constexpr std::size_t kStreamCount = 3;
inline constexpr std::array<StreamId, kStreamCount> kStreams = {
    StreamId::kShoreEvents, StreamId::kShoreJRU, StreamId::kVTEvents};

// "shore_events", "shore_jru", "vt_events": the stream label of the metrics.
std::string_view StreamName(StreamId stream);

// The `outbox` section of the service configuration.
struct Config {
  std::string directory = "/var/lib/dpx_ztr/outbox";
  // The whole outbox on disk (or in memory, after a fall-back) stays within
  // this many MiB; at least 1.
  std::uint64_t max_size_mb = 64;
  // An appended message is on stable storage at most this long afterwards;
  // zero: before Append returns.
  std::chrono::milliseconds sync_interval{1000};
};

// One stored message.
struct Entry {
  std::uint64_t id = 0;       // increases with every Append, across streams and restarts
  std::int64_t sequence = 0;  // the sequence number the message carries
  std::chrono::system_clock::time_point appended{};  // when it entered the outbox
  std::string payload;                               // the message as the stream's drainer sends it
};

// Why an entry left the outbox.
enum class Outcome : std::uint8_t {
  kSent,     // the peer took it
  kRefused,  // the peer refused it for good (broker rejected, VT 4xx)
};

struct StreamStats {
  std::uint64_t messages = 0;                                   // stored now
  std::uint64_t bytes = 0;                                      // payload bytes stored now
  std::optional<std::chrono::system_clock::time_point> oldest;  // appended time of the oldest
  std::uint64_t sent = 0;                                       // removed as kSent since start
  std::uint64_t dropped_full = 0;                               // dropped to make room since start
  std::uint64_t dropped_refused = 0;                            // removed as kRefused since start
  bool in_memory = false;                                       // the store fell back to memory
};

class Outbox {
 public:
  virtual ~Outbox() = default;

  // Stores the message at the tail of its stream. When it does not fit in
  // the budget, the oldest entries of its own stream (or, when that stream is
  // empty, of the largest one) are dropped until it fits, and counted. A
  // message larger than the whole budget is refused with an error (on disk,
  // one larger than 1/32 of the budget, 2 MiB of the default 64: its WAL
  // holds it in one go). A write
  // error moves the store to memory (same budget) and the message is kept
  // there: Append fails only for a message that can never fit.
  errors::Error Append(StreamId stream, std::int64_t sequence, std::string payload) {
    errors::Error err = DoAppend(stream, sequence, std::move(payload));
    if (!err) NotifyAppended(stream);
    return err;
  }

  // Calls `fn` after each message stored in the stream, on the appending
  // thread: it must only hand over (post), never call into the outbox. One
  // listener per stream; an empty function removes it. Once this returns,
  // the listener it replaced is neither running nor called again.
  void SetAppendListener(StreamId stream, std::function<void()> fn);

  // Up to `max` entries of the stream with an id above `after_id`, oldest
  // first. Reading does not remove them.
  virtual std::vector<Entry> Peek(StreamId stream, std::uint64_t after_id, std::size_t max) = 0;

  // Removes one entry (no-op when it is gone already, e.g. dropped when full)
  // and counts it under its outcome.
  virtual void Remove(StreamId stream, std::uint64_t id, Outcome outcome) = 0;

  // Waits until the stream has an entry with an id above `after_id`, the
  // stop fires or `timeout` passes; true when there is one.
  virtual bool WaitForEntries(StreamId stream, std::uint64_t after_id,
                              const async::StopSignal& stop, std::chrono::milliseconds timeout) = 0;

  virtual StreamStats Stats(StreamId stream) const = 0;

  // Puts everything appended so far on stable storage now (also done every
  // sync_interval and on Close).
  virtual void Sync() = 0;

  // Syncs and closes the store; later calls do nothing (Append refuses).
  virtual void Close() = 0;

 protected:
  virtual errors::Error DoAppend(StreamId stream, std::int64_t sequence, std::string payload) = 0;

 private:
  void NotifyAppended(StreamId stream);

  std::mutex listeners_mu_;
  std::array<std::function<void()>, kStreamCount> listeners_;
};

// Opens (or creates) the store in cfg.directory. Never fails: a store that
// cannot be opened or fails its check is moved aside under a name with the
// time and replaced by a fresh one; a directory that cannot be used gives an
// outbox in memory. Both are logged at error level. The store on disk
// commits and syncs on `dispatcher`'s timers and workers: the dispatcher
// runs until the outbox is closed.
std::unique_ptr<Outbox> Open(const Config& cfg, async::Dispatcher& dispatcher);

// An outbox that lives in memory only, within `max_bytes` (for tests and for
// the fall-back).
std::unique_ptr<Outbox> NewMemoryOutbox(std::uint64_t max_bytes);

}  // namespace dpx::outbox
