/*
 * Turns the current step and a random draw into a wait; failures move the step index up and a
 * success resets it.
 */
#include "pkg/kdamqp/backoff.h"

#include <algorithm>
#include <memory>
#include <random>

#include "pkg/kdamqp/defaults.h"

namespace dpx::kdamqp {

RandomSource NewRandomSource() {
  // A std::function must be copyable; the shared pointer makes copies continue one engine's
  // sequence instead of repeating it.
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

ReconnectBackoff::ReconnectBackoff(RandomSource random, double jitter)
    : random_(std::move(random)), jitter_(std::clamp(jitter, 0.0, 1.0)) {}

std::chrono::milliseconds ReconnectBackoff::Step() const { return kRetryTimeouts[step_]; }

std::chrono::milliseconds ReconnectBackoff::NextWait() {
  const double step = static_cast<double>(Step().count());
  // Without a random source the wait is exactly the step.
  const double r = random_ ? std::clamp(random_(), 0.0, 1.0) : 0.5;
  // r = 0.5 is the step itself; 0 and 1 are its two ends.
  const double wait = step * (1.0 + jitter_ * (2.0 * r - 1.0));
  // The cast truncates, so adding 0.5 rounds to the nearest millisecond.
  return std::chrono::milliseconds(static_cast<std::int64_t>(wait + 0.5));
}

void ReconnectBackoff::Failed() {
  if (step_ + 1 < kRetryTimeouts.size()) ++step_;
}

void ReconnectBackoff::Succeeded() { step_ = 0; }

}  // namespace dpx::kdamqp
