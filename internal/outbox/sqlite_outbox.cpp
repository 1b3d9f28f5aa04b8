#include "internal/outbox/sqlite_outbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "pkg/logging/logger.h"

namespace dpx::outbox {

const errors::Error kStoreUnavailable =
    errors::New("outbox store is in use by another process or read-only");

namespace {

constexpr std::uint64_t kPageSize = 4096;
constexpr std::uint64_t kWalFrameHeader = 24;
constexpr std::uint64_t kWalHeader = 32;
constexpr std::uint64_t kMiB = 1024 * 1024;
// Pages a transaction writes besides the entries' own: interior pages of the
// table and the index, the id sequence, the file header.
constexpr std::uint64_t kTransactionPages = 16;
// How long the check at open may take.
constexpr std::chrono::milliseconds kCheckTime(500);

std::size_t Index(StreamId stream) { return static_cast<std::size_t>(stream); }

std::int64_t ToNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
std::chrono::system_clock::time_point FromNanos(std::int64_t ns) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(ns)));
}

errors::Error SqliteError(sqlite3* db, std::string_view what, int rc) {
  return errors::Errorf("{}: {} ({})", what, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
}

// Resets a statement (and its bindings) however the scope is left, unless
// the database was closed meanwhile (a fault moved the outbox to memory and
// finalized the statements).
template <typename Owner>
class Reset {
 public:
  Reset(const Owner& owner, sqlite3_stmt* s) : owner_(owner), s_(s) {}
  ~Reset() {
    if (!owner_) return;
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Reset(const Reset&) = delete;
  Reset& operator=(const Reset&) = delete;

 private:
  const Owner& owner_;
  sqlite3_stmt* s_;
};

// Closes the directory (and so releases its lock) unless handed on.
struct DirectoryLock {
  explicit DirectoryLock(int f) : fd(f) {}
  ~DirectoryLock() {
    if (fd >= 0) ::close(fd);
  }
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  int fd;
};

bool IsUnavailable(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_READONLY;
}

}  // namespace

DiskBudget DiskBudget::For(std::uint64_t max_size_mb) {
  DiskBudget b;
  b.total = std::max<std::uint64_t>(max_size_mb, 1) * kMiB;
  b.wal = b.total / 4;
  b.fixed = 64 * 1024;
  b.data = b.total - b.wal - b.fixed;
  b.transaction = std::min<std::uint64_t>(b.wal / 4, kMiB);
  return b;
}

struct SqliteOutbox::Statements {
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* peek = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* oldest = nullptr;

  ~Statements() {
    for (auto* s : {insert, peek, remove, oldest}) sqlite3_finalize(s);
  }
};

errors::Result<std::unique_ptr<SqliteOutbox>> SqliteOutbox::Open(const std::string& path,
                                                                 const Config& cfg,
                                                                 async::Dispatcher& dispatcher) {
  // One process at a time: the directory is locked for as long as the store
  // is open (the lock goes with the process).
  const auto dir = std::filesystem::path(path).parent_path();
  DirectoryLock lock(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (lock.fd < 0 || ::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    return errors::Wrap(kStoreUnavailable,
                        errors::Errorf("cannot lock {}: {}", dir.string(), std::strerror(errno)));
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    auto err = SqliteError(db, "cannot open " + path, rc);
    sqlite3_close(db);
    return err;
  }
  auto fail = [&](std::string_view what, int code) -> errors::Error {
    auto err = SqliteError(db, what, code);
    sqlite3_close(db);
    if (IsUnavailable(code)) return errors::Wrap(kStoreUnavailable, err);
    return err;
  };
  sqlite3_extended_result_codes(db, 1);
  // page_size and auto_vacuum take effect only on a new file. The
  // checkpoint's connection may hold the WAL's locks for a moment.
  sqlite3_busy_timeout(db, 10000);
  static constexpr const char* kSetup =
      "PRAGMA page_size=4096;"
      "PRAGMA auto_vacuum=INCREMENTAL;"
      "PRAGMA journal_mode=WAL;"
      "PRAGMA wal_autocheckpoint=0;"
      "PRAGMA cache_size=-2048;";
  rc = sqlite3_exec(db, kSetup, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail("cannot set up " + path, rc);
  // With an interval, a commit writes the WAL without syncing it (a killed
  // process loses nothing committed) and the WAL is synced every interval;
  // without one, every commit syncs it.
  rc = sqlite3_exec(
      db, cfg.sync_interval.count() > 0 ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL",
      nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail("cannot set up " + path, rc);

  // quick_check answers "ok" or the problems it found. It reads every page,
  // which takes seconds for a large store on a cold disk, so it is cut short
  // after kCheckTime to keep the start quick: pages it did not reach are
  // checked as they are read, and corruption found then moves the store
  // aside at that point.
  {
    const auto deadline = std::chrono::steady_clock::now() + kCheckTime;
    sqlite3_progress_handler(
        db, 1000,
        [](void* d) {
          return std::chrono::steady_clock::now() >
                         *static_cast<const std::chrono::steady_clock::time_point*>(d)
                     ? 1
                     : 0;
        },
        const_cast<std::chrono::steady_clock::time_point*>(&deadline));
    sqlite3_stmt* check = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &check, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(check);
    std::string answer;
    if (rc == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(check, 0);
      answer = text ? reinterpret_cast<const char*>(text) : "";
      rc = SQLITE_OK;
    }
    sqlite3_finalize(check);
    sqlite3_progress_handler(db, 0, nullptr, nullptr);
    if (rc == SQLITE_INTERRUPT) {
      logging::Info("outbox store check cut short to start in time",
                    {{"path", path}, {"after_ms", static_cast<std::int64_t>(kCheckTime.count())}});
    } else if (rc != SQLITE_OK) {
      return fail("cannot check " + path, rc);
    } else if (answer != "ok") {
      sqlite3_close(db);
      return errors::Errorf("check of {} failed: {}", path, answer);
    }
  }
  // The journal mode is not set on a file that is not a database.
  {
    sqlite3_stmt* mode = nullptr;
    rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr);
    if (rc != SQLITE_OK) return fail("cannot read the journal mode of " + path, rc);
    std::string answer;
    if (sqlite3_step(mode) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(mode, 0);
      answer = text ? reinterpret_cast<const char*>(text) : "";
    }
    sqlite3_finalize(mode);
    if (answer != "wal") {
      sqlite3_close(db);
      return errors::Errorf("{} is not in WAL mode (\"{}\")", path, answer);
    }
  }
  static constexpr const char* kSchema =
      "CREATE TABLE IF NOT EXISTS entries ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " stream INTEGER NOT NULL,"
      " sequence INTEGER NOT NULL,"
      " appended INTEGER NOT NULL,"
      " size INTEGER NOT NULL,"
      " payload BLOB NOT NULL);"
      "CREATE INDEX IF NOT EXISTS entries_by_stream ON entries(stream, id, size);"
      "DELETE FROM entries WHERE stream NOT IN (0, 1, 2);";
  rc = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail("cannot make the tables of " + path, rc);

  std::unique_ptr<SqliteOutbox> box(new SqliteOutbox(db, path, cfg, dispatcher));
  auto& st = *box->stmts_;
  struct {
    const char* sql;
    sqlite3_stmt** stmt;
  } statements[] = {
      {"INSERT INTO entries (id, stream, sequence, appended, size, payload)"
       " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
       &st.insert},
      {"SELECT id, sequence, appended, payload FROM entries"
       " WHERE stream = ?1 AND id > ?2 ORDER BY id LIMIT ?3",
       &st.peek},
      {"DELETE FROM entries WHERE id = ?1 AND stream = ?2 RETURNING size", &st.remove},
      {"SELECT id, size, appended FROM entries WHERE stream = ?1 ORDER BY id LIMIT 1", &st.oldest},
  };
  for (auto& s : statements) {
    rc = sqlite3_prepare_v3(db, s.sql, -1, SQLITE_PREPARE_PERSISTENT, s.stmt, nullptr);
    if (rc != SQLITE_OK) {
      auto err = SqliteError(db, "cannot prepare the statements of " + path, rc);
      box->stmts_.reset();
      box->db_ = nullptr;
      sqlite3_close(db);
      return err;
    }
  }

  // The counts per stream come from the index alone, and the next id from
  // the id sequence, which keeps the highest id ever given out.
  sqlite3_stmt* counts = nullptr;
  rc = sqlite3_prepare_v2(db,
                          "SELECT stream, count(*), total(size), max(id) FROM entries"
                          " GROUP BY stream",
                          -1, &counts, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(counts)) == SQLITE_ROW) {
      const auto stream = sqlite3_column_int64(counts, 0);
      if (stream < 0 || stream >= static_cast<std::int64_t>(kStreamCount)) continue;
      auto& s = box->streams_[stream];
      s.messages = static_cast<std::uint64_t>(sqlite3_column_int64(counts, 1));
      s.bytes = static_cast<std::uint64_t>(sqlite3_column_double(counts, 2));
      s.cost = 2 * (s.bytes + s.messages * kDiskEntryOverhead);
      s.last_id = static_cast<std::uint64_t>(sqlite3_column_int64(counts, 3));
      box->used_ += s.cost;
      box->next_id_ = std::max(box->next_id_, s.last_id + 1);
    }
    rc = rc == SQLITE_DONE ? SQLITE_OK : rc;
  }
  sqlite3_finalize(counts);
  if (rc == SQLITE_OK) {
    sqlite3_stmt* seq = nullptr;
    rc = sqlite3_prepare_v2(db, "SELECT seq FROM sqlite_sequence WHERE name = 'entries'", -1, &seq,
                            nullptr);
    if (rc == SQLITE_OK) {
      if ((rc = sqlite3_step(seq)) == SQLITE_ROW) {
        box->next_id_ =
            std::max(box->next_id_, static_cast<std::uint64_t>(sqlite3_column_int64(seq, 0)) + 1);
      }
      rc = rc == SQLITE_ROW || rc == SQLITE_DONE ? SQLITE_OK : rc;
    }
    sqlite3_finalize(seq);
  }
  if (rc != SQLITE_OK) {
    auto err = SqliteError(db, "cannot count the entries of " + path, rc);
    box->stmts_.reset();
    box->db_ = nullptr;
    sqlite3_close(db);
    return err;
  }
  // The checkpoint's own connection: checkpoints run beside appends.
  rc = sqlite3_open_v2(path.c_str(), &box->ckpt_db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                       nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(box->ckpt_db_, 1);
    rc = sqlite3_exec(box->ckpt_db_, "PRAGMA synchronous=NORMAL; PRAGMA cache_size=-64", nullptr,
                      nullptr, nullptr);
  }
  if (rc != SQLITE_OK) {
    auto err = SqliteError(box->ckpt_db_, "cannot open a second connection to " + path, rc);
    sqlite3_close(box->ckpt_db_);
    box->ckpt_db_ = nullptr;
    box->stmts_.reset();
    box->db_ = nullptr;
    sqlite3_close(db);
    return err;
  }
  box->dir_lock_fd_ = std::exchange(lock.fd, -1);
  return box;
}

SqliteOutbox::SqliteOutbox(sqlite3* db, std::string path, const Config& cfg,
                           async::Dispatcher& dispatcher)
    : path_(std::move(path)),
      cfg_(cfg),
      budget_(DiskBudget::For(cfg.max_size_mb)),
      db_(db),
      stmts_(std::make_unique<Statements>()),
      dispatcher_(dispatcher),
      // Sooner with a shorter interval.
      commit_delay_(std::min<std::chrono::steady_clock::duration>(
          kCommitDelay, std::max(cfg.sync_interval, std::chrono::milliseconds(0)))) {
  flush_timer_ = dispatcher_.CreateTimer([this] { StartJob(flush_job_, &SqliteOutbox::Flush); });
  ckpt_timer_ = dispatcher_.CreateTimer([this] { StartJob(ckpt_job_, &SqliteOutbox::Checkpoint); });
  sqlite3_wal_hook(
      db_,
      [](void* self, sqlite3*, const char*, int pages) {
        static_cast<SqliteOutbox*>(self)->wal_bytes_ =
            kWalHeader + static_cast<std::uint64_t>(pages) * (kPageSize + kWalFrameHeader);
        return SQLITE_OK;
      },
      this);
}

SqliteOutbox::~SqliteOutbox() { Close(); }

void SqliteOutbox::CloseDatabaseLocked() {
  stmts_.reset();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  in_txn_ = false;
}

bool SqliteOutbox::PrepareWriteLocked(std::uint64_t charge) {
  // The WAL stays within its share: when this write could take it over,
  // what is pending is committed and the WAL folded into the database
  // first.
  const std::uint64_t extra = kTransactionPages * (kPageSize + kWalFrameHeader);
  if (wal_bytes_ + pending_charge_ + charge + extra > budget_.wal && (in_txn_ || wal_bytes_ > 0)) {
    if (in_txn_ && !CommitLocked()) return false;
    if (wal_bytes_ > 0) {
      // The disk does not keep up (or the share is small): the writer folds
      // the WAL into the database itself, after the checkpoint in flight on
      // a worker (SQLite answers busy at once for that one, so it is
      // polled); still busy after a few seconds, the WAL grows past its
      // share for a moment.
      int rc = SQLITE_BUSY;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (true) {
        rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (rc == SQLITE_OK) {
        wal_bytes_ = 0;
        unsynced_ = false;
      } else if ((rc & 0xff) != SQLITE_BUSY) {
        FailLocked("checkpoint", rc);
        return false;
      }
    }
  }
  if (!in_txn_) {
    const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      FailLocked("begin", rc);
      return false;
    }
    in_txn_ = true;
    txn_began_ = Now();
    // Without an interval, Append and Remove commit before they return.
    if (cfg_.sync_interval.count() > 0) flush_timer_->EnableAfter(commit_delay_);
  }
  pending_charge_ += charge;
  return true;
}

bool SqliteOutbox::CommitLocked() {
  if (!in_txn_) return true;
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    FailLocked("commit", rc);
    return false;
  }
  in_txn_ = false;
  pending_charge_ = 0;
  pending_appends_.clear();
  pending_removes_.clear();
  bool arm = false;
  if (cfg_.sync_interval.count() > 0 && !unsynced_) {
    unsynced_ = true;
    unsynced_since_ = txn_began_;
    arm = true;
  }
  if (wal_bytes_ >= budget_.wal / 4 && !ckpt_wanted_) {
    ckpt_wanted_ = true;
    arm = true;
  }
  if (arm) ArmCheckpointLocked();
  return true;
}

