/*
 * Exercises the outbox at three levels: a contract run against the memory and SQLite
 * implementations alike, the files the SQLite store leaves on disk, and the timing of its commits
 * and syncs. Most checks follow one path: append entries to a stream, read them back with Peek,
 * remove them by id, and compare the counters in Stats with what was done. The disk tests reopen
 * the same directory after a close, a kill or deliberate damage, so each outbox has to be closed
 * or gone before the next one can have the store. The timing tests replace the event loop with a
 * simulated dispatcher and step its clock to just before and exactly onto a deadline. Tests that
 * fork or mount do so before they start an event loop.
 */
#include "internal/outbox/outbox.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <regex>
#include <string>
#include <thread>

#include "internal/outbox/memory_outbox.h"
#include "internal/outbox/sqlite_outbox.h"
#include "pkg/async/event_loop.h"
#include "pkg/async/testing/simulated_dispatcher.h"
#include "pkg/logging/capture.h"

namespace dpx::outbox {
namespace {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary folder, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing X characters in place, so the template has to be a writable
    // string, and the path is only taken from it afterwards.
    std::string tmpl = (fs::temp_directory_path() / "outbox_test.XXXXXX").string();
    // The fatal gtest assertions contain a return statement and do not compile in a constructor,
    // so a missing directory ends the whole process.
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Owner rights are added first because a directory without them cannot be listed or emptied.
    // The error_code overloads keep the destructor from throwing, so a failed cleanup is ignored.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Config DiskConfig(const fs::path& dir, std::uint64_t mb = 64,
                  std::chrono::milliseconds sync = std::chrono::milliseconds(1000)) {
  Config c;
  c.directory = dir.string();
  c.max_size_mb = mb;
  c.sync_interval = sync;
  return c;
}

// Each implementation of the contract, made fresh for a test.
struct Impl {
  // Becomes the last part of the generated test name, so it may hold only letters, digits and
  // underscores and must be unique in the suite.
  std::string name;
  std::function<std::unique_ptr<Outbox>(const fs::path& dir, std::uint64_t mb,
                                        async::Dispatcher& dispatcher)>
      make;
};

class ContractTest : public ::testing::TestWithParam<Impl> {
 protected:
  std::unique_ptr<Outbox> Make(std::uint64_t mb = 64) {
    return GetParam().make(dir_.path(), mb, loop_);
  }
  // Declared before the loop so that it is destroyed after it. The outbox is a local of each test
  // body and goes before both.
  TempDir dir_;
  async::EventLoop loop_;
};

TEST_P(ContractTest, RoundTripInOrderPerStream) {
  auto box = Make();
  for (int i = 1; i <= 5; ++i) {
    for (auto s : kStreams) {
      // The sequence encodes both the position and the stream: entry 3 of the stream numbered 1
      // gets 31. An entry filed under the wrong stream would therefore show up in the comparison
      // below.
      ASSERT_TRUE(box->Append(s, i * 10 + static_cast<int>(s),
                              std::string(StreamName(s)) + std::to_string(i))
                      .ok());
    }
  }
  for (auto s : kStreams) {
    auto got = box->Peek(s, 0, 100);
    ASSERT_EQ(got.size(), 5u) << StreamName(s);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].sequence, static_cast<std::int64_t>((i + 1) * 10) + static_cast<int>(s));
      EXPECT_EQ(got[i].payload, std::string(StreamName(s)) + std::to_string(i + 1));
      if (i > 0) {
        // Ids are only required to grow within a stream. Gaps are allowed, since the appends of
        // the other streams come in between.
        EXPECT_GT(got[i].id, got[i - 1].id);
      }
    }
    const auto st = box->Stats(s);
    EXPECT_EQ(st.messages, 5u);
    // Each payload is the stream's name plus one digit, so five of them take 5 * (length + 1)
    // bytes, which is 5 * length + 5. Only payload bytes are counted.
    EXPECT_EQ(st.bytes, 5 * StreamName(s).size() + 5);
    ASSERT_TRUE(st.oldest.has_value());
    EXPECT_EQ(*st.oldest, got[0].appended);
  }
}

std::vector<std::int64_t> Sequences(const std::vector<Entry>& entries) {
  std::vector<std::int64_t> out;
  for (const auto& e : entries) out.push_back(e.sequence);
  return out;
}

TEST_P(ContractTest, PeekStartsAfterTheIdAndStopsAtMax) {
  auto box = Make();
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(box->Append(StreamId::kShoreJRU, i, "t").ok());
  ASSERT_TRUE(box->Append(StreamId::kVTEvents, 99, "v").ok());
  const auto all = box->Peek(StreamId::kShoreJRU, 0, 100);
  ASSERT_EQ(all.size(), 6u);
  // The cases use the ids read back above instead of fixed numbers, because the contract promises
  // only their order. The bound is exclusive: asking after the second id starts at sequence 3. The
  // last case asks after one less than the sixth id, which is at or above the fifth, so only
  // sequence 6 is left.
  struct Case {
    std::string name;
    std::uint64_t after;
    std::size_t max;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"from the start", 0, 3, {1, 2, 3}},
      {"after the second", all[1].id, 100, {3, 4, 5, 6}},
      {"after the last", all[5].id, 100, {}},
      {"none asked for", 0, 0, {}},
      {"between ids of another stream", all[5].id - 1, 100, {6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sequences(box->Peek(StreamId::kShoreJRU, c.after, c.max)), c.want) << c.name;
  }
  // Peeking does not remove.
  EXPECT_EQ(box->Stats(StreamId::kShoreJRU).messages, 6u);
}

