// The outbox on disk: one SQLite database in WAL mode.
//
// Appends and removals go into a transaction that is committed within 10 ms
// (synchronous=NORMAL: the commit writes the WAL, so a killed process loses
// nothing committed). A checkpoint on a connection of its own syncs the WAL
// sync_interval after the first commit not on disk yet, and folds the WAL
// into the database once it has grown, beside the appends, which it does not
// hold up. Both are timers on the control loop whose runs go to its local
// worker (where no peer can hold them up), one commit and one checkpoint at
// a time; Close waits for the one in
// flight. With a zero interval every Append and Remove commits at once and
// syncs (synchronous=FULL). When the disk does not keep up, the writer folds
// the WAL itself before it outgrows its share of the budget. Counts and
// bytes per stream are kept in memory (one aggregate over the index at
// open), so Stats reads nothing and Peek reads only what it returns. A write
// error moves everything that can still be read, with what is not yet
// committed, into a MemoryOutbox, which takes over for the rest of the run.
// The directory is locked while the store is open: a second process keeps to
// memory.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/outbox/memory_outbox.h"
#include "internal/outbox/outbox.h"
#include "pkg/async/dispatcher.h"
#include "pkg/errors/result.h"
#include "pkg/logging/throttle.h"

namespace dpx::outbox {

// The store is locked by another connection (another process runs on it)
// or cannot be written: not a fault of the file, so it is not moved aside.
extern const errors::Error kStoreUnavailable;

// How long a write waits for its commit (the grouping of busy moments), or
// sync_interval when that is shorter.
inline constexpr std::chrono::milliseconds kCommitDelay(10);

// The database file of the outbox in cfg.directory.
std::string StorePath(const Config& cfg);

// Renames the database file and its WAL to "<path>.corrupt-<UTC time>" (and
// "-wal"); the new name of the file, or "" when it could not be moved. Only
// the kMovedAsideKept newest stores moved aside are kept, so that a disk
// that keeps breaking them does not fill up.
inline constexpr std::size_t kMovedAsideKept = 2;
std::string MoveAside(const std::string& path, std::chrono::system_clock::time_point now);

// How the budget of the files on disk is shared out.
struct DiskBudget {
  std::uint64_t total = 0;        // max_size_mb in bytes
  std::uint64_t wal = 0;          // the WAL file, between checkpoints
  std::uint64_t fixed = 0;        // schema, interior pages, file headers
  std::uint64_t data = 0;         // what the entries are charged against
  std::uint64_t transaction = 0;  // commit early when a transaction reaches this

  static DiskBudget For(std::uint64_t max_size_mb);
};

// What one entry is charged against DiskBudget::data: its record, at a page
// fill of one half (the b-tree keeps its pages at least about that full when
// entries leave from the front), and its index entry.
inline constexpr std::uint64_t kDiskEntryOverhead = 64;
inline std::uint64_t DiskCost(std::uint64_t payload_bytes) {
  return 2 * (payload_bytes + kDiskEntryOverhead);
}

class SqliteOutbox final : public Outbox {
 public:
  // Opens or creates the database file `path`, checks it (quick_check) and
  // reads the counts per stream. Fails with kStoreUnavailable when another
  // process holds its directory or the file cannot be written, otherwise
  // with the reason it cannot be used. The commits and checkpoints are
  // timers on `dispatcher`, which must run until Close has returned.
  static errors::Result<std::unique_ptr<SqliteOutbox>> Open(const std::string& path,
                                                            const Config& cfg,
                                                            async::Dispatcher& dispatcher);
  ~SqliteOutbox() override;

  errors::Error DoAppend(StreamId stream, std::int64_t sequence, std::string payload) override;
  std::vector<Entry> Peek(StreamId stream, std::uint64_t after_id, std::size_t max) override;
  void Remove(StreamId stream, std::uint64_t id, Outcome outcome) override;
  bool WaitForEntries(StreamId stream, std::uint64_t after_id, const async::StopSignal& stop,
                      std::chrono::milliseconds timeout) override;
  StreamStats Stats(StreamId stream) const override;
  void Sync() override;
  void Close() override;

  // True while changes wait for their commit (committed changes survive the
  // end of the process, and a power cut once the WAL is synced).
  bool Uncommitted() const {
    std::lock_guard lock(mu_);
    return in_txn_;
  }