bool SqliteOutbox::SyncLocked() {
  if (!CommitLocked()) return false;
  if (!unsynced_) return true;
  sqlite3_file* wal = nullptr;
  int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal);
  if (rc == SQLITE_OK && wal && wal->pMethods) rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
  if (rc != SQLITE_OK) {
    FailLocked("sync", rc);
    return false;
  }
  unsynced_ = false;
  return true;
}

bool SqliteOutbox::RemoveLocked(StreamId stream, std::uint64_t id, std::uint64_t* size) {
  auto* s = stmts_->remove;
  Reset reset(stmts_, s);
  sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(id));
  sqlite3_bind_int(s, 2, static_cast<int>(stream));
  int rc = sqlite3_step(s);
  bool found = false;
  if (rc == SQLITE_ROW) {
    found = true;
    *size = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    rc = sqlite3_step(s);
  }
  if (rc != SQLITE_DONE) {
    FailLocked("remove", rc);
    return false;
  }
  if (!found) return true;
  auto& st = streams_[Index(stream)];
  const auto cost = DiskCost(*size);
  st.messages -= 1;
  st.bytes -= *size;
  st.cost -= cost;
  used_ -= cost;
  if (!st.oldest_known || st.oldest_id == id || st.messages == 0) st.oldest_known = false;
  pending_removes_.push_back(id);
  return true;
}

