#include "internal/outbox/drainer.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/logging/logger.h"
#include "pkg/logging/throttle.h"

namespace dpx::outbox {
namespace {

using Clock = std::chrono::steady_clock;

// How long an idle drainer waits for new entries before it looks at the
// stop signal and its sink again.
constexpr std::chrono::milliseconds kIdleWait{1000};

}  // namespace

Drainer::Drainer(std::shared_ptr<Outbox> box, StreamId stream, std::unique_ptr<Sink> sink,
                 DrainerOptions options)
    : box_(std::move(box)), stream_(stream), sink_(std::move(sink)), options_(options) {
  if (options_.window == 0) options_.window = 1;
}

std::shared_ptr<Drainer> NewDrainer(std::shared_ptr<Outbox> box, StreamId stream,
                                    std::unique_ptr<Sink> sink, DrainerOptions options) {
  return std::make_shared<Drainer>(std::move(box), stream, std::move(sink), options);
}

void Drainer::Start(const async::StopSignal& stop, async::TaskCounter& tasks) {
  async::Go(
      [self = shared_from_this(), stop] {
        async::SetThreadName(fmt::format("drain-{}", StreamName(self->stream_)).substr(0, 15));
        self->Run(stop);
      },
      &tasks);
}

void Drainer::Run(const async::StopSignal& stop) {
  logging::Debug(fmt::format("outbox drainer started for {}", StreamName(stream_)));
  std::chrono::milliseconds backoff = options_.min_backoff;
  while (!stop.IsStopped()) {
    if (!sink_->Ready()) {
      LogBacklog(true);
      stop.WaitFor(options_.ready_poll);
      continue;
    }
    // Always from the oldest entry left: after a failure the round starts
    // again where the stream stopped being taken.
    std::vector<Entry> entries = box_->Peek(stream_, 0, options_.window);
    if (entries.empty()) {
      LogBacklog(false);
      box_->WaitForEntries(stream_, 0, stop, kIdleWait);
      continue;
    }
    std::vector<Attempt> attempts = sink_->Send(stop, entries);
    const bool took = Settle(entries, attempts);
    const bool all_settled = attempts.size() == entries.size() &&
                             std::none_of(attempts.begin(), attempts.end(), [](const Attempt& a) {
                               return a.delivery == Delivery::kRetry;
                             });
    if (all_settled) {
      backoff = options_.min_backoff;
      continue;
    }
    if (stop.IsStopped()) break;
    LogBacklog(true);
    stop.WaitFor(took ? options_.min_backoff : backoff);
    backoff = took ? options_.min_backoff : std::min(backoff * 2, options_.max_backoff);
  }
  logging::Debug(fmt::format("outbox drainer for {} stopped", StreamName(stream_)));
}

bool Drainer::Settle(const std::vector<Entry>& entries, const std::vector<Attempt>& attempts) {
  bool took = false;
  const std::size_t n = std::min(entries.size(), attempts.size());
  for (std::size_t i = 0; i < n; ++i) {
    switch (attempts[i].delivery) {
      case Delivery::kTaken:
        // Also one taken after an entry that must be sent again (the broker
        // released it): it arrived, and sending it again would make it
        // arrive twice.
        box_->Remove(stream_, entries[i].id, Outcome::kSent);
        took = true;
        break;
      case Delivery::kRefused:
        refusals_.Error("outbox message refused by the peer and dropped",
                        {{"stream", std::string(StreamName(stream_))},
                         {"sequence", entries[i].sequence},
                         {"error", attempts[i].err}});
        box_->Remove(stream_, entries[i].id, Outcome::kRefused);
        break;
      case Delivery::kRetry:
        break;
    }
  }
  return took;
}

void Drainer::LogBacklog(bool held) {
  const auto now = Clock::now();
  if (held) {
    if (backlog_logged_ && now - last_backlog_log_ < options_.backlog_log_interval) return;
    // A peer that is away and nothing stored: looked at once a second.
    if (now - last_backlog_check_ < std::chrono::seconds(1)) return;
    last_backlog_check_ = now;
    const StreamStats stats = box_->Stats(stream_);
    if (stats.messages == 0) return;
    double age = 0;
    if (stats.oldest) {
      age = std::chrono::duration<double>(std::chrono::system_clock::now() - *stats.oldest).count();
    }
    logging::Info("outbox backlog held until the peer takes it",
                  {{"stream", std::string(StreamName(stream_))},
                   {"messages", stats.messages},
                   {"bytes", stats.bytes},
                   {"oldest_age_seconds", std::max(0.0, age)}});
    backlog_logged_ = true;
    last_backlog_log_ = now;
    return;
  }
  if (!backlog_logged_) return;
  backlog_logged_ = false;
  logging::Info("outbox backlog sent", {{"stream", std::string(StreamName(stream_))},
                                        {"sent", box_->Stats(stream_).sent}});
}

}  // namespace dpx::outbox
