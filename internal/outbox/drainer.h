// Drainers: one task per outbox stream that sends its stored messages to
// the peer, oldest first, and removes each once the peer took it.
//
// A drainer Peeks a window of the oldest entries, hands them to its sink
// (several in flight at once), and then, in order: Removes every entry the
// peer took (Outcome::kSent) or refused for good (Outcome::kRefused, logged
// and counted); everything else stays and the next round starts again from
// the oldest entry left, after a back-off. While the sink is not ready (no
// connection) it waits. New entries queue behind the backlog. On the stop
// signal it ends; what is stored stays for the next start.
//
//   auto d = outbox::NewDrainer(box, outbox::StreamId::kShoreJRU,
//                               outbox::NewShoreSink(conn, link, address, "jru_data"));
//   d->Start(stop, tasks);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "internal/outbox/outbox.h"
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
  virtual ~Sink() = default;
  // False while sending cannot succeed (no connection); the drainer waits.
  virtual bool Ready() const = 0;
  // Sends the entries in order and says what became of each, in the same
  // order. An entry is never taken before an older one of the batch was
  // tried.
  virtual std::vector<Attempt> Send(const async::StopSignal& stop,
                                    const std::vector<Entry>& entries) = 0;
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

  // Adds one to the counter and starts the task; returns at once.
  void Start(const async::StopSignal& stop, async::TaskCounter& tasks);
  // The task itself: returns on the stop signal.
  void Run(const async::StopSignal& stop);

 private:
  // Removes what the round settled; true when the peer took at least one.
  bool Settle(const std::vector<Entry>& entries, const std::vector<Attempt>& attempts);
  // The periodic backlog line while messages are held.
  void LogBacklog(bool held);

  std::shared_ptr<Outbox> box_;
  const StreamId stream_;
  std::unique_ptr<Sink> sink_;
  DrainerOptions options_;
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