bool SqliteOutbox::DropOldestLocked(StreamId stream, std::uint64_t* dropped) {
  auto* s = stmts_->oldest;
  std::uint64_t id = 0;
  std::uint64_t size = 0;
  {
    Reset reset(stmts_, s);
    sqlite3_bind_int(s, 1, static_cast<int>(stream));
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      // The counts say there is one; a store that disagrees is broken.
      FailLocked("drop", SQLITE_CORRUPT);
      return false;
    }
    if (rc != SQLITE_ROW) {
      FailLocked("drop", rc);
      return false;
    }
    id = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    size = static_cast<std::uint64_t>(sqlite3_column_int64(s, 1));
  }
  if (!PrepareWriteLocked(std::max(DiskCost(size), kPageSize))) return false;
  std::uint64_t removed_size = 0;
  if (!RemoveLocked(stream, id, &removed_size)) return false;
  ++streams_[Index(stream)].dropped_full;
  ++*dropped;
  return true;
}

errors::Error SqliteOutbox::DoAppend(StreamId stream, std::int64_t sequence, std::string payload) {
  {
    std::unique_lock lock(mu_);
    if (closed_) return errors::New("outbox is closed");
    if (auto* mem = memory_.load(std::memory_order_acquire)) {
      lock.unlock();
      return mem->Append(stream, sequence, std::move(payload));
    }
    const auto cost = DiskCost(payload.size());
    // The WAL must hold the entry, and the drops it needs, in one go.
    if (cost > budget_.data || cost > budget_.wal / 4) {
      return errors::Errorf("message of {} bytes does not fit in the outbox of {} MiB",
                            payload.size(), cfg_.max_size_mb);
    }
    std::uint64_t dropped = 0;
    StreamId victim = stream;
    bool ok = true;
    while (ok && used_ + cost > budget_.data) {
      if (streams_[Index(victim)].messages == 0) {
        victim = stream;
        if (streams_[Index(stream)].messages == 0) {
          for (auto s : kStreams) {
            if (streams_[Index(s)].cost > streams_[Index(victim)].cost) victim = s;
          }
        }
      }
      ok = DropOldestLocked(victim, &dropped);
    }
    if (dropped > 0) {
      full_log_.Warning("outbox full: dropped the oldest messages",
                        {{"stream", StreamName(victim)},
                         {"dropped", dropped},
                         {"max_size_mb", cfg_.max_size_mb},
                         {"path", path_}});
    }
    Entry e;
    e.id = next_id_;
    e.sequence = sequence;
    e.appended = std::chrono::system_clock::now();
    if (ok && PrepareWriteLocked(cost)) {
      auto* s = stmts_->insert;
      Reset reset(stmts_, s);
      sqlite3_bind_int64(s, 1, static_cast<std::int64_t>(e.id));
      sqlite3_bind_int(s, 2, static_cast<int>(stream));
      sqlite3_bind_int64(s, 3, sequence);
      sqlite3_bind_int64(s, 4, ToNanos(e.appended));
      sqlite3_bind_int64(s, 5, static_cast<std::int64_t>(payload.size()));
      sqlite3_bind_blob(s, 6, payload.data(), static_cast<int>(payload.size()), SQLITE_STATIC);
      const int rc = sqlite3_step(s);
      if (rc != SQLITE_DONE) {
        FailLocked("append", rc);
        ok = false;
      }
    } else {
      ok = false;
    }
    if (ok) {
      ++next_id_;
      auto& st = streams_[Index(stream)];
      st.messages += 1;
      st.bytes += payload.size();
      st.cost += cost;
      st.last_id = e.id;
      used_ += cost;
      if (st.messages == 1) st.oldest_known = false;
      e.payload = std::move(payload);
      pending_appends_.emplace_back(stream, std::move(e));
      if (cfg_.sync_interval.count() <= 0 || pending_charge_ >= budget_.transaction) {
        CommitLocked();
      }
    }
    if (!ok) {
      // The store failed on the way: the entry goes to the memory that took
      // over.
      auto* mem = memory_.load(std::memory_order_acquire);
      lock.unlock();
      cv_.notify_all();
      if (!mem) return errors::New("outbox is closed");
      return mem->Append(stream, sequence, std::move(payload));
    }
  }
  cv_.notify_all();
  return {};
}

