/*
 * A stop_source inside a shared State carries the whole signal, and cancelling requests a stop on
 * it. Derive registers a callback on the parent's source, so a stop runs down to children on the
 * cancelling thread. The waits and OnStop hang on the same source through its token.
 */
#include "pkg/async/stop_signal.h"

namespace dpx::async {

struct StopSignal::State {
  std::stop_source source;
  // Keeps the parent alive and forwards its stop to this state.
  std::shared_ptr<State> parent;
  std::optional<std::stop_callback<std::function<void()>>> from_parent;
};

StopSignal::StopSignal() : state_(std::make_shared<State>()) {}

StopSignal StopSignal::Derive() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  // The callback captures the child's stop source, not its State, so a parent does not keep its
  // children alive.
  std::stop_source src = child->source;
  child->from_parent.emplace(state_->source.get_token(),
                             std::function<void()>([src]() mutable { src.request_stop(); }));
  return StopSignal(std::move(child));
}

void StopSignal::Cancel() const { state_->source.request_stop(); }

bool StopSignal::IsStopped() const { return state_->source.stop_requested(); }

std::stop_token StopSignal::Token() const { return state_->source.get_token(); }

void StopSignal::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate stays false, so wake-ups don't count and only a stop ends the wait.
  cv.wait(lock, Token(), [] { return false; });
}

bool StopSignal::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() + d);
}

bool StopSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, Token(), deadline, [] { return false; });
  return IsStopped();
}

OnStop::OnStop(const StopSignal& signal, std::function<void()> fn)
    : cb_(signal.Token(), Call{std::move(fn)}) {}

const StopSignal& Never() {
  // Never deleted, so references stay valid during static destruction.
  static const StopSignal* never = new StopSignal();
  return *never;
}

}  // namespace dpx::async
