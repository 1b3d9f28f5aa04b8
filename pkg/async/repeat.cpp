#include "pkg/async/repeat.h"

#include <memory>
#include <optional>

namespace dpx::async {
namespace {

// Lives from the start until the stop has been handled on the loop: the
// timer's callback, the posted calls and the stop callback reach it through
// `self`, which the last step lets go.
struct Repeater : std::enable_shared_from_this<Repeater> {
  Repeater(Dispatcher& d, const StopSignal& s, TaskCounter& c, std::chrono::nanoseconds i,
           std::function<void()> w, RepeatOptions o, bool once)
      : dispatcher(d),
        stop(s),
        counter(c),
        interval(i),
        work(std::move(w)),
        options(o),
        once(once) {}

  void Start() {
    counter.Add(1);
    self = shared_from_this();
    dispatcher.Post([this] {
      if (stop.IsStopped()) return;
      grid_start = dispatcher.TimeSource().MonotonicTime();
      timer = dispatcher.CreateTimer([this] { Tick(); });
      timer->EnableAfter(interval);
      if (options.run_at_start) Launch();
    });
    // The callback may come while the loop lets go of the last reference.
    on_stop.emplace(stop, [this, weak = std::weak_ptr<Repeater>(self)] {
      dispatcher.Post([weak] {
        if (auto s = weak.lock()) s->Stopped();
      });
    });
  }

  void Tick() {
    if (!running) Launch();
    if (once) {
      // Done with its one run: the counter need not wait for the stop.
      Stopped();
      return;
    }
    const auto now = dispatcher.TimeSource().MonotonicTime();
    const auto next = grid_start + ((now - grid_start) / interval + 1) * interval;
    timer->EnableAfter(next - now);
  }

  void Launch() {
    if (!options.on_worker) {
      work();
      return;
    }
    running = true;
    if (options.local) {
      dispatcher.RunLocal([s = self] { s->work(); }, [s = self] { s->Done(); });
    } else {
      dispatcher.RunBlocking([s = self] { s->work(); }, [s = self] { s->Done(); });
    }
  }

  void Done() {
    running = false;
    if (stopping) Finish();
  }

  void Stopped() {
    if (stopping || finished) return;
    stopping = true;
    timer.reset();
    if (!running) Finish();
  }

  void Finish() {
    if (finished) return;
    finished = true;
    if (options.on_end) options.on_end();
    counter.Done();
    self.reset();  // the posted call that got here still holds one
  }

  Dispatcher& dispatcher;
  const StopSignal stop;
  TaskCounter& counter;
  const std::chrono::nanoseconds interval;
  const std::function<void()> work;
  const RepeatOptions options;
  const bool once;
  std::optional<OnStop> on_stop;
  std::shared_ptr<Repeater> self;
  // On the loop only.
  TimerPtr timer;
  std::chrono::steady_clock::time_point grid_start{};
  bool running = false;
  bool stopping = false;
  bool finished = false;
};

}  // namespace

void Repeat(Dispatcher& dispatcher, const StopSignal& stop, TaskCounter& counter,
            std::chrono::nanoseconds interval, std::function<void()> work, RepeatOptions options) {
  std::make_shared<Repeater>(dispatcher, stop, counter, interval, std::move(work), options, false)
      ->Start();
}

void After(Dispatcher& dispatcher, const StopSignal& stop, TaskCounter& counter,
           std::chrono::nanoseconds delay, std::function<void()> fn) {
  std::make_shared<Repeater>(dispatcher, stop, counter, delay, std::move(fn),
                             RepeatOptions{.run_at_start = false, .on_worker = false}, true)
      ->Start();
}

}  // namespace dpx::async