std::vector<Entry> SqliteOutbox::Peek(StreamId stream, std::uint64_t after_id, std::size_t max) {
  std::unique_lock lock(mu_);
  if (auto* mem = memory_.load(std::memory_order_acquire)) {
    lock.unlock();
    return mem->Peek(stream, after_id, max);
  }
  std::vector<Entry> out;
  if (closed_ || max == 0) return out;
  const auto& st = streams_[Index(stream)];
  if (st.messages == 0 || st.last_id <= after_id) return out;
  out.reserve(std::min<std::size_t>(max, st.messages));
  int rc;
  {
    auto* s = stmts_->peek;
    Reset reset(stmts_, s);
    sqlite3_bind_int(s, 1, static_cast<int>(stream));
    sqlite3_bind_int64(s, 2,
                       static_cast<std::int64_t>(std::min<std::uint64_t>(
                           after_id, static_cast<std::uint64_t>(INT64_MAX))));
    sqlite3_bind_int64(
        s, 3,
        static_cast<std::int64_t>(std::min<std::size_t>(max, static_cast<std::size_t>(INT64_MAX))));
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      Entry e;
      e.id = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
      e.sequence = sqlite3_column_int64(s, 1);
      e.appended = FromNanos(sqlite3_column_int64(s, 2));
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(s, 3));
      const int n = sqlite3_column_bytes(s, 3);
      if (blob && n > 0) e.payload.assign(blob, static_cast<std::size_t>(n));
      out.push_back(std::move(e));
    }
  }
  if (rc != SQLITE_DONE) {
    FailLocked("peek", rc);
    auto* mem = memory_.load(std::memory_order_acquire);
    lock.unlock();
    if (!mem) return {};
    return mem->Peek(stream, after_id, max);
  }
  return out;
}

