/*
 * Keeps each stream's messages in a deque ordered by id and holds all streams together to one byte
 * budget. Appending and restoring first make room by dropping old entries, then store the new one
 * and wake the waiters; readers get copies and remove entries by id later. One mutex guards
 * everything, and the methods ending in Locked expect it to be held. The per-stream sizes and
 * used_ must change together with the deques, since the budget is worked out from them.
 */
#include "internal/outbox/memory_outbox.h"

#include <algorithm>
#include <utility>

#include "pkg/logging/logger.h"

namespace dpx::outbox {
namespace {

std::size_t Index(StreamId stream) { return static_cast<std::size_t>(stream); }

// A binary search, so it relies on ids rising through the deque. With ids 3, 5, 8, asking for 5
// gives 8 and asking for 4 gives 5.
auto FirstAfter(std::deque<Entry>& entries, std::uint64_t id) {
  return std::upper_bound(entries.begin(), entries.end(), id,
                          [](std::uint64_t v, const Entry& e) { return v < e.id; });
}

}  // namespace

// Ids start at 1 at the lowest, because 0 means "from the beginning" in Peek and is ignored by
// Remove.
MemoryOutbox::MemoryOutbox(std::uint64_t max_bytes, std::uint64_t next_id)
    : max_bytes_(max_bytes), next_id_(std::max<std::uint64_t>(next_id, 1)) {}

bool MemoryOutbox::MakeRoomLocked(StreamId stream, std::uint64_t cost) {
  // Checked before anything is dropped, so a message that can never fit does not empty the outbox
  // in vain.
  if (cost > max_bytes_) return false;
  std::uint64_t dropped = 0;
  StreamId victim = stream;
  while (used_ + cost > max_bytes_) {
    // A stream pays for its own messages first. Only when it has none left does the costliest
    // stream give up its oldest. With a budget of 100, A at 10 and B at 90, a new cost of 30 for A
    // drops A's 10 and then entries of B until at most 70 are used.
    if (streams_[Index(victim)].entries.empty()) {
      victim = stream;
      if (streams_[Index(stream)].entries.empty()) {
        for (auto s : kStreams) {
          if (streams_[Index(s)].cost > streams_[Index(victim)].cost) victim = s;
        }
      }
    }
    auto& st = streams_[Index(victim)];
    if (st.entries.empty()) return false;  // cannot happen while used_ > 0
    const auto& e = st.entries.front();
    const auto c = MemoryCost(e.payload.size());
    st.bytes -= e.payload.size();
    st.cost -= c;
    used_ -= c;
    st.entries.pop_front();
    ++st.dropped_full;
    ++dropped;
  }
  if (dropped > 0) {
    full_log_.Warning("outbox full: dropped the oldest messages", {{"stream", StreamName(victim)},
                                                                   {"dropped", dropped},
                                                                   {"max_bytes", max_bytes_},
                                                                   {"medium", "memory"}});
  }
  return true;
}

void MemoryOutbox::StoreLocked(StreamId stream, Entry entry) {
  auto& st = streams_[Index(stream)];
  // Measured before the move below, which may leave the payload empty.
  const auto c = MemoryCost(entry.payload.size());
  st.bytes += entry.payload.size();
  st.cost += c;
  used_ += c;
  st.entries.push_back(std::move(entry));
}

bool MemoryOutbox::Restore(StreamId stream, Entry entry) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    if (!MakeRoomLocked(stream, MemoryCost(entry.payload.size()))) return false;
    // The entry keeps its id, so new ids must start above it: restoring id 7 makes the next one at
    // least 8. Callers have to restore a stream in rising id order, since entries are put at the
    // end.
    next_id_ = std::max(next_id_, entry.id + 1);
    StoreLocked(stream, std::move(entry));
  }
  cv_.notify_all();
  return true;
}

void MemoryOutbox::AddCounters(StreamId stream, const StreamStats& before) {
  std::lock_guard lock(mu_);
  auto& st = streams_[Index(stream)];
  st.sent += before.sent;
  st.dropped_full += before.dropped_full;
  st.dropped_refused += before.dropped_refused;
}

errors::Error MemoryOutbox::DoAppend(StreamId stream, std::int64_t sequence, std::string payload) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return errors::New("outbox is closed");
    const auto cost = MemoryCost(payload.size());
    if (!MakeRoomLocked(stream, cost)) {
      return errors::Errorf("message of {} bytes does not fit in the outbox of {} bytes",
                            payload.size(), max_bytes_);
    }
    Entry e;
    e.id = next_id_++;
    e.sequence = sequence;
    e.appended = std::chrono::system_clock::now();
    e.payload = std::move(payload);
    StoreLocked(stream, std::move(e));
  }
  cv_.notify_all();
  return {};
}

std::vector<Entry> MemoryOutbox::Peek(StreamId stream, std::uint64_t after_id, std::size_t max) {
  std::lock_guard lock(mu_);
  std::vector<Entry> out;
  if (closed_) return out;
  auto& entries = streams_[Index(stream)].entries;
  for (auto it = FirstAfter(entries, after_id); it != entries.end() && out.size() < max; ++it) {
    // A copy, so the entry stays stored until Remove and the caller needs no lock to read it.
    out.push_back(*it);
  }
  return out;
}

void MemoryOutbox::Remove(StreamId stream, std::uint64_t id, Outcome outcome) {
  std::lock_guard lock(mu_);
  auto& st = streams_[Index(stream)];
  // Searching after id - 1 finds the first entry with this id or a higher one. The entry may
  // already have been dropped to make room; then nothing is removed or counted.
  auto it = FirstAfter(st.entries, id - 1);
  if (id == 0 || it == st.entries.end() || it->id != id) return;
  const auto c = MemoryCost(it->payload.size());
  st.bytes -= it->payload.size();
  st.cost -= c;
  used_ -= c;
  st.entries.erase(it);
  if (outcome == Outcome::kSent) {
    ++st.sent;
  } else {
    ++st.dropped_refused;
  }
}

bool MemoryOutbox::WaitForEntries(StreamId stream, std::uint64_t after_id,
                                  const async::StopSignal& stop,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  auto& entries = streams_[Index(stream)].entries;
  // Looking at the last entry is enough, as it has the highest id. The result is false on a
  // timeout, a stop without a newer entry, or a close.
  return cv_.wait_for(lock, stop.Token(), timeout, [&] {
    return closed_ || (!entries.empty() && entries.back().id > after_id);
  }) && !closed_;
}

StreamStats MemoryOutbox::Stats(StreamId stream) const {
  std::lock_guard lock(mu_);
  const auto& st = streams_[Index(stream)];
  StreamStats s;
  s.messages = st.entries.size();
  s.bytes = st.bytes;
  if (!st.entries.empty()) s.oldest = st.entries.front().appended;
  s.sent = st.sent;
  s.dropped_full = st.dropped_full;
  s.dropped_refused = st.dropped_refused;
  s.in_memory = true;
  return s;
}

void MemoryOutbox::Close() {
  {
    std::lock_guard lock(mu_);
    // Entries stay in place and in Stats, but Peek returns none and appends fail from now on.
    closed_ = true;
  }
  cv_.notify_all();
}

std::unique_ptr<Outbox> NewMemoryOutbox(std::uint64_t max_bytes) {
  return std::make_unique<MemoryOutbox>(max_bytes);
}

}  // namespace dpx::outbox