// Removal has to be idempotent and bound to its stream: a repeated id, an id of another stream,
// zero and an id never given must all leave the counters alone. Of six calls only two take effect,
// one counted as sent and one as refused, which leaves 2 entries of 4 bytes, or 8 bytes.
TEST_P(ContractTest, RemoveCountsEachOutcomeOnce) {
  auto box = Make();
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(box->Append(StreamId::kShoreEvents, i, "abcd").ok());
  ASSERT_TRUE(box->Append(StreamId::kVTEvents, 7, "vt").ok());
  const auto e = box->Peek(StreamId::kShoreEvents, 0, 10);
  const auto vt = box->Peek(StreamId::kVTEvents, 0, 10);
  ASSERT_EQ(e.size(), 4u);
  ASSERT_EQ(vt.size(), 1u);
  box->Remove(StreamId::kShoreEvents, e[0].id, Outcome::kSent);
  box->Remove(StreamId::kShoreEvents, e[2].id, Outcome::kRefused);
  box->Remove(StreamId::kShoreEvents, e[0].id, Outcome::kSent);   // gone already
  box->Remove(StreamId::kShoreEvents, vt[0].id, Outcome::kSent);  // not of this stream
  box->Remove(StreamId::kShoreEvents, 0, Outcome::kSent);
  box->Remove(StreamId::kShoreEvents, 1u << 30, Outcome::kSent);

  const auto st = box->Stats(StreamId::kShoreEvents);
  EXPECT_EQ(st.messages, 2u);
  EXPECT_EQ(st.bytes, 8u);
  EXPECT_EQ(st.sent, 1u);
  EXPECT_EQ(st.dropped_refused, 1u);
  EXPECT_EQ(st.dropped_full, 0u);
  ASSERT_TRUE(st.oldest.has_value());
  // The first entry is gone, so the oldest time has to move on to the second one.
  EXPECT_EQ(*st.oldest, e[1].appended);
  EXPECT_EQ(Sequences(box->Peek(StreamId::kShoreEvents, 0, 10)), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(box->Stats(StreamId::kVTEvents).messages, 1u);

  box->Remove(StreamId::kShoreEvents, e[1].id, Outcome::kSent);
  box->Remove(StreamId::kShoreEvents, e[3].id, Outcome::kSent);
  const auto empty = box->Stats(StreamId::kShoreEvents);
  EXPECT_EQ(empty.messages, 0u);
  EXPECT_EQ(empty.bytes, 0u);
  EXPECT_FALSE(empty.oldest.has_value());
  // One was sent in the first round and two in this one. The refused entry stays out of this
  // count, and the counters outlive the entries.
  EXPECT_EQ(empty.sent, 3u);
}

TEST_P(ContractTest, WaitForEntriesWakesOnAppendAndStop) {
  auto box = Make();
  async::StopSignal stop;
  // With nothing stored the wait runs out its 10 ms and gives false.
  EXPECT_FALSE(box->WaitForEntries(StreamId::kShoreJRU, 0, stop, std::chrono::milliseconds(10)));

  // The append may land before or after the wait begins. Both orders have to give true, so the
  // test needs no sleep to line the threads up.
  std::thread producer([&] { EXPECT_TRUE(box->Append(StreamId::kShoreJRU, 1, "x").ok()); });
  EXPECT_TRUE(box->WaitForEntries(StreamId::kShoreJRU, 0, stop, std::chrono::seconds(10)));
  producer.join();
  const auto first = box->Peek(StreamId::kShoreJRU, 0, 1);
  ASSERT_EQ(first.size(), 1u);
  // An entry of another stream does not wake a drainer that has seen its own.
  ASSERT_TRUE(box->Append(StreamId::kVTEvents, 2, "y").ok());
  EXPECT_FALSE(
      box->WaitForEntries(StreamId::kShoreJRU, first[0].id, stop, std::chrono::milliseconds(10)));

  // A stop ends the wait with false, the same result as a timeout, so a drainer has to look at the
  // signal itself to tell the two apart.
  std::thread stopper([&] { stop.Cancel(); });
  EXPECT_FALSE(
      box->WaitForEntries(StreamId::kShoreJRU, first[0].id, stop, std::chrono::seconds(10)));
  stopper.join();
}

TEST_P(ContractTest, FullDropsTheOldestOfItsOwnStreamElseOfTheLargest) {
  // All payloads in this test have the same size, so making room for one append takes exactly one
  // eviction. The exact counts below rest on that.
  auto box = Make(1);
  const std::string payload(1000, 'j');
  std::int64_t seq = 0;
  // Stops at the first append that evicts something, so exactly one entry has been dropped when
  // the loop ends. The limit of 2000 appends is about 2 MB of payload, nearly twice the budget,
  // and keeps a broken eviction from looping forever.
  while (box->Stats(StreamId::kShoreJRU).dropped_full == 0) {
    ASSERT_TRUE(box->Append(StreamId::kShoreJRU, ++seq, payload).ok());
    ASSERT_LT(seq, 2000) << "a 1 MiB outbox never filled up";
  }
  const auto kept = box->Stats(StreamId::kShoreJRU).messages;
  ASSERT_GT(kept, 100u);
  // The newest are kept, in order and without gaps.
  auto jru = Sequences(box->Peek(StreamId::kShoreJRU, 0, 100000));
  ASSERT_EQ(jru.size(), kept);
  EXPECT_EQ(jru.back(), seq);
  // The kept sequences form an unbroken run ending at the last one. With 900 appended and 899
  // kept, the first would be 900 - 899 + 1 = 2.
  EXPECT_EQ(jru.front(), seq - static_cast<std::int64_t>(kept) + 1);

  // An empty stream takes its room from the largest one.
  ASSERT_TRUE(box->Append(StreamId::kVTEvents, 1, payload).ok());
  // One drop from the filling loop and one for the entry just added to the other stream.
  EXPECT_EQ(box->Stats(StreamId::kShoreJRU).dropped_full, 2u);
  EXPECT_EQ(box->Stats(StreamId::kShoreJRU).messages, kept - 1);
  // Once it has entries of its own, it gives them up first.
  ASSERT_TRUE(box->Append(StreamId::kVTEvents, 2, payload).ok());
  const auto vt = box->Stats(StreamId::kVTEvents);
  EXPECT_EQ(vt.messages, 1u);
  EXPECT_EQ(vt.dropped_full, 1u);
  EXPECT_EQ(Sequences(box->Peek(StreamId::kVTEvents, 0, 10)), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(box->Stats(StreamId::kShoreJRU).messages, kept - 1);
  EXPECT_EQ(box->Stats(StreamId::kShoreEvents).dropped_full, 0u);
}

TEST_P(ContractTest, RefusesOnlyAMessageThatCanNeverFit) {
  auto box = Make(1);
  ASSERT_TRUE(box->Append(StreamId::kShoreJRU, 1, "kept").ok());
  // At 2 MiB the message exceeds the whole 1 MiB budget, so no eviction could make room. It must
  // be turned down before anything is evicted, which is why the entry stored earlier is still
  // expected and no drop is counted.
  EXPECT_FALSE(box->Append(StreamId::kShoreJRU, 2, std::string(2 * 1024 * 1024, 'x')).ok());
  EXPECT_EQ(Sequences(box->Peek(StreamId::kShoreJRU, 0, 10)), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(box->Stats(StreamId::kShoreJRU).dropped_full, 0u);
  EXPECT_TRUE(box->Append(StreamId::kShoreJRU, 3, std::string(16 * 1024, 'y')).ok());
}

TEST_P(ContractTest, ClosedOutboxRefusesAppends) {
  auto box = Make();
  ASSERT_TRUE(box->Append(StreamId::kShoreJRU, 1, "a").ok());
  box->Close();
  // A second Close has to be harmless, since an owner may close explicitly and then again on the
  // way out.
  box->Close();
  EXPECT_FALSE(box->Append(StreamId::kShoreJRU, 2, "b").ok());
}

// Every contract test runs once per entry here. The memory outbox takes its limit in bytes and
// ignores the directory and the dispatcher, while the SQLite one takes megabytes through its
// config. A new implementation joins the contract by adding a line.
INSTANTIATE_TEST_SUITE_P(
    Outboxes, ContractTest,
    ::testing::Values(
        Impl{"memory", [](const fs::path&, std::uint64_t mb,
                          async::Dispatcher&) { return NewMemoryOutbox(mb * 1024 * 1024); }},
        Impl{"sqlite", [](const fs::path& dir, std::uint64_t mb,
                          async::Dispatcher& loop) { return Open(DiskConfig(dir, mb), loop); }}),
    [](const auto& info) { return info.param.name; });

// --- the store on disk ---

std::uint64_t FileSize(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  // On failure file_size gives the largest possible value, which would wrap the sums below. A file
  // that does not exist, such as a WAL before its first write or after a clean close, counts as
  // empty.
  return ec ? 0 : n;
}

// The database file and its WAL together.
std::uint64_t StoreBytes(const fs::path& dir) {
  const auto db = dir / "outbox.db";
  // The -shm file, SQLite's shared index of the WAL, counts towards the total too.
  return FileSize(db) + FileSize(db.string() + "-wal") + FileSize(db.string() + "-shm");
}

// Runs `child` in a forked process that ends with the code it returns (or
// kills itself); the parent waits for it and gives the wait status.
int RunChild(const std::function<int()>& child) {
  const pid_t pid = fork();
  // _exit skips the exit handlers and static destructors copied from the parent, so the child
  // neither flushes the parent's buffered output again nor tears down its state. Only the forking
  // thread exists in the child, so callers create the event loop inside the callback.
  if (pid == 0) _exit(child());
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(SqliteOutboxTest, EntriesAndIdsSurviveReopening) {
  TempDir dir;
  const auto cfg = DiskConfig(dir.path());
  async::EventLoop loop;
  std::vector<Entry> before;
  std::uint64_t last_id = 0;
  {
    // The scope matters: this outbox has to be destroyed before the next Open, which would
    // otherwise find the store in use and fall back to memory.
    auto box = Open(cfg, loop);
    for (int i = 1; i <= 5; ++i) {
      ASSERT_TRUE(box->Append(StreamId::kShoreJRU, 100 + i, "jru" + std::to_string(i)).ok());
    }
    // The explicit length keeps the leading zero byte, which would otherwise end the string at
    // once. Together with the 0xff byte it shows that payloads are stored as raw bytes and not as
    // text.
    ASSERT_TRUE(box->Append(StreamId::kVTEvents, 7, std::string("\0bin\xff", 5)).ok());
    auto jru = box->Peek(StreamId::kShoreJRU, 0, 10);
    box->Remove(StreamId::kShoreJRU, jru[0].id, Outcome::kSent);
    before = box->Peek(StreamId::kShoreJRU, 0, 10);
    // This entry was appended last, so its id is the highest given so far, although it belongs to
    // another stream than the ones removed.
    last_id = box->Peek(StreamId::kVTEvents, 0, 10).at(0).id;
  }
  {
    auto box = Open(cfg, loop);
    EXPECT_FALSE(box->Stats(StreamId::kShoreJRU).in_memory);
    const auto after = box->Peek(StreamId::kShoreJRU, 0, 10);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
      EXPECT_EQ(after[i].id, before[i].id);
      EXPECT_EQ(after[i].sequence, before[i].sequence);
      EXPECT_EQ(after[i].appended, before[i].appended);
      EXPECT_EQ(after[i].payload, before[i].payload);
    }
    const auto st = box->Stats(StreamId::kShoreJRU);
    EXPECT_EQ(st.messages, 4u);
    // Four payloads are left, "jru2" to "jru5", of 4 bytes each.
    EXPECT_EQ(st.bytes, 16u);
    EXPECT_EQ(st.oldest, before[0].appended);
    const auto vt = box->Peek(StreamId::kVTEvents, 0, 10);
    ASSERT_EQ(vt.size(), 1u);
    EXPECT_EQ(vt[0].payload, std::string("\0bin\xff", 5));
    // Empty the store: the ids still go on from the highest ever given.
    for (const auto& e : after) box->Remove(StreamId::kShoreJRU, e.id, Outcome::kSent);
    box->Remove(StreamId::kVTEvents, vt[0].id, Outcome::kSent);
  }
  {
    auto box = Open(cfg, loop);
    EXPECT_EQ(box->Stats(StreamId::kShoreJRU).messages, 0u);
    ASSERT_TRUE(box->Append(StreamId::kShoreEvents, 1, "e").ok());
    // A store that restarted its ids once empty would hand out values a reader has already passed,
    // and Peek with the old position would skip those entries.
    EXPECT_GT(box->Peek(StreamId::kShoreEvents, 0, 1).at(0).id, last_id);
  }
}

// Polls a condition that has no event to wait on (a commit made on the
// loop's worker), for at most 10 s.
bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is checked before the deadline, so one that already holds succeeds without
  // sleeping. The steady clock keeps changes of the system time from cutting the wait short.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(SqliteOutboxTest, CommittedChangesSurviveSigkill) {
  struct Case {
    std::string name;
    std::chrono::milliseconds sync_interval;
    // Run after the appends and the removal; false fails the case.
    std::function<bool(SqliteOutbox&)> settle;
  } cases[] = {
      {"no sync interval: at once", std::chrono::milliseconds(0),
       [](SqliteOutbox&) { return true; }},
      {"Sync", std::chrono::hours(1),
       [](SqliteOutbox& box) {
         box.Sync();
         return true;
       }},
      // The commit comes within milliseconds, long before the interval.
      {"committed after the delay", std::chrono::hours(1),
       [](SqliteOutbox& box) { return Eventually([&] { return !box.Uncommitted(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto cfg = DiskConfig(dir.path(), 64, c.sync_interval);
    // The exit codes tell the failures apart: 1 for a failed open or append, 3 for a settle step
    // that gave up, 2 if the kill itself did not work. The assertion below prints the raw wait
    // status.
    const int status = RunChild([&] {
      async::EventLoop loop;
      auto opened = SqliteOutbox::Open(StorePath(cfg), cfg, loop);
      if (!opened.ok()) return 1;
      auto& box = **opened;
      for (int i = 1; i <= 3; ++i) {
        if (!box.Append(StreamId::kShoreJRU, i, "telegram " + std::to_string(i)).ok()) return 1;
      }
      auto first = box.Peek(StreamId::kShoreJRU, 0, 1);
      if (first.empty()) return 1;
      box.Remove(StreamId::kShoreJRU, first[0].id, Outcome::kSent);
      if (!c.settle(box)) return 3;
      // SIGKILL runs no destructor, so the outbox gets no chance to commit while closing. Only
      // what had already reached the files can be found by the parent.
      kill(getpid(), SIGKILL);
      return 2;
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    async::EventLoop loop;
    auto box = Open(cfg, loop);
    const auto got = box->Peek(StreamId::kShoreJRU, 0, 10);
    // Sequence 1 was removed before the kill, so its absence shows that removals are as durable as
    // appends.
    EXPECT_EQ(Sequences(got), (std::vector<std::int64_t>{2, 3}));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].payload, "telegram 3");
  }
}

TEST(SqliteOutboxTest, FloodedStoreKeepsItsFilesWithinTheBudget) {
  struct Case {
    std::string name;
    std::size_t payload;
    // Streams appended to in turn; entries of the first are removed as sent
    // right away when `drain_first` is set, leaving holes between the others.
    std::vector<StreamId> streams;
    bool drain_first;
  } cases[] = {
      {"1 KB telegrams", 1000, {StreamId::kShoreJRU}, false},
      {"small events", 100, {StreamId::kShoreEvents}, false},
      {"just over half a page", 2100, {StreamId::kShoreJRU}, false},
      {"larger than a page", 5000, {StreamId::kShoreJRU}, false},
      {"three streams",
       700,
       {StreamId::kShoreJRU, StreamId::kShoreEvents, StreamId::kVTEvents},
       false},
      {"one stream draining between two held",
       300,
       {StreamId::kShoreEvents, StreamId::kShoreJRU, StreamId::kVTEvents},
       true},
  };
  constexpr std::uint64_t kBudget = 1024 * 1024;
  async::EventLoop loop;
  for (const auto& c : cases) {
    TempDir dir;
    auto box = Open(DiskConfig(dir.path(), 1), loop);
    const std::string payload(c.payload, 'p');
    // Aims at three times the budget in payload, capped at 12000 appends to bound the running
    // time. With 1000-byte payloads that is 3145728 / 1000 = 3145 appends; with 100-byte ones the
    // cap applies and still gives 1.2 MB, more than the budget.
    const int n = static_cast<int>(std::min<std::uint64_t>(3 * kBudget / c.payload, 12000));
    std::uint64_t largest = 0;
    std::vector<std::int64_t> last(kStreamCount, 0);
    for (int i = 1; i <= n; ++i) {
      const auto s = c.streams[static_cast<std::size_t>(i) % c.streams.size()];
      ASSERT_TRUE(box->Append(s, i, payload).ok()) << c.name;
      last[static_cast<std::size_t>(s)] = i;
      if (c.drain_first && s == c.streams[0]) {
        // This stream is emptied after each of its appends, so its first entry is the one just
        // added.
        box->Remove(s, box->Peek(s, 0, 1).at(0).id, Outcome::kSent);
      }
      // The peak is what counts, not the final size, because the WAL grows and shrinks along the
      // way. Looking at every 16th append keeps the file queries cheap.
      if (i % 16 == 0) largest = std::max(largest, StoreBytes(dir.path()));
    }
    // Pending writes go to the files first, so that the last measurement includes them.
    box->Sync();
    largest = std::max(largest, StoreBytes(dir.path()));
    EXPECT_LE(largest, kBudget) << c.name;
    // A lower bound of 256 KiB, so that a store evicting far too early does not pass merely by
    // staying small.
    EXPECT_GT(largest, kBudget / 4) << c.name << ": the budget is used";
    EXPECT_FALSE(box->Stats(StreamId::kShoreJRU).in_memory) << c.name;
    std::uint64_t dropped = 0;
    std::uint64_t stored = 0;
    for (auto s : kStreams) {
      const auto st = box->Stats(s);
      dropped += st.dropped_full;
      stored += st.messages + st.sent;
      // The newest of every stream are kept.
      auto got = box->Peek(s, 0, 100000);
      EXPECT_EQ(got.size(), st.messages) << c.name;
      if (!got.empty()) {
        EXPECT_EQ(got.back().sequence, last[static_cast<std::size_t>(s)]) << c.name;
      }
    }
    // Nothing vanishes uncounted: each append is still held, was sent, or was dropped for room.
    EXPECT_EQ(stored + dropped, static_cast<std::uint64_t>(n)) << c.name;
    EXPECT_GT(dropped, 0u) << c.name;
    box->Close();
    EXPECT_LE(StoreBytes(dir.path()), kBudget) << c.name;
  }
}

// A tmpfs of `bytes` mounted on `dir` in a mount namespace of this process's
// own; false when that is not possible (not root, or threads running).
bool MountSmallDisk(const fs::path& dir, std::uint64_t bytes) {
  if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0) return false;
  // Where the root mount is shared, mounts made here would spread back to the host's namespace.
  // Making the whole tree private first prevents that, so it has to come before the tmpfs is
  // mounted.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  fs::create_directories(dir);
  const auto opts = "size=" + std::to_string(bytes);
  return mount("outbox_test", dir.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are in the file when
  // the function returns.
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<fs::path> MovedAside(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A directory that is missing or lies under a regular file gives an empty list instead of an
  // exception.
  if (!fs::is_directory(dir, ec)) return out;
  static const std::regex kName(R"(outbox\.db\.corrupt-\d{8}T\d{6}\.\d{3}Z)");
  for (const auto& f : fs::directory_iterator(dir)) {
    // The whole name has to match, so a "-wal" companion of a moved store is not counted as a
    // store of its own, nor is a file with another prefix.
    if (std::regex_match(f.path().filename().string(), kName)) out.push_back(f.path());
  }
  return out;
}

TEST(SqliteOutboxTest, ASecondOutboxOnTheSameDirectoryKeepsToMemory) {
  TempDir dir;
  const auto cfg = DiskConfig(dir.path());
  async::EventLoop loop;
  auto first = Open(cfg, loop);
  ASSERT_TRUE(first->Append(StreamId::kShoreJRU, 1, "first").ok());
  {
    logging::ScopedCapture logs(logging::Level::kError);
    auto second = Open(cfg, loop);
    // Open hands back a working outbox even when the store is taken. Callers learn about the
    // fallback from this flag and from the single error in the log.
    EXPECT_TRUE(second->Stats(StreamId::kShoreJRU).in_memory);
    EXPECT_EQ(second->Stats(StreamId::kShoreJRU).messages, 0u);
    EXPECT_EQ(logs->Count(logging::Level::kError,
                          "outbox store cannot be opened: keeping the messages in memory"),
              1);
  }
  // A store in use by someone else must not be mistaken for a damaged one. Moving it aside would
  // pull the files away from the first outbox.
  EXPECT_TRUE(MovedAside(dir.path()).empty());
  ASSERT_TRUE(first->Append(StreamId::kShoreJRU, 2, "first again").ok());
  first->Close();
  auto third = Open(cfg, loop);
  EXPECT_FALSE(third->Stats(StreamId::kShoreJRU).in_memory);
  EXPECT_EQ(Sequences(third->Peek(StreamId::kShoreJRU, 0, 10)), (std::vector<std::int64_t>{1, 2}));
}

TEST(SqliteOutboxTest, OnlyTheNewestStoresMovedAsideAreKept) {
  TempDir dir;
  const auto older = dir.path() / "outbox.db.corrupt-20260101T000000.000Z";
  const auto old = dir.path() / "outbox.db.corrupt-20260601T000000.000Z";
  // The age is taken from the time in the name: both files are written here within moments of each
  // other, yet the January one has to go and the June one stay. Its WAL has to be deleted along
  // with it.
  WriteFile(older, "1");
  WriteFile(older.string() + "-wal", "1");
  WriteFile(old, "2");
  WriteFile(dir.path() / "unrelated.corrupt-20200101T000000.000Z", "3");
  // Opening this moves it aside as a third candidate, which pushes the oldest out. A new store
  // then starts on disk in its place, so the outbox is not in memory.
  WriteFile(dir.path() / "outbox.db", "not a database, long enough to be read as one");
  async::EventLoop loop;
  auto box = Open(DiskConfig(dir.path()), loop);
  EXPECT_FALSE(box->Stats(StreamId::kShoreJRU).in_memory);
  const auto aside = MovedAside(dir.path());
  ASSERT_EQ(aside.size(), kMovedAsideKept);
  EXPECT_FALSE(fs::exists(older));
  EXPECT_FALSE(fs::exists(older.string() + "-wal"));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(fs::exists(dir.path() / "unrelated.corrupt-20200101T000000.000Z"));
}

// Five telegrams appended with a zero sync interval by a process that was
// then killed, leaving them in the WAL.
void KilledWithFiveInTheWal(const Config& cfg) {
  // A zero interval makes each append a transaction of its own, so the WAL ends in five separate
  // commits. The kill prevents the orderly close that would move them into the database file.
  const int status = RunChild([&] {
    async::EventLoop loop;
    auto box = Open(cfg, loop);
    for (int i = 1; i <= 5; ++i) {
      if (!box->Append(StreamId::kShoreJRU, i, std::string(300, 'w')).ok()) return 1;
    }
    kill(getpid(), SIGKILL);
    return 2;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
}

TEST(SqliteOutboxTest, StoreFaultsNeverStopTheOutbox) {
  // Fixed, patterned bytes between 0 and 250, the first two being 13 and 151. Being the same on
  // every run, they can be searched for later in the file that was moved aside.
  const std::string garbage = [] {
    std::string g(16384, '\0');
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<char>((i * 7919 + 13) % 251);
    return g;
  }();
  // Each case breaks the store before or during use, yet the same steps run afterwards: the outbox
  // has to accept all appends whatever happens. The flags say only where the entries end up.
  struct Case {
    std::string name;
    // Prepares the directory under the temporary one; the config to open.
    std::function<Config(const fs::path& tmp)> setup;
    std::vector<std::int64_t> kept;  // sequences of shore_jru found at open
    bool moved_aside = false;
    bool in_memory_at_open = false;
    bool in_memory_at_end = false;
  } cases[] = {
      {"directory under a regular file",
       [](const fs::path& tmp) {
         // A directory cannot be created beneath a regular file, so this store is in memory from
         // the start and stays there.
         WriteFile(tmp / "file", "x");
         return DiskConfig(tmp / "file" / "outbox", 1, std::chrono::milliseconds(0));
       },
       {},
       false,
       true,
       true},
      {"garbage instead of a database",
       [&](const fs::path& tmp) {
         WriteFile(tmp / "outbox.db", garbage);
         return DiskConfig(tmp, 1, std::chrono::milliseconds(0));
       },
       {},
       true},
      {"a page in the middle overwritten",
       [&](const fs::path& tmp) {
         const auto cfg = DiskConfig(tmp, 1, std::chrono::milliseconds(0));
         {
           async::EventLoop loop;
           auto box = Open(cfg, loop);
           for (int i = 1; i <= 100; ++i) {
             if (!box->Append(StreamId::kShoreJRU, i, std::string(1000, 'c')).ok()) break;
           }
         }
         // The inner scope has closed the outbox by now, so the edit reaches a finished file.
         // Opening for both input and output keeps the existing contents; output alone would
         // truncate them.
         std::fstream f(tmp / "outbox.db", std::ios::in | std::ios::out | std::ios::binary);
         // The write starts at byte 81920 and covers 4096 bytes, leaving the header intact, so the
         // damage lies well inside the file. The whole store is given up for it, which is why no
         // entry is expected to be kept.
         f.seekp(20 * 4096);
         f.write(garbage.data(), 4096);
         return cfg;
       },
       {},
       true},
      {"torn last record in the WAL",
       [](const fs::path& tmp) {
         const auto cfg = DiskConfig(tmp, 1, std::chrono::milliseconds(0));
         KilledWithFiveInTheWal(cfg);
         const auto wal = tmp / "outbox.db-wal";
         const auto size = FileSize(wal);
         if (size < 4096) ADD_FAILURE() << "no WAL left behind: " << size;
         // Cutting 100 bytes leaves the final WAL frame incomplete. SQLite replays the log up to
         // the last intact commit, so the fifth entry is lost and the four before it remain.
         fs::resize_file(wal, size - 100);
         return cfg;
       },
       {1, 2, 3, 4}},
      {"disk full while running",
       [](const fs::path& tmp) {
         // The disk holds 192 KiB while the budget is 1 MiB, so the disk runs out long before the
         // outbox would evict anything. An empty config tells the loop below to skip the case.
         if (!MountSmallDisk(tmp / "small", 192 * 1024)) return Config{};
         return DiskConfig(tmp / "small", 1, std::chrono::milliseconds(0));
       },
       {},
       false,
       false,
       true},
      // Appends wait for a commit in groups: those of the group that fails
      // are kept from memory.
      {"disk full while running, commits grouped",
       [](const fs::path& tmp) {
         if (!MountSmallDisk(tmp / "small", 192 * 1024)) return Config{};
         return DiskConfig(tmp / "small", 1, std::chrono::milliseconds(1000));
       },
       {},
       false,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto cfg = c.setup(dir.path());
    if (cfg.directory.empty()) {
      std::cout << "skipped: " << c.name << " needs root and a process without threads\n";
      continue;
    }
    logging::ScopedCapture logs(logging::Level::kError);
    // After the set-up, which mounts the small disks while no thread runs.
    async::EventLoop loop;
    auto box = Open(cfg, loop);
    EXPECT_EQ(Sequences(box->Peek(StreamId::kShoreJRU, 0, 100)), c.kept);
    EXPECT_EQ(box->Stats(StreamId::kShoreJRU).in_memory, c.in_memory_at_open);

    const auto aside = MovedAside(cfg.directory);
    if (c.moved_aside) {
      ASSERT_EQ(aside.size(), 1u);
      // The file set aside has to hold the damaged bytes themselves, so the evidence is preserved
      // and not overwritten by the new store.
      EXPECT_NE(ReadFile(aside[0]).find(garbage.substr(0, 4096)), std::string::npos);
    } else {
      EXPECT_TRUE(aside.empty());
    }
    // Every fault is logged at error level, naming the outbox and the place.
    if (c.moved_aside || c.in_memory_at_open) {
      const auto entries = logs->Entries();
      ASSERT_FALSE(entries.empty());
      EXPECT_NE(entries[0].message.find("outbox"), std::string::npos) << entries[0].message;
      const auto& f = entries[0].fields;
      const auto where = f.count("path")        ? f.at("path")
                         : f.count("directory") ? f.at("directory")
                                                : "";
      EXPECT_NE(where.find(cfg.directory), std::string::npos);
    }

    // Entries read before a fault can still be removed after it.
    ASSERT_TRUE(box->Append(StreamId::kShoreEvents, 1, "before").ok());
    const auto early = box->Peek(StreamId::kShoreEvents, 0, 1);
    ASSERT_EQ(early.size(), 1u);
    const std::string payload(1000, 'f');
    for (int i = 1; i <= 400; ++i) {
      // 400 entries of 1000 bytes make about 400 KB: more than the small disk can take, but less
      // than the budget. The switch to memory therefore happens somewhere inside this loop, and no
      // append may fail because of it.
      ASSERT_TRUE(box->Append(StreamId::kShoreJRU, 100 + i, payload).ok()) << i;
    }
    // The id was handed out before the fault, so it has to mean the same entry after a move to
    // memory.
    box->Remove(StreamId::kShoreEvents, early[0].id, Outcome::kSent);
    EXPECT_EQ(box->Stats(StreamId::kShoreEvents).sent, 1u);
    EXPECT_EQ(box->Stats(StreamId::kShoreEvents).messages, 0u);
    const auto st = box->Stats(StreamId::kShoreJRU);
    EXPECT_EQ(st.in_memory, c.in_memory_at_end);
    // What was appended is all there (within the budget), newest last, in order.
    const auto got = box->Peek(StreamId::kShoreJRU, 0, 100000);
    ASSERT_EQ(got.size(), st.messages);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().sequence, 500);
    // Entries found at open count as well: after the torn WAL the sum is 4 + 400 = 404.
    EXPECT_EQ(st.dropped_full + st.messages, c.kept.size() + 400);
    // Ids must keep growing across the switch from disk to memory, or a reader holding an earlier
    // id would miss entries.
    for (std::size_t i = 1; i < got.size(); ++i) ASSERT_GT(got[i].id, got[i - 1].id);
    if (c.in_memory_at_end && !c.in_memory_at_open) {
      EXPECT_EQ(st.dropped_full, 0u) << "the memory holds what the disk could not";
    }
    box->Close();
    // Selected by the name prefix, so any case that mounts a disk needs a name beginning with
    // "disk full". The detach happens after Close and before the temporary directory is removed,
    // and works even if the mount is still busy.
    if (c.name.rfind("disk full", 0) == 0) umount2(cfg.directory.c_str(), MNT_DETACH);
  }
}

// The threads of this process.
std::size_t Threads() {
  std::size_t n = 0;
  // Linux lists one directory here for each thread of the process.
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Its commits and checkpoints run on the loop it is given.
TEST(SqliteOutboxTest, StartsNoThreadOfItsOwn) {
  TempDir dir;
  const auto cfg = DiskConfig(dir.path(), 1, std::chrono::milliseconds(20));
  async::EventLoop loop;
  // Taken after the loop exists, so threads the loop may have started belong to the baseline.
  const auto before = Threads();
  auto opened = SqliteOutbox::Open(StorePath(cfg), cfg, loop);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  auto& box = **opened;
  EXPECT_EQ(Threads(), before);
  // Enough to grow the WAL past the point where a checkpoint is wanted.
  for (int i = 1; i <= 40; ++i) {
    ASSERT_TRUE(box.Append(StreamId::kShoreJRU, i, std::string(4000, 'x')).ok());
  }
  ASSERT_TRUE(Eventually([&] { return !box.Uncommitted() && !box.Unsynced(); }));
  EXPECT_EQ(Threads(), before);
  EXPECT_FALSE(box.InMemory());
}

// --- the commits and syncs, on simulated time ---

using namespace std::chrono_literals;

// A store on disk whose commits and checkpoints follow simulated time; its
// blocking runs happen on the test's thread when the dispatcher lets them.
struct SimulatedStore {
  explicit SimulatedStore(std::chrono::milliseconds sync_interval = 1000ms)
      : cfg(DiskConfig(dir.path(), 64, sync_interval)) {
    auto opened = SqliteOutbox::Open(StorePath(cfg), cfg, dispatcher);
    if (!opened.ok()) {
      ADD_FAILURE() << opened.error().Message();
      // Leaves the box null, since a constructor cannot use a fatal assertion. Each test therefore
      // checks the box before using it.
      return;
    }
    box = std::move(opened).value();
  }
  // The order of the members matters: the config is built from the directory, and destruction runs
  // backwards, so the box goes first, while its dispatcher and its files still exist.
  TempDir dir;
  Config cfg;
  async::testing::SimulatedDispatcher dispatcher;
  std::unique_ptr<SqliteOutbox> box;
};

// The deadline counts from the first write of a transaction. In the 4 ms case the clock moves 2
// ms, then 2 ms less 1 ns, and the transaction is still open; the last nanosecond commits it. Had
// the second write restarted the delay, it would remain open at that point.
TEST(SqliteOutboxTimingTest, ATransactionIsCommittedTheDelayAfterItsFirstWrite) {
  struct Case {
    std::string name;
    std::chrono::milliseconds sync_interval;
    std::chrono::nanoseconds delay;
  } cases[] = {
      {"default", 1000ms, kCommitDelay},
      {"sync interval shorter than the delay", 4ms, 4ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedStore s(c.sync_interval);
    ASSERT_TRUE(s.box);
    ASSERT_TRUE(s.box->Append(StreamId::kShoreJRU, 1, "a").ok());
    s.dispatcher.Advance(c.delay / 2);
    // A later write joins the transaction without putting its commit off.
    ASSERT_TRUE(s.box->Append(StreamId::kShoreJRU, 2, "b").ok());
    s.dispatcher.Advance(c.delay / 2 - 1ns);
    EXPECT_TRUE(s.box->Uncommitted());
    s.dispatcher.Advance(1ns);
    EXPECT_FALSE(s.box->Uncommitted());
    // The next write begins a transaction of its own.
    s.dispatcher.Advance(c.delay * 3);
    // The long idle time before this write must not count towards its delay, so the full wait
    // applies again.
    ASSERT_TRUE(s.box->Append(StreamId::kShoreJRU, 3, "c").ok());
    s.dispatcher.Advance(c.delay - 1ns);
    EXPECT_TRUE(s.box->Uncommitted());
    s.dispatcher.Advance(1ns);
    EXPECT_FALSE(s.box->Uncommitted());
  }
}

TEST(SqliteOutboxTimingTest, TheWalIsSyncedTheIntervalAfterTheFirstWriteNotOnDisk) {
  SimulatedStore s;
  ASSERT_TRUE(s.box);
  ASSERT_TRUE(s.box->Append(StreamId::kShoreJRU, 1, "a").ok());
  s.dispatcher.Advance(kCommitDelay);
  EXPECT_TRUE(s.box->Unsynced());
  // A second commit waits for the same sync.
  s.dispatcher.Advance(500ms - kCommitDelay);
  ASSERT_TRUE(s.box->Append(StreamId::kShoreJRU, 2, "b").ok());
  // Brings the clock to 1 ns before 1000 ms, counted from the first append. The second write is
  // committed by now but not synced, and its own interval would only end at 1500 ms; the sync at
  // 1000 ms has to cover both.
  s.dispatcher.Advance(500ms - 1ns);
  EXPECT_FALSE(s.box->Uncommitted());
  EXPECT_TRUE(s.box->Unsynced());
  s.dispatcher.Advance(1ns);
  EXPECT_FALSE(s.box->Unsynced());
  // Nothing to sync: the next one is due the interval after the next write.
  s.dispatcher.Advance(5s);
  ASSERT_TRUE(s.box->Append(StreamId::kShoreJRU, 3, "c").ok());
  s.dispatcher.Advance(1000ms - 1ns);
  EXPECT_TRUE(s.box->Unsynced());
  s.dispatcher.Advance(1ns);
  EXPECT_FALSE(s.box->Unsynced());
}

TEST(SqliteOutboxTimingTest, OneCommitAtATimeAndNoneLost) {
  SimulatedStore s;
  ASSERT_TRUE(s.box);
  // From here on, blocking runs are queued instead of executed, which stands for a loop whose
  // workers are all busy.
  s.dispatcher.HoldBlockingWork(true);
  ASSERT_TRUE(s.box->Append(StreamId::kShoreJRU, 1, "a").ok());
  s.dispatcher.Advance(kCommitDelay);
  EXPECT_EQ(s.dispatcher.HeldBlockingWork(), 1u);
  // Sync commits on the caller's thread; the next write's commit falls due
  // while the first run still waits for a worker.
  s.box->Sync();
  ASSERT_TRUE(s.box->Append(StreamId::kShoreJRU, 2, "b").ok());
  s.dispatcher.Advance(kCommitDelay);
  // The second commit falls due but starts no second run. The one already queued has to pick up
  // the later write when it finally executes.
  EXPECT_EQ(s.dispatcher.HeldBlockingWork(), 1u);
  EXPECT_TRUE(s.box->Uncommitted());
  EXPECT_EQ(s.dispatcher.ReleaseBlockingWork(), 1u);
  EXPECT_FALSE(s.box->Uncommitted());
}

TEST(SqliteOutboxTimingTest, CloseWaitsForTheRunInFlightAndNothingRunsAfterIt) {
  struct Case {
    std::string name;
    // Leaves one run held, with something appended not yet on disk.
    std::function<void(SimulatedStore&)> hold_one;
  } cases[] = {
      {"commit",
       [](SimulatedStore& s) {
         s.dispatcher.HoldBlockingWork(true);
         ASSERT_TRUE(s.box->Append(StreamId::kShoreJRU, 1, "a").ok());
         s.dispatcher.Advance(kCommitDelay);
       }},
      {"checkpoint",
       [](SimulatedStore& s) {
         ASSERT_TRUE(s.box->Append(StreamId::kShoreJRU, 1, "a").ok());
         s.dispatcher.Advance(kCommitDelay);
         s.dispatcher.HoldBlockingWork(true);
         // The commit has already run, so with the hold now on, this step to 1000 ms after the
         // append queues the sync alone.
         s.dispatcher.Advance(1000ms - kCommitDelay);
         ASSERT_TRUE(s.box->Unsynced());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedStore s;
    ASSERT_TRUE(s.box);
    c.hold_one(s);
    // An assertion that fails inside the callback only leaves the callback, so the state it should
    // have reached is checked here again.
    ASSERT_EQ(s.dispatcher.HeldBlockingWork(), 1u);
    // Close blocks until the held run is done, and only this thread can release it, so it has to
    // run on another one.
    auto closing = std::async(std::launch::async, [&] { s.box->Close(); });
    // Close commits and syncs before it waits for the run.
    ASSERT_TRUE(Eventually([&] { return !s.box->Uncommitted() && !s.box->Unsynced(); }));
    EXPECT_EQ(closing.wait_for(50ms), std::future_status::timeout)
        << "Close returned with a run in flight";
    EXPECT_EQ(s.dispatcher.ReleaseBlockingWork(), 1u);
    closing.get();
    s.dispatcher.Advance(1h);
    // The hold is still on, so a run started late would be counted here instead of slipping by. A
    // simulated hour is far beyond both the commit delay and the sync interval.
    EXPECT_EQ(s.dispatcher.HeldBlockingWork(), 0u);
    EXPECT_EQ(s.dispatcher.EnabledTimers(), 0u);
    // Opening directly, without the fallback to memory, would fail if the closed outbox still held
    // the store. Finding the entry exactly once shows that the late run did not write it again.
    auto again = SqliteOutbox::Open(StorePath(s.cfg), s.cfg, s.dispatcher);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(Sequences((*again)->Peek(StreamId::kShoreJRU, 0, 10)),
              (std::vector<std::int64_t>{1}));
  }
}

}  // namespace
}  // namespace dpx::outbox