void SqliteOutbox::Remove(StreamId stream, std::uint64_t id, Outcome outcome) {
  std::unique_lock lock(mu_);
  if (auto* mem = memory_.load(std::memory_order_acquire)) {
    lock.unlock();
    mem->Remove(stream, id, outcome);
    return;
  }
  if (closed_ || id == 0) return;
  auto& st = streams_[Index(stream)];
  if (st.messages == 0 || id > st.last_id) return;
  // A removal rewrites the page that held the entry.
  if (!PrepareWriteLocked(kPageSize)) {
    auto* mem = memory_.load(std::memory_order_acquire);
    lock.unlock();
    if (mem) mem->Remove(stream, id, outcome);
    return;
  }
  std::uint64_t size = 0;
  const auto before = st.messages;
  if (!RemoveLocked(stream, id, &size)) {
    auto* mem = memory_.load(std::memory_order_acquire);
    lock.unlock();
    if (mem) mem->Remove(stream, id, outcome);
    return;
  }
  if (st.messages < before) {
    if (outcome == Outcome::kSent) {
      ++st.sent;
    } else {
      ++st.dropped_refused;
    }
  }
  if (cfg_.sync_interval.count() <= 0 || pending_charge_ >= budget_.transaction) CommitLocked();
}

bool SqliteOutbox::WaitForEntries(StreamId stream, std::uint64_t after_id,
                                  const async::StopSignal& stop,
                                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  const auto& st = streams_[Index(stream)];
  const bool has = cv_.wait_until(lock, stop.Token(), deadline, [&] {
    return closed_ || memory_.load(std::memory_order_acquire) != nullptr ||
           (st.messages > 0 && st.last_id > after_id);
  });
  if (auto* mem = memory_.load(std::memory_order_acquire)) {
    lock.unlock();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return mem->WaitForEntries(stream, after_id, stop,
                               std::max(left, std::chrono::milliseconds(0)));
  }
  return has && !closed_;
}

