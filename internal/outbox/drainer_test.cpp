// The drainer over a memory outbox with a scripted peer, and the way
// messages are kept (no broker needed).
#include "internal/outbox/drainer.h"

#include <gtest/gtest.h>

#include <proton/binary.hpp>
#include <proton/timestamp.hpp>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/outbox/payload.h"
#include "pkg/async/event_loop.h"
#include "pkg/kdamqp/message_builder.h"
#include "pkg/logging/capture.h"

namespace dpx::outbox {
namespace {

using namespace std::chrono_literals;

// Polls every 2 ms and asks once more after the limit, so a condition that came true during the
// last sleep still counts. Tests use it because the drainer works on the loop's threads, not on
// the test's.
bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A peer whose answer for each message is scripted by its sequence number
// and how often it was tried; it records every round it was given.
class ScriptedSink final : public Sink {
 public:
  using Script = std::function<Delivery(std::int64_t sequence, int attempt)>;
  explicit ScriptedSink(Script script) : script_(std::move(script)) {}

  bool Ready() const override { return ready.load(); }
  // The answers are worked out inside Send, but `done` is posted, so the drainer gets them in a
  // later step of the loop, as it would from a real peer. The stop signal is not needed, since no
  // answer is ever outstanding for long.
  void Send(async::Dispatcher& loop, const async::StopSignal&,
            std::shared_ptr<const std::vector<Entry>> entries, AttemptsDone done) override {
    loop.Post([done = std::move(done), out = Answer(*entries)]() mutable { done(std::move(out)); });
  }

  // Works through the batch under the lock, because the test thread reads taken_ and rounds_ while
  // the loop is sending.
  std::vector<Attempt> Answer(const std::vector<Entry>& entries) {
    std::lock_guard lock(mu_);
    std::vector<std::int64_t> round;
    std::vector<Attempt> out;
    for (const Entry& e : entries) {
      round.push_back(e.sequence);
      // The count is raised before the call, so a script sees 1 on the first try of a message.
      const Delivery d = script_(e.sequence, ++attempts_[e.sequence]);
      out.push_back({d, d == Delivery::kTaken ? errors::Error() : errors::New("scripted")});
      if (d == Delivery::kTaken) taken_.push_back(e.sequence);
    }
    // Recorded whatever the answers were, so retried entries show up again in later rounds.
    rounds_.push_back(round);
    return out;
  }

  std::vector<std::int64_t> Taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  std::vector<std::vector<std::int64_t>> Rounds() const {
    std::lock_guard lock(mu_);
    return rounds_;
  }

  std::atomic<bool> ready{true};

