#include "internal/baseline/version.h"

#include <fmt/format.h>

#include <optional>

#include "pkg/async/task_counter.h"
#include "pkg/logging/logger.h"

namespace dpx::baseline {

std::string Version::String() const { return fmt::format("{}.{}", Major, Minor); }

bool Version::IsLowerThan(const Version& other) const {
  if (Major != other.Major) return Major < other.Major;
  return Minor < other.Minor;
}

// Lives from the start until the wait has ended on the loop (`self`); the
// notifier and the stop reach it through weak references.
struct VersionWait::State {
  State(async::Dispatcher& l, std::shared_ptr<VersionQueue> v) : loop(l), versions(std::move(v)) {}

  // On the loop: starts the starters when the version is there, ends the
  // wait without starting anything when the stop came or the queue closed.
  void Check() {
    if (!started || ended) return;
    if (stop.IsStopped()) {
      End(false);
      return;
    }
    auto [version, status] = versions->TryReceive();
    if (version) {
      for (auto& starter : starters) {
        // Named for what it runs: a thread takes the name of the one that
        // creates it, here the loop's.
        async::Go(
            [starter = std::move(starter), v = *version] {
              async::SetThreadName("baseline-start");
              starter(v);
            },
            counter);
      }
      End(true);
    } else if (status == async::QueueStatus::kClosed) {
      End(false);
    }
  }

  void End(bool started_any) {
    if (!started_any) logging::Debug("no baseline version received, nothing started");
    ended = true;
    starters.clear();
    counter->Done();
    self.reset();  // the posted call that got here still holds one
  }

  static void PostCheck(async::Dispatcher& loop, std::weak_ptr<State> weak) {
    loop.Post([weak = std::move(weak)] {
      if (auto s = weak.lock()) s->Check();
    });
  }

  async::Dispatcher& loop;
  const std::shared_ptr<VersionQueue> versions;
  std::optional<async::OnStop> on_stop;
  // Set by Start, then on the loop only.
  std::shared_ptr<State> self;
  std::vector<Starter> starters;
  async::StopSignal stop;
  async::TaskCounter* counter = nullptr;
  bool started = false;
  bool ended = false;
};

VersionWait::VersionWait(async::Dispatcher& loop, std::shared_ptr<VersionQueue> versions)
    : state_(std::make_shared<State>(loop, std::move(versions))) {}

std::function<void()> VersionWait::Notifier() const {
  return
      [&loop = state_->loop, weak = std::weak_ptr<State>(state_)] { State::PostCheck(loop, weak); };
}

void VersionWait::Start(std::vector<Starter> starters, const async::StopSignal& stop,
                        async::TaskCounter& starter_tasks) {
  starter_tasks.Add(1);
  state_->loop.Post(
      [s = state_, starters = std::move(starters), stop, counter = &starter_tasks]() mutable {
        if (s->started) {
          counter->Done();
          return;
        }
        s->starters = std::move(starters);
        s->stop = stop;
        s->counter = counter;
        s->started = true;
        s->self = s;
        s->Check();  // the version may have come first
      });
  state_->on_stop.emplace(stop, [&loop = state_->loop, weak = std::weak_ptr<State>(state_)] {
    State::PostCheck(loop, weak);
  });
}

}  // namespace dpx::baseline