void SqliteOutbox::ReadOldestLocked(StreamId stream) const {
  auto& st = streams_[Index(stream)];
  if (st.oldest_known) return;
  st.oldest.reset();
  st.oldest_id = 0;
  if (st.messages == 0 || !stmts_) {
    st.oldest_known = st.messages == 0;
    return;
  }
  auto* s = stmts_->oldest;
  Reset reset(stmts_, s);
  sqlite3_bind_int(s, 1, static_cast<int>(stream));
  if (sqlite3_step(s) == SQLITE_ROW) {
    st.oldest_id = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
    st.oldest = FromNanos(sqlite3_column_int64(s, 2));
    st.oldest_known = true;
  }
}

StreamStats SqliteOutbox::Stats(StreamId stream) const {
  std::unique_lock lock(mu_);
  if (auto* mem = memory_.load(std::memory_order_acquire)) {
    lock.unlock();
    return mem->Stats(stream);
  }
  ReadOldestLocked(stream);
  const auto& st = streams_[Index(stream)];
  StreamStats s;
  s.messages = st.messages;
  s.bytes = st.bytes;
  s.oldest = st.oldest;
  s.sent = st.sent;
  s.dropped_full = st.dropped_full;
  s.dropped_refused = st.dropped_refused;
  return s;
}

void SqliteOutbox::Sync() {
  std::lock_guard lock(mu_);
  if (memory_.load(std::memory_order_acquire) || closed_) return;
  SyncLocked();
}

std::chrono::steady_clock::time_point SqliteOutbox::Now() const {
  return dispatcher_.TimeSource().MonotonicTime();
}