 private:
  Script script_;
  mutable std::mutex mu_;
  std::map<std::int64_t, int> attempts_;
  std::vector<std::int64_t> taken_;
  std::vector<std::vector<std::int64_t>> rounds_;
};

// Waits of a few milliseconds let a test go through many rounds quickly: the back-off runs 1, 2, 4
// and then stays at 4 ms.
DrainerOptions Fast(std::size_t window) {
  DrainerOptions o;
  o.window = window;
  o.min_backoff = 1ms;
  o.max_backoff = 4ms;
  o.ready_poll = 1ms;
  return o;
}

// A fresh directory for an outbox on disk, removed afterwards.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the six X in this string with a unique suffix, so the buffer must be
    // writable and is the real path afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "drainer_test.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path = tmpl;
  }
  ~TempDir() {
    // The error_code overload reports a failure instead of throwing, which a destructor must not
    // do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// An outbox, a scripted sink and a running drainer for one test. The loop is declared first and so
// destroyed last, after the outbox that may commit through it.
struct Drain {
  async::EventLoop loop;  // the store's commits, on disk
  std::shared_ptr<Outbox> box = NewMemoryOutbox(1 << 20);
  // Owned by the drainer, so it may be used only until the drainer has finished.
  ScriptedSink* sink = nullptr;
  async::StopSignal stop;
  async::TaskCounter tasks;

  // On disk when `dir` is given, in memory otherwise.
  Drain(ScriptedSink::Script script, std::size_t window, int messages,
        const std::filesystem::path* dir = nullptr) {
    if (dir != nullptr) {
      Config c;
      c.directory = dir->string();
      c.max_size_mb = 4;
      box = Open(c, loop);
    }
    // Stored before the drainer starts, so the first round already finds a full window and the
    // rounds can be predicted. Append returns an error that is false on success, and the sequences
    // run from 1.
    for (int i = 1; i <= messages; ++i) {
      EXPECT_FALSE(box->Append(StreamId::kShoreJRU, i, "m" + std::to_string(i)));
    }
    auto s = std::make_unique<ScriptedSink>(std::move(script));
    sink = s.get();
    NewDrainer(box, StreamId::kShoreJRU, std::move(s), Fast(window))->Start(loop, stop, tasks);
  }
  ~Drain() {
    // The drainer uses the loop until it leaves the counter, so the wait has to end before the
    // members are destroyed.
    stop.Cancel();
    tasks.Wait();
  }
  bool Empty() { return box->Stats(StreamId::kShoreJRU).messages == 0; }
};

// Both ends are included: Range(1, 3) gives 1, 2, 3.
std::vector<std::int64_t> Range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> v;
  for (std::int64_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

TEST(DrainerTest, DeliversOnceInOrderWhateverThePeerAnswers) {
  struct Case {
    const char* name;
    ScriptedSink::Script script;
    std::size_t window;
    std::vector<std::int64_t> taken;  // in the order the peer took them
    std::uint64_t refused;
  };
  // Ten messages in windows of 4 make the rounds easy to follow. In the third case each window is
  // tried four times, first 1 to 4, then 5 to 8, then 9 and 10, which makes twelve rounds.
  const std::vector<Case> cases = {
      {"everything taken, in windows", [](std::int64_t, int) { return Delivery::kTaken; }, 4,
       Range(1, 10), 0},
      {"a refused message is dropped and the next one goes",
       [](std::int64_t seq, int) { return seq == 3 ? Delivery::kRefused : Delivery::kTaken; },
       4,
       {1, 2, 4, 5, 6, 7, 8, 9, 10},
       1},
      {"a peer away for three rounds: everything afterwards, once, in order",
       [](std::int64_t, int attempt) { return attempt <= 3 ? Delivery::kRetry : Delivery::kTaken; },
       4, Range(1, 10), 0},
      {"a connection lost in the middle of a window: the rest is sent again from the oldest",
       [](std::int64_t seq, int attempt) {
         // The rounds are 1 to 4, then 5 to 8 with only 5 taken, then 6 to 9 with 9 failing its
         // first try, then 9 and 10 with 10 failing its own, then 10 alone.
         return seq >= 6 && attempt == 1 ? Delivery::kRetry : Delivery::kTaken;
       },
       4, Range(1, 10), 0},
      // The broker released 2 and took 3 in the same window: 3 arrived and
      // is not sent again; 2 follows it.
      {"one message released, a later one of its window taken",
       [](std::int64_t seq, int attempt) {
         // The first round takes 1, 3 and 4. The next window is 2, 5, 6, 7, since 2 is now the
         // oldest left, and the last one is 8, 9, 10.
         return seq == 2 && attempt == 1 ? Delivery::kRetry : Delivery::kTaken;
       },
       4,
       {1, 3, 4, 2, 5, 6, 7, 8, 9, 10},
       0},
  };
  // Both kinds of outbox must give the same order and the same counters.
  for (const bool on_disk : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(on_disk ? "on disk" : "in memory");
      TempDir dir;
      Drain d(c.script, c.window, 10, on_disk ? &dir.path : nullptr);
      // An entry is removed only after the sink recorded its answer, so once the stream is empty
      // the sink's lists are complete.
      ASSERT_TRUE(WaitUntil([&] { return d.Empty(); }));
      EXPECT_EQ(d.sink->Taken(), c.taken);
      const StreamStats stats = d.box->Stats(StreamId::kShoreJRU);
      EXPECT_EQ(stats.sent, c.taken.size());
      EXPECT_EQ(stats.dropped_refused, c.refused);
      for (const auto& round : d.sink->Rounds()) {
        EXPECT_LE(round.size(), c.window);
        // Every round starts at the oldest message left and goes in order.
        for (std::size_t i = 1; i < round.size(); ++i) EXPECT_LT(round[i - 1], round[i]);
      }
    }
  }
}

TEST(DrainerTest, RefusalsAreLoggedOnceAMinute) {
  logging::ScopedCapture logs(logging::Level::kError);
  // Fifty messages in windows of 8 take seven rounds. A refusal counts as settled, so the rounds
  // follow each other without a back-off and all fall well inside one minute.
  Drain d([](std::int64_t, int) { return Delivery::kRefused; }, 8, 50);
  ASSERT_TRUE(WaitUntil([&] { return d.Empty(); }));
  EXPECT_EQ(d.box->Stats(StreamId::kShoreJRU).dropped_refused, 50u);
  EXPECT_LE(logs->Count(logging::Level::kError, "outbox message refused by the peer and dropped"),
            1);
  EXPECT_TRUE(d.sink->Taken().empty());
}

// Without a connection nothing is tried; once it is up, the backlog goes
// first and what came meanwhile follows it.
TEST(DrainerTest, WaitsForItsPeerThenSendsTheBacklogBeforeNewMessages) {
  async::EventLoop loop;
  std::shared_ptr<Outbox> box = NewMemoryOutbox(1 << 20);
  for (int i = 1; i <= 5; ++i) ASSERT_FALSE(box->Append(StreamId::kVTEvents, i, "x"));
  auto owned = std::make_unique<ScriptedSink>([](std::int64_t, int) { return Delivery::kTaken; });
  ScriptedSink* sink = owned.get();
  // Set before Start, so that not even the first round can reach Send.
  sink->ready = false;
  async::StopSignal stop;
  async::TaskCounter tasks;
  logging::ScopedCapture logs(logging::Level::kInfo);
  DrainerOptions o = Fast(2);
  // Longer than the test can run, so a second held line would mean the interval was not respected.
  o.backlog_log_interval = 1h;
  NewDrainer(box, StreamId::kVTEvents, std::move(owned), o)->Start(loop, stop, tasks);
  // This line appears only after the drainer found the sink not ready and the stream not empty, so
  // it proves that the drainer is really waiting.
  ASSERT_TRUE(WaitUntil([&] {
    return logs->Count(logging::Level::kInfo, "outbox backlog held until the peer takes it") == 1;
  }));
  for (int i = 6; i <= 8; ++i) ASSERT_FALSE(box->Append(StreamId::kVTEvents, i, "x"));
  // The three appends reached a waiting drainer, which must not send because of them.
  EXPECT_TRUE(sink->Rounds().empty());
  sink->ready = true;
  ASSERT_TRUE(WaitUntil([&] { return box->Stats(StreamId::kVTEvents).messages == 0; }));
  EXPECT_EQ(sink->Taken(), Range(1, 8));
  // Waited for separately: the line comes from a later round that finds the stream empty, so it
  // may follow the removal of the last message.
  ASSERT_TRUE(
      WaitUntil([&] { return logs->Count(logging::Level::kInfo, "outbox backlog sent") == 1; }));
  // New messages after the backlog go as they come.
  ASSERT_FALSE(box->Append(StreamId::kVTEvents, 9, "x"));
  ASSERT_TRUE(WaitUntil([&] { return sink->Taken().size() == 9; }));
  stop.Cancel();
  // After this the drainer logs nothing more, so the count below is final.
  tasks.Wait();
  EXPECT_EQ(logs->Count(logging::Level::kInfo, "outbox backlog held until the peer takes it"), 1);
}

// The stop ends a drainer whose peer never takes anything; what it holds
// stays.
TEST(DrainerTest, StopEndsItAndKeepsWhatIsStored) {
  Drain d([](std::int64_t, int) { return Delivery::kRetry; }, 4, 6);
  // Three rounds show that the drainer keeps trying after a back-off and is stopped in the middle
  // of that.
  ASSERT_TRUE(WaitUntil([&] { return d.sink->Rounds().size() >= 3; }));
  d.stop.Cancel();
  EXPECT_TRUE(d.tasks.WaitFor(5s));
  EXPECT_EQ(d.box->Stats(StreamId::kShoreJRU).messages, 6u);
  // Ids start at 1, so reading after id 0 begins at the oldest entry. It is still the first
  // message, so the retries changed nothing in the order.
  EXPECT_EQ(d.box->Peek(StreamId::kShoreJRU, 0, 1).at(0).sequence, 1);
}

// A peer that answers only later (as the broker does): the drainer waits for
// it without holding a worker, and the stop cuts the round short; what had
// no answer stays.
class HeldSink final : public Sink {
 public:
  bool Ready() const override { return true; }
  void Send(async::Dispatcher& loop, const async::StopSignal& stop,
            std::shared_ptr<const std::vector<Entry>> entries, AttemptsDone done) override {
    ++*rounds;
    // A default Attempt is kRetry, so this vector is already the full answer for a round that the
    // peer never answered.
    auto out = std::make_shared<std::vector<Attempt>>(entries->size());
    // Emptied once called: the drainer is not kept alive through the sink.
    auto slot = std::make_shared<AttemptsDone>(std::move(done));
    // Only posts, so `done` runs on the loop as Sink requires, whichever thread fires the stop.
    auto answer = [&loop, out, slot] {
      loop.Post([out, slot] { std::exchange(*slot, nullptr)(*out); });
    };
    std::lock_guard lock(mu_);
    on_stop_.emplace(stop, std::move(answer));
  }
  // Outlives the sink, which goes with the drainer once it stopped.
  std::shared_ptr<std::atomic<int>> rounds = std::make_shared<std::atomic<int>>(0);

 private:
  std::mutex mu_;
  std::optional<async::OnStop> on_stop_;
};

TEST(DrainerTest, AStopEndsARoundThePeerHasNotAnsweredAndTheWorkersStayFree) {
  async::EventLoop loop;
  std::shared_ptr<Outbox> box = NewMemoryOutbox(1 << 20);
  for (int i = 1; i <= 3; ++i) ASSERT_FALSE(box->Append(StreamId::kShoreJRU, i, "x"));
  auto owned = std::make_unique<HeldSink>();
  // Copied before the sink is moved away, because the counter is read again after the drainer and
  // its sink are gone.
  auto rounds = owned->rounds;
  async::StopSignal stop;
  async::TaskCounter tasks;
  NewDrainer(box, StreamId::kShoreJRU, std::move(owned), Fast(8))->Start(loop, stop, tasks);
  // From here the round is in the sink's hands, and only the stop can end it.
  ASSERT_TRUE(WaitUntil([&] { return rounds->load() == 1; }));
  // Every worker is free while the round waits for its answer: jobs that
  // wait for each other all start.
  std::atomic<int> started{0};
  std::atomic<int> together{0};
  // As many jobs as there are workers, each waiting up to 5 s for all the others to start. If the
  // drainer held one worker, a job would be left in the queue, the rest would give up, and
  // `together` would fall short.
  for (int i = 0; i < async::EventLoop::kWorkers; ++i) {
    loop.RunBlocking(
        [&] {
          started++;
          if (WaitUntil([&] { return started.load() == async::EventLoop::kWorkers; }, 5s)) {
            together++;
          }
        },
        [] {});
  }
  std::atomic<bool> local{false};
  // The local worker, which does the drainer's reads and removals, must be free as well.
  loop.RunLocal([&] { local = true; }, [] {});
  ASSERT_TRUE(WaitUntil([&] { return together.load() == async::EventLoop::kWorkers; }));
  ASSERT_TRUE(WaitUntil([&] { return local.load(); }));
  EXPECT_FALSE(tasks.WaitFor(50ms));  // still running
  stop.Cancel();
  EXPECT_TRUE(tasks.WaitFor(5s));
  // The round that the stop cut short must not be followed by another one.
  EXPECT_EQ(rounds->load(), 1);
  EXPECT_EQ(box->Stats(StreamId::kShoreJRU).messages, 3u);
}

TEST(PayloadTest, AnAMQPMessageComesBackAsItWasBuilt) {
  // The time ends in 123 ms, so an encoding that kept only whole seconds would fail the check
  // below.
  const auto created =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1714566645123));
  auto msg = kdamqp::NewMessageBuilder()
                 .WithTo("pubsub/quil/toshore/1234/jru-data.v1")
                 .WithSubject("pubsub/quil/toshore/1234/jru-data.v1")
                 .WithCreationTimestamp(created)
                 .WithTTL(std::chrono::hours(72))
                 .WithPriority(4)
                 .WithDurability(true)
                 .WithProperty("sequence", std::int64_t{42})
                 .WithProperty("version", "5.1")
                 .WithPayload(proton::binary(std::string("\x01\x02\x00\xff", 4)))
                 .Build();
  ASSERT_TRUE(msg.ok());
  auto kept = EncodeAMQP(*msg);
  ASSERT_TRUE(kept.ok());
  auto back = DecodeAMQP(*kept);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  const proton::message& m = back->amqp();
  EXPECT_EQ(m.to(), "pubsub/quil/toshore/1234/jru-data.v1");
  EXPECT_EQ(m.subject(), "pubsub/quil/toshore/1234/jru-data.v1");
  EXPECT_EQ(m.creation_time().milliseconds(), 1714566645123);
  // 72 hours are 259,200,000 ms.
  EXPECT_EQ(m.ttl().milliseconds(), 72 * 3600 * 1000);
  EXPECT_EQ(m.priority(), 4);
  EXPECT_TRUE(m.durable());
  // The type is checked as well as the value: a 64-bit property must not come back as a narrower
  // integer.
  ASSERT_EQ(m.properties().get("sequence").type(), proton::LONG);
  EXPECT_EQ(proton::get<std::int64_t>(m.properties().get("sequence")), 42);
  EXPECT_EQ(proton::get<std::string>(m.properties().get("version")), "5.1");
  // The two properties set above and no more, so encoding adds none of its own.
  EXPECT_EQ(m.properties().size(), 2u);
  ASSERT_EQ(m.body().type(), proton::BINARY);
  // The payload holds a zero byte, hence the explicit length of 4: a plain C string would end
  // there.
  EXPECT_EQ(proton::get<proton::binary>(m.body()),
            proton::binary(std::string("\x01\x02\x00\xff", 4)));
}

TEST(PayloadTest, AVTRequestComesBackAndBrokenOnesAreRefused) {
  const VTRequest want{"PUT", "/v2/trainsystemsmonitoringdataconditionmonitoringevents",
                       vantor::messages::kTypeEvents, R"({"header":{"sequenceNumber":7}})"};
  auto back = DecodeVT(EncodeVT(want));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->method, want.method);
  EXPECT_EQ(back->path, want.path);
  EXPECT_EQ(back->type, want.type);
  EXPECT_EQ(back->json, want.json);

  const std::string good = EncodeVT(want);
  // The broken inputs are an empty string, a good one with its first byte replaced, and good ones
  // cut to 5 and to 2 bytes. Each must give an error, not a partly filled request.
  for (const std::string& bad : {std::string(), std::string("\x02") + good.substr(1),
                                 good.substr(0, 5), good.substr(0, 2)}) {
    EXPECT_FALSE(DecodeVT(bad).ok()) << bad.size();
  }
  EXPECT_FALSE(DecodeAMQP("").ok());
  EXPECT_FALSE(DecodeAMQP("not an amqp message").ok());
}

}  // namespace
}  // namespace dpx::outbox
