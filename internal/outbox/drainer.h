// Drainers: one per outbox stream, sending its stored messages to the peer,
// oldest first, and removing each once the peer took it.
//
// A drainer Peeks a window of the oldest entries, hands them to its sink
// (several in flight at once), and then, in order: Removes every entry the
// peer took (Outcome::kSent) or refused for good (Outcome::kRefused, logged
// and counted); everything else stays and the next round starts again from
// the oldest entry left, after a back-off. While the sink is not ready (no
// connection) it waits. New entries queue behind the backlog. On the stop
// signal it ends; what is stored stays for the next start.
//
// A drainer holds no thread: it lives on the control loop. Its reads and
// removals run on the loop's local worker, its sink's sends as the sink
// says (VT's on the workers, the broker's on Proton's thread), its waits are
// timers, and an Append to its stream wakes it.
//
//   auto d = outbox::NewDrainer(box, outbox::StreamId::kShoreJRU,
//                               outbox::NewShoreSink(conn, link, address, "jru_data"));
//   d->Start(loop, stop, tasks);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/outbox/outbox.h"
#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/error.h"
#include "pkg/logging/throttle.h"

namespace dpx::outbox {

// What became of one entry handed to a sink.
enum class Delivery : std::uint8_t {
  kTaken,    // the peer took it: removed as sent
  kRefused,  // the peer refused it for good: removed as refused
  kRetry,    // not taken this time: stays for the next round
};

struct Attempt {
  Delivery delivery = Delivery::kRetry;
  errors::Error err;  // why it was refused or not taken
};

// The peer side of a drainer.
class Sink {
 public:
  using AttemptsDone = std::function<void(std::vector<Attempt>)>;

  virtual ~Sink() = default;
  // False while sending cannot succeed (no connection); the drainer waits.
  virtual bool Ready() const = 0;
  // Sends the entries in order and calls `done` once, on `loop`, with what
  // became of each, in the same order. An entry is never taken before an
  // older one of the batch was tried. Called on the loop, which it must not
  // hold up: what waits for the peer goes to the loop's workers
  // (RunBlocking), and a peer that answers later (the broker's settlements)
  // is not waited for on a thread at all. `stop` cuts the round short: what
  // has no answer by then is kRetry.
  virtual void Send(async::Dispatcher& loop, const async::StopSignal& stop,
                    std::shared_ptr<const std::vector<Entry>> entries, AttemptsDone done) = 0;
};

struct DrainerOptions {
  // Entries sent in one round.
  std::size_t window = 128;
  // Waits before a round after one in which the peer did not take an entry:
  // from `min_backoff`, doubling up to `max_backoff`; reset once it takes one.
  std::chrono::milliseconds min_backoff{250};
  std::chrono::milliseconds max_backoff{5000};
  // How often a waiting sink is looked at again.
  std::chrono::milliseconds ready_poll{100};
  // While messages are held back (the peer away), the backlog is logged at
  // info level at most this often.
  std::chrono::milliseconds backlog_log_interval{10000};
};

class Drainer : public std::enable_shared_from_this<Drainer> {
 public:
  Drainer(std::shared_ptr<Outbox> box, StreamId stream, std::unique_ptr<Sink> sink,
          DrainerOptions options);

  // Adds one to the counter and starts on the loop; returns at once. Once
  // `stop` fired and the round in progress ended (its sends cut short), the
  // drainer leaves the counter. The loop must run until then.
  void Start(async::Dispatcher& loop, const async::StopSignal& stop, async::TaskCounter& tasks);

 private:
  enum class State : std::uint8_t { kIdle, kBusy, kWaiting, kDone };
  enum class Round : std::uint8_t { kNotReady, kEmpty, kSending };

  // Each step runs on the loop.
  void Next();
  void AfterPeek(Round round, const std::shared_ptr<const std::vector<Entry>>& entries);
  void OnSent(const std::shared_ptr<const std::vector<Entry>>& entries,
              std::vector<Attempt> attempts);
  void AfterRound(bool took, bool all_settled);
  void WaitFor(std::chrono::milliseconds delay);
  void OnAppended();
  void OnStop();
  void Finish();

  // Removes what the round settled; true when the peer took at least one.
  bool Settle(const std::vector<Entry>& entries, const std::vector<Attempt>& attempts);
  // The periodic backlog line while messages are held.
  void LogBacklog(bool held);

  std::shared_ptr<Outbox> box_;
  const StreamId stream_;
  std::unique_ptr<Sink> sink_;
  DrainerOptions options_;

  // Set by Start.
  async::Dispatcher* loop_ = nullptr;
  async::StopSignal stop_;
  async::TaskCounter* tasks_ = nullptr;
  async::TimerPtr timer_;
  std::optional<async::OnStop> on_stop_;
  std::shared_ptr<Drainer> self_;  // the drainer keeps itself until it finished

  // On the loop only.
  State state_ = State::kIdle;
  bool appended_ = false;  // an Append came while a round was in progress
  bool stopping_ = false;
  std::chrono::milliseconds backoff_{0};

  // In the round's work only (one round at a time).
  std::chrono::steady_clock::time_point last_backlog_log_{};
  std::chrono::steady_clock::time_point last_backlog_check_{};
  // A refused message is dropped without holding its stream up; one line a
  // minute says so, whatever the peer keeps refusing.
  logging::LogThrottle refusals_;
  bool backlog_logged_ = false;
};

std::shared_ptr<Drainer> NewDrainer(std::shared_ptr<Outbox> box, StreamId stream,
                                    std::unique_ptr<Sink> sink, DrainerOptions options = {});

}  // namespace dpx::outbox