void SqliteOutbox::ArmCheckpointLocked() {
  if (ckpt_wanted_) {
    ckpt_timer_->EnableAfter(std::chrono::nanoseconds::zero());
  } else if (unsynced_) {
    ckpt_timer_->EnableAfter(unsynced_since_ + cfg_.sync_interval - Now());
  }
}

// Ends the job when its run was dropped without running (the loop stopped
// first), so that Close does not wait for it.
class SqliteOutbox::JobTicket {
 public:
  JobTicket(SqliteOutbox* box, Job* job) : box_(box), job_(job) {}
  ~JobTicket() {
    if (box_) box_->EndJob(*job_);
  }
  JobTicket(const JobTicket&) = delete;
  JobTicket& operator=(const JobTicket&) = delete;
  // The run ran: the box may be gone by the time the ticket is.
  void Used() { box_ = nullptr; }

 private:
  SqliteOutbox* box_;
  Job* job_;
};

void SqliteOutbox::StartJob(Job& job, void (SqliteOutbox::*run)()) {
  {
    std::lock_guard lock(jobs_mu_);
    if (jobs_stopped_) return;
    if (job.running) {
      job.again = true;
      return;
    }
    job.running = true;
  }
  auto ticket = std::make_shared<JobTicket>(this, &job);
  dispatcher_.RunLocal(
      [this, &job, run, ticket] {
        for (;;) {
          (this->*run)();
          std::lock_guard lock(jobs_mu_);
          if (!job.again || jobs_stopped_) break;
          job.again = false;
        }
        ticket->Used();
        EndJob(job);
      },
      nullptr);
}

void SqliteOutbox::EndJob(Job& job) {
  // Notified under the lock: Close may destroy the box as soon as it sees
  // the job ended.
  std::lock_guard lock(jobs_mu_);
  job.running = false;
  job.again = false;
  jobs_cv_.notify_all();
}

void SqliteOutbox::Flush() {
  // A transaction is committed commit_delay_ after its first write, which
  // set the timer; one that began after that write gets its own.
  std::lock_guard lock(mu_);
  if (closed_ || memory_.load(std::memory_order_acquire) || !in_txn_) return;
  const auto due = txn_began_ + commit_delay_;
  const auto now = Now();
  if (now < due) {
    flush_timer_->EnableAfter(due - now);
    return;
  }
  CommitLocked();
}

