// Accepting 1 KB messages into the outbox on disk (sync_interval 1 s) as a
// ratio to a bare loop of SQLite inserts into the same kind of table with
// the same pragmas and the same commit cadence, measured in alternating
// rounds of the same run; and what a store of 100,000 entries costs at
// start: the time to open it and the resident memory beside an empty one.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/outbox/outbox.h"
#include "internal/outbox/sqlite_outbox.h"
#include "pkg/async/event_loop.h"

namespace dpx::outbox {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "outbox_bench.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr int kRound = 20000;
const std::string kPayload(1000, 'm');

// Messages per second into a fresh outbox, until all are on disk, and the
// longest a single Append took (it waits while a commit, a sync or a
// checkpoint holds the store).
struct Accepted {
  double per_s;
  double max_append_us;
};
Accepted OutboxRound() {
  const auto dir = TempDir();
  Config cfg;
  cfg.directory = dir.string();
  async::EventLoop loop;
  auto box = Open(cfg, loop);
  Clock::duration longest{};
  const auto start = Clock::now();
  for (int i = 0; i < kRound; ++i) {
    const auto t = Clock::now();
    if (!box->Append(StreamId::kShoreJRU, i, kPayload).ok()) std::abort();
    longest = std::max(longest, Clock::now() - t);
  }
  box->Sync();
  const auto took = Clock::now() - start;
  box.reset();
  fs::remove_all(dir);
  return {kRound / Seconds(took), Seconds(longest) * 1e6};
}

void Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// The same inserts without the outbox: the same pragmas and table (WAL,
// synchronous=NORMAL as with an interval), a commit when a transaction
// reaches the outbox's transaction share of a 64 MiB budget, and the WAL
// synced at the end. With `checkpoints`, a truncating checkpoint whenever
// the WAL reaches half its share, inline, as a store that keeps its budget
// without a second thread would; without, none at all (the WAL of a round
// fits on this disk, not in the budget).
double BareRound(bool checkpoints) {
  const auto dir = TempDir();
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "bare.db").c_str(), &db) != SQLITE_OK) std::abort();
  Exec(db,
       "PRAGMA locking_mode=EXCLUSIVE; PRAGMA page_size=4096; PRAGMA auto_vacuum=INCREMENTAL;"
       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA wal_autocheckpoint=0;"
       "PRAGMA cache_size=-2048;"
       "CREATE TABLE entries (id INTEGER PRIMARY KEY AUTOINCREMENT, stream INTEGER NOT NULL,"
       " sequence INTEGER NOT NULL, appended INTEGER NOT NULL, size INTEGER NOT NULL,"
       " payload BLOB NOT NULL);"
       "CREATE INDEX entries_by_stream ON entries(stream, id, size);");
  const auto budget = DiskBudget::For(64);
  const int per_commit = static_cast<int>(budget.transaction / DiskCost(kPayload.size()));
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO entries (id, stream, sequence, appended, size, payload)"
                     " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                     -1, &insert, nullptr);
  std::uint64_t wal = 0;
  const auto start = Clock::now();
  Exec(db, "BEGIN IMMEDIATE");
  for (int i = 0; i < kRound; ++i) {
    sqlite3_bind_int64(insert, 1, i + 1);
    sqlite3_bind_int(insert, 2, 1);
    sqlite3_bind_int64(insert, 3, i);
    sqlite3_bind_int64(insert, 4, Clock::now().time_since_epoch().count());
    sqlite3_bind_int64(insert, 5, static_cast<std::int64_t>(kPayload.size()));
    sqlite3_bind_blob(insert, 6, kPayload.data(), static_cast<int>(kPayload.size()), SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
    sqlite3_reset(insert);
    wal += DiskCost(kPayload.size());
    if ((i + 1) % per_commit == 0) {
      Exec(db, "COMMIT");
      if (checkpoints && wal >= budget.wal / 2) {
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
        wal = 0;
      }
      Exec(db, "BEGIN IMMEDIATE");
    }
  }
  Exec(db, "COMMIT");
  // On stable storage, as the outbox's Sync puts them.
  sqlite3_file* wal_file = nullptr;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal_file);
  if (wal_file && wal_file->pMethods) wal_file->pMethods->xSync(wal_file, SQLITE_SYNC_NORMAL);
  const auto took = Clock::now() - start;
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove_all(dir);
  return kRound / Seconds(took);
}

