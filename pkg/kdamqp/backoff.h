// The waits of the reconnection task between attempts.
//
// The steps are kRetryTimeouts (0.5, 1, 2, then every 5 s); each wait is
// moved by up to ±kRetryJitter of its step at random, so that a fleet of
// trains that lost the shore at the same moment does not reconnect in step.
//
//   ReconnectBackoff backoff(NewRandomSource());
//   stop.WaitFor(backoff.NextWait());
//   if (failed) backoff.Failed(); else backoff.Succeeded();
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace dpx::kdamqp {

// Share of a step by which its wait may move either way.
inline constexpr double kRetryJitter = 0.1;

// Numbers uniformly distributed in [0, 1).
using RandomSource = std::function<double()>;

// A source seeded from the system's entropy; one per user (not thread-safe).
RandomSource NewRandomSource();

class ReconnectBackoff {
 public:
  explicit ReconnectBackoff(RandomSource random, double jitter = kRetryJitter);

  // The step the next wait is centred on.
  std::chrono::milliseconds Step() const;
  // The wait before the next attempt: Step() moved by up to ±jitter.
  std::chrono::milliseconds NextWait();
  // An attempt failed: the next step is longer, up to the last one.
  void Failed();
  // An attempt succeeded: the next loss starts again from the first step.
  void Succeeded();

 private:
  RandomSource random_;
  double jitter_;
  std::size_t step_ = 0;
};

}  // namespace dpx::kdamqp