void SqliteOutbox::Checkpoint() {
  // On its own connection and without the lock, so that appends go on
  // meanwhile: the checkpoint syncs the WAL (sync_interval after the first
  // commit not on disk yet) and folds it into the database (when it has
  // grown), and the writer starts the WAL over.
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (memory_.load(std::memory_order_acquire)) {
    // The store is given up: its connections go.
    lock.unlock();
    if (ckpt_db_) sqlite3_close_v2(ckpt_db_);
    ckpt_db_ = nullptr;
    return;
  }
  const bool sync_due = unsynced_ && Now() >= unsynced_since_ + cfg_.sync_interval;
  if (!ckpt_wanted_ && !sync_due) {
    ArmCheckpointLocked();
    return;
  }
  // Everything committed until now is covered by the sync below.
  ckpt_wanted_ = false;
  unsynced_ = false;
  lock.unlock();
  int rc =
      sqlite3_wal_checkpoint_v2(ckpt_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if ((rc & 0xff) == SQLITE_BUSY) rc = SQLITE_OK;  // another checkpoint runs: sync anyway
  // The checkpoint syncs the WAL only when it has frames to copy: the sync
  // here covers the rest.
  bool synced = false;
  if (rc == SQLITE_OK) {
    sqlite3_file* wal = nullptr;
    if (sqlite3_file_control(ckpt_db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) == SQLITE_OK &&
        wal && wal->pMethods) {
      rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
      synced = rc == SQLITE_OK;
    }
  }
  lock.lock();
  if (closed_ || memory_.load(std::memory_order_acquire)) return;
  if (rc != SQLITE_OK) {
    FailLocked("checkpoint", rc);
    return;
  }
  if (!synced) {
    // This connection has no WAL open: sync through the writer's.
    unsynced_ = true;
    if (!SyncLocked()) return;
  }
  // Commits made meanwhile wait for the next run.
  ArmCheckpointLocked();
}

void SqliteOutbox::Close() {
  {
    std::lock_guard lock(mu_);
    if (!closed_ && !memory_.load(std::memory_order_acquire)) SyncLocked();
    closed_ = true;
  }
  cv_.notify_all();
  // No new runs, then none in flight: the timers' callbacks only queue runs
  // (and take no lock of the store), and what a run finds after closed_ it
  // leaves alone.
  {
    std::lock_guard lock(jobs_mu_);
    jobs_stopped_ = true;
  }
  flush_timer_.reset();
  ckpt_timer_.reset();
  {
    std::unique_lock lock(jobs_mu_);
    jobs_cv_.wait(lock, [&] { return !flush_job_.running && !ckpt_job_.running; });
  }
  if (ckpt_db_) sqlite3_close_v2(ckpt_db_);
  ckpt_db_ = nullptr;
  {
    // The last connection to close folds the WAL into the database.
    std::lock_guard lock(mu_);
    CloseDatabaseLocked();
    if (dir_lock_fd_ >= 0) ::close(dir_lock_fd_);
    dir_lock_fd_ = -1;
  }
  if (auto* mem = memory_.load(std::memory_order_acquire)) mem->Close();
}

void SqliteOutbox::FailLocked(const char* operation, int rc) {
  if (memory_.load(std::memory_order_acquire)) return;
  const auto cause = SqliteError(db_, operation, rc);
  logging::Error("outbox store failed: keeping the messages in memory from now on",
                 {{"path", path_}, {"operation", operation}, {"error", cause}});
  auto mem = std::make_unique<MemoryOutbox>(budget_.total, next_id_);

  // What the open transaction held is kept as it was, whether or not the
  // database still has it after the roll-back.
  std::unordered_set<std::uint64_t> removed(pending_removes_.begin(), pending_removes_.end());
  std::map<std::uint64_t, std::pair<StreamId, Entry>> keep;
  for (auto& [stream, e] : pending_appends_) {
    if (!removed.count(e.id)) keep.emplace(e.id, std::make_pair(stream, std::move(e)));
  }
  pending_appends_.clear();
  pending_removes_.clear();
  if (in_txn_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  in_txn_ = false;

  // Everything the database still gives back, as far as it can be read.
  sqlite3_stmt* all = nullptr;
  if (db_ && sqlite3_prepare_v2(db_,
                                "SELECT stream, id, sequence, appended, payload FROM entries"
                                " ORDER BY id",
                                -1, &all, nullptr) == SQLITE_OK) {
    while (sqlite3_step(all) == SQLITE_ROW) {
      const auto stream = sqlite3_column_int64(all, 0);
      Entry e;
      e.id = static_cast<std::uint64_t>(sqlite3_column_int64(all, 1));
      if (stream < 0 || stream >= static_cast<std::int64_t>(kStreamCount) || removed.count(e.id) ||
          keep.count(e.id)) {
        continue;
      }
      e.sequence = sqlite3_column_int64(all, 2);
      e.appended = FromNanos(sqlite3_column_int64(all, 3));
      const auto* blob = static_cast<const char*>(sqlite3_column_blob(all, 4));
      const int n = sqlite3_column_bytes(all, 4);
      if (blob && n > 0) e.payload.assign(blob, static_cast<std::size_t>(n));
      keep.emplace(e.id, std::make_pair(static_cast<StreamId>(stream), std::move(e)));
    }
  }
  sqlite3_finalize(all);
  for (auto& [id, se] : keep) mem->Restore(se.first, std::move(se.second));
  for (auto s : kStreams) {
    const auto& st = streams_[Index(s)];
    StreamStats before;
    before.sent = st.sent;
    before.dropped_full = st.dropped_full;
    before.dropped_refused = st.dropped_refused;
    mem->AddCounters(s, before);
  }
  CloseDatabaseLocked();
  // A store found broken is not opened again at the next start.
  const int primary = rc & 0xff;
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
    const auto aside = MoveAside(path_, std::chrono::system_clock::now());
    logging::Error("outbox store is corrupt: moved aside, a fresh one is made at the next start",
                   {{"path", path_}, {"moved_to", aside}});
  }
  memory_owner_ = std::move(mem);
  memory_.store(memory_owner_.get(), std::memory_order_release);
  // The checkpoint's connection goes too, once no checkpoint uses it.
  if (!closed_ && ckpt_timer_) ckpt_timer_->EnableAfter(std::chrono::nanoseconds::zero());
  cv_.notify_all();
}

}  // namespace dpx::outbox