  // True while commits wait for the sync that puts them on stable storage.
  bool Unsynced() const {
    std::lock_guard lock(mu_);
    return unsynced_;
  }

  // True once a fault moved the outbox to memory.
  bool InMemory() const { return memory_.load(std::memory_order_acquire) != nullptr; }

 private:
  struct Stream {
    std::uint64_t messages = 0;
    std::uint64_t bytes = 0;    // payload bytes
    std::uint64_t cost = 0;     // DiskCost of the entries
    std::uint64_t last_id = 0;  // highest id ever stored in the stream
    std::uint64_t sent = 0;
    std::uint64_t dropped_full = 0;
    std::uint64_t dropped_refused = 0;
    // The oldest entry, read when asked for after it changed.
    bool oldest_known = false;
    std::uint64_t oldest_id = 0;
    std::optional<std::chrono::system_clock::time_point> oldest;
  };
  struct Statements;
  // A flush or a checkpoint: its runs on the local worker, one at a time.
  struct Job {
    bool running = false;  // a run is queued or in progress
    bool again = false;    // its timer fired meanwhile: run once more
  };
  class JobTicket;

  SqliteOutbox(sqlite3* db, std::string path, const Config& cfg, async::Dispatcher& dispatcher);

  // Each returns false after a fault moved the outbox to memory.
  bool PrepareWriteLocked(std::uint64_t charge);
  bool CommitLocked();
  // Commits and puts the WAL on stable storage.
  bool SyncLocked();
  bool DropOldestLocked(StreamId stream, std::uint64_t* dropped);
  bool RemoveLocked(StreamId stream, std::uint64_t id, std::uint64_t* size);
  void FailLocked(const char* operation, int rc);
  void ReadOldestLocked(StreamId stream) const;
  std::chrono::steady_clock::time_point Now() const;
  // Sets the checkpoint's timer for what is due: at once when the WAL has
  // grown, else sync_interval after the first commit not yet synced.
  void ArmCheckpointLocked();
  // On the loop, when a timer fires: hands the run to a worker unless one
  // is in flight, which then runs once more.
  void StartJob(Job& job, void (SqliteOutbox::*run)());
  void EndJob(Job& job);
  // On a worker.
  void Flush();
  void Checkpoint();
  void CloseDatabaseLocked();

  const std::string path_;
  const Config cfg_;
  const DiskBudget budget_;
  sqlite3* db_;
  std::unique_ptr<Statements> stmts_;

  async::Dispatcher& dispatcher_;
  const std::chrono::steady_clock::duration commit_delay_;

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // new entries, the fall-back, close
  std::uint64_t next_id_ = 1;
  std::uint64_t used_ = 0;                // sum of the streams' cost
  mutable Stream streams_[kStreamCount];  // oldest_* filled in by Stats
  bool closed_ = false;
  bool in_txn_ = false;
  std::chrono::steady_clock::time_point txn_began_;
  std::uint64_t pending_charge_ = 0;  // what the open transaction may write to the WAL
  std::uint64_t wal_bytes_ = 0;       // the WAL file after the last commit
  // Commits whose WAL frames may not be on stable storage yet, since when.
  bool unsynced_ = false;
  std::chrono::steady_clock::time_point unsynced_since_;
  // What the open transaction changed, for the fall-back to memory.
  std::vector<std::pair<StreamId, Entry>> pending_appends_;
  std::vector<std::uint64_t> pending_removes_;

  std::atomic<MemoryOutbox*> memory_{nullptr};
  std::unique_ptr<MemoryOutbox> memory_owner_;
  logging::LogThrottle full_log_;
  // The checkpoint's own connection, used by its runs alone (one at a time)
  // and closed by Close once none is in flight.
  sqlite3* ckpt_db_ = nullptr;
  bool ckpt_wanted_ = false;  // the WAL has grown: fold it into the database

  // Set and reset (by Close) while the lock is not held; used under the lock
  // while the store is open.
  async::TimerPtr flush_timer_;
  async::TimerPtr ckpt_timer_;
  // Taken without mu_, or inside it, never the other way round.
  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;  // a job ended
  Job flush_job_;
  Job ckpt_job_;
  bool jobs_stopped_ = false;  // Close began: no new runs
  int dir_lock_fd_ = -1;       // the directory, locked while the store is open
};

}  // namespace dpx::outbox
