/*
 * Drains one outbox stream as a chain of steps on the control loop. Next starts a round by reading
 * a window on the loop's local worker, AfterPeek chooses between polling, idling and sending,
 * OnSent settles the answers on the local worker again, and AfterRound starts the next round or
 * backs off. state_ lets one round run at a time and is touched on the loop only, so it has no
 * lock. appended_ and stopping_ carry news that arrives during a round to the step that ends it.
 * Start needs a drainer already owned by a shared_ptr, because it calls shared_from_this.
 */
#include "internal/outbox/drainer.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "pkg/logging/logger.h"
#include "pkg/logging/throttle.h"

namespace dpx::outbox {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

Drainer::Drainer(std::shared_ptr<Outbox> box, StreamId stream, std::unique_ptr<Sink> sink,
                 DrainerOptions options)
    : box_(std::move(box)), stream_(stream), sink_(std::move(sink)), options_(options) {
  // Peek with a maximum of 0 finds nothing, so a stream with messages would look empty and never
  // be sent.
  if (options_.window == 0) options_.window = 1;
  backoff_ = options_.min_backoff;
}

std::shared_ptr<Drainer> NewDrainer(std::shared_ptr<Outbox> box, StreamId stream,
                                    std::unique_ptr<Sink> sink, DrainerOptions options) {
  return std::make_shared<Drainer>(std::move(box), stream, std::move(sink), options);
}

void Drainer::Start(async::Dispatcher& loop, const async::StopSignal& stop,
                    async::TaskCounter& tasks) {
  loop_ = &loop;
  stop_ = stop;
  tasks_ = &tasks;
  tasks.Add();
  self_ = shared_from_this();
  // Destroyed in Finish, on the loop, before the drainer can go.
  timer_ = loop.CreateTimer([this] { Next(); });
  // The callbacks hold the drainer weakly: the outbox keeps the listener and the drainer keeps the
  // outbox, so a strong pointer would close a cycle. They only post, which keeps state_ on the
  // loop whatever thread appends or fires the stop.
  std::weak_ptr<Drainer> weak = self_;
  box_->SetAppendListener(stream_, [weak, &loop] {
    loop.Post([weak] {
      if (auto self = weak.lock()) self->OnAppended();
    });
  });
  on_stop_.emplace(stop, [weak, &loop] {
    loop.Post([weak] {
      if (auto self = weak.lock()) self->OnStop();
    });
  });
  logging::Debug(fmt::format("outbox drainer started for {}", StreamName(stream_)));
  loop.Post([weak] {
    if (auto self = weak.lock()) self->Next();
  });
}

void Drainer::Next() {
  // kWaiting passes, since the timer calls in from that state. A call during a round would start a
  // second one beside it.
  if (state_ == State::kDone || state_ == State::kBusy) return;
  if (stopping_) return Finish();
  state_ = State::kBusy;
  // Cleared before the read is queued, so an Append the read may miss sets it again and AfterPeek
  // sees it.
  appended_ = false;
  // Always from the oldest entry left: after a failure the round starts
  // again where the stream stopped being taken.
  auto entries = std::make_shared<std::vector<Entry>>();
  auto round = std::make_shared<Round>(Round::kNotReady);
  loop_->RunLocal(
      [self = self_, entries, round] {
        if (!self->sink_->Ready()) {
          self->LogBacklog(true);
          return;
        }
        *entries = self->box_->Peek(self->stream_, 0, self->options_.window);
        if (entries->empty()) {
          *round = Round::kEmpty;
          self->LogBacklog(false);
          return;
        }
        *round = Round::kSending;
      },
      [self = self_, entries, round] { self->AfterPeek(*round, entries); });
}

void Drainer::AfterPeek(Round round, const std::shared_ptr<const std::vector<Entry>>& entries) {
  switch (round) {
    case Round::kNotReady:
      if (stopping_) return Finish();
      return WaitFor(options_.ready_poll);
    case Round::kEmpty:
      state_ = State::kIdle;
      if (stopping_) return Finish();
      // An Append while the stream was being read: look again.
      if (appended_) Next();
      return;
    case Round::kSending:
      // Nothing was handed to the sink yet, so the entries just read simply stay stored.
      if (stopping_) {
        state_ = State::kIdle;
        return Finish();
      }
      sink_->Send(*loop_, stop_, entries, [self = self_, entries](std::vector<Attempt> attempts) {
        self->OnSent(entries, std::move(attempts));
      });
      return;
  }
}

void Drainer::OnSent(const std::shared_ptr<const std::vector<Entry>>& entries,
                     std::vector<Attempt> attempts) {
  // Shared because the worker step writes the two results and the loop step after it reads them.
  auto took = std::make_shared<bool>(false);
  auto all_settled = std::make_shared<bool>(false);
  loop_->RunLocal(
      [self = self_, entries, attempts = std::move(attempts), took, all_settled] {
        *took = self->Settle(*entries, attempts);
        *all_settled = attempts.size() == entries->size() &&
                       std::none_of(attempts.begin(), attempts.end(), [](const Attempt& a) {
                         return a.delivery == Delivery::kRetry;
                       });
        if (!*all_settled && !self->stop_.IsStopped()) self->LogBacklog(true);
      },
      [self = self_, took, all_settled] { self->AfterRound(*took, *all_settled); });
}

void Drainer::AfterRound(bool took, bool all_settled) {
  state_ = State::kIdle;
  if (stopping_) return Finish();
  if (all_settled) {
    backoff_ = options_.min_backoff;
    return Next();
  }
  // With the defaults, rounds that take nothing wait 250, 500, 1000, 2000, 4000 and then 5000 ms,
  // as the cap cuts the doubled 8000. A round that took something but left a retry waits 250 ms
  // and starts the sequence afresh.
  WaitFor(took ? options_.min_backoff : backoff_);
  backoff_ = took ? options_.min_backoff : std::min(backoff_ * 2, options_.max_backoff);
}

void Drainer::WaitFor(std::chrono::milliseconds delay) {
  state_ = State::kWaiting;
  timer_->EnableAfter(delay);
}

void Drainer::OnAppended() {
  if (state_ == State::kIdle) {
    Next();
  } else {
    // In kWaiting the flag starts nothing: the timer's Next clears it and reads from the oldest
    // entry anyway, so a new message does not cut a back-off short.
    appended_ = true;
  }
}

void Drainer::OnStop() {
  stopping_ = true;
  // A round in progress ends on its own: the stop cuts its sends short.
  if (state_ == State::kIdle || state_ == State::kWaiting) Finish();
}

void Drainer::Finish() {
  if (state_ == State::kDone) return;
  state_ = State::kDone;
  // Once the listener, timer and stop callback are gone, steps already posted find kDone and start
  // nothing.
  box_->SetAppendListener(stream_, nullptr);
  timer_.reset();
  on_stop_.reset();
  logging::Debug(fmt::format("outbox drainer for {} stopped", StreamName(stream_)));
  // Released by a later step of the loop, not inside the step running now.
  loop_->Post([self = std::move(self_)] {});
  // Comes last, after the final use of loop_, because a waiter on the counter may tear the loop
  // down from here on.
  tasks_->Done();
}

bool Drainer::Settle(const std::vector<Entry>& entries, const std::vector<Attempt>& attempts) {
  bool took = false;
  // If the sink answers for fewer entries than it was given, the rest stay stored, and OnSent
  // counts the round as unsettled.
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
    // Noted even when the stream proves empty, so with a 100 ms poll about one call in ten reaches
    // Stats.
    last_backlog_check_ = now;
    const StreamStats stats = box_->Stats(stream_);
    if (stats.messages == 0) return;
    double age = 0;
    if (stats.oldest) {
      // Wall-clock time, like the entries' stamps. A clock set back would give a negative age,
      // hence the floor of 0 below.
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
  // Speaks only after a held line, so a stream that drains normally logs nothing here.
  if (!backlog_logged_) return;
  backlog_logged_ = false;
  logging::Info("outbox backlog sent", {{"stream", std::string(StreamName(stream_))},
                                        {"sent", box_->Stats(stream_).sent}});
}

}  // namespace dpx::outbox