void BmAccept1KbMessagesVsBareInserts(benchmark::State& state) {
  double outbox = 0;
  double bare = 0;
  double bare_checkpointed = 0;
  double longest_us = 0;
  int rounds = 0;
  for (auto _ : state) {
    // Alternating which goes first evens out what the file system carries
    // over from one round to the next.
    Accepted a{};
    if (rounds % 2 == 0) {
      bare += BareRound(false);
      bare_checkpointed += BareRound(true);
      a = OutboxRound();
    } else {
      a = OutboxRound();
      bare_checkpointed += BareRound(true);
      bare += BareRound(false);
    }
    outbox += a.per_s;
    longest_us = std::max(longest_us, a.max_append_us);
    ++rounds;
  }
  state.counters["outbox_msgs_per_s"] = outbox / rounds;
  state.counters["bare_inserts_per_s"] = bare / rounds;
  state.counters["ratio"] = outbox / bare;
  state.counters["bare_checkpointed_per_s"] = bare_checkpointed / rounds;
  state.counters["ratio_checkpointed"] = outbox / bare_checkpointed;
  state.counters["max_append_us"] = longest_us;
}
BENCHMARK(BmAccept1KbMessagesVsBareInserts)->Iterations(5)->Unit(benchmark::kMillisecond);

// How long one Append takes at a steady 2,000 messages of 1 KB a second
// for 4 s (sync_interval 1 s): the WAL is synced every second and folded
// into the database every 2 s or so, neither of which an Append waits for.
void BmAppendLatencyAt2000PerSecond(benchmark::State& state) {
  std::vector<double> micros;
  for (auto _ : state) {
    const auto dir = TempDir();
    Config cfg;
    cfg.directory = dir.string();
    async::EventLoop loop;
    auto box = Open(cfg, loop);
    const auto start = Clock::now();
    for (int i = 0; i < 8000; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(500) * i);
      const auto t = Clock::now();
      if (!box->Append(StreamId::kShoreJRU, i, kPayload).ok()) std::abort();
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
    box.reset();
    fs::remove_all(dir);
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["p999_us"] = micros[micros.size() * 999 / 1000];
  state.counters["max_us"] = micros.back();
}
BENCHMARK(BmAppendLatencyAt2000PerSecond)->Iterations(1)->Unit(benchmark::kMillisecond);

std::uint64_t RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

// The resident memory an open outbox adds (ready to drain: counts read, the
// first batch peeked) and the time to get there.
struct Opened {
  std::uint64_t rss_kib;
  double seconds;
};
Opened OpenAndPeekHere(const Config& cfg) {
  async::EventLoop loop;  // the service's, not the outbox's
  const auto before = RssKiB();
  const auto start = Clock::now();
  auto box = Open(cfg, loop);
  auto first = box->Peek(StreamId::kShoreJRU, 0, 64);
  const auto stats = box->Stats(StreamId::kShoreJRU);
  const auto took = Clock::now() - start;
  benchmark::DoNotOptimize(first);
  benchmark::DoNotOptimize(stats);
  return {RssKiB() - before, Seconds(took)};
}

// The same in a fresh process, so that neither run inherits the heap of the
// other.
Opened OpenAndPeek(const Config& cfg) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  const pid_t pid = fork();
  if (pid == 0) {
    const auto o = OpenAndPeekHere(cfg);
    if (write(fds[1], &o, sizeof o) != sizeof o) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Opened o{};
  if (read(fds[0], &o, sizeof o) != sizeof o) std::abort();
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return o;
}

void BmOpenWith100000Stored(benchmark::State& state) {
  const auto empty_dir = TempDir();
  const auto full_dir = TempDir();
  Config empty;
  empty.directory = empty_dir.string();
  empty.max_size_mb = 512;
  Config full = empty;
  full.directory = full_dir.string();
  const pid_t filler = fork();
  if (filler == 0) {
    async::EventLoop loop;
    auto box = Open(full, loop);
    for (int i = 0; i < 100000; ++i) {
      if (!box->Append(StreamId::kShoreJRU, i, kPayload).ok()) _exit(1);
    }
    box->Close();
    _exit(0);
  }
  waitpid(filler, nullptr, 0);
  double open_s = 0;
  std::uint64_t rss_empty = 0;
  std::uint64_t rss_full = 0;
  int n = 0;
  for (auto _ : state) {
    rss_empty = std::max(rss_empty, OpenAndPeek(empty).rss_kib);
    const auto o = OpenAndPeek(full);
    rss_full = std::max(rss_full, o.rss_kib);
    open_s += o.seconds;
    ++n;
  }
  state.counters["open_s"] = open_s / n;
  state.counters["rss_empty_kib"] = static_cast<double>(rss_empty);
  state.counters["rss_100k_kib"] = static_cast<double>(rss_full);
  state.counters["rss_extra_kib"] = static_cast<double>(rss_full) - static_cast<double>(rss_empty);
  fs::remove_all(empty_dir);
  fs::remove_all(full_dir);
}
BENCHMARK(BmOpenWith100000Stored)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dpx::outbox
