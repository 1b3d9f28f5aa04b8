// The failures of a listener's receive loop on its AMQP link, logged and
// paced alike by every listener that takes messages from the bridge.
//
//   common::ReceiveErrors failures(name);
//   while (!stop.IsStopped()) {
//     auto received = connection->Receive(stop, name, address, options);
//     failures.After(received.error(), stop);
//     if (!received) continue;
//     ...
//   }
#pragma once

#include <chrono>
#include <string>

#include "pkg/async/stop_signal.h"
#include "pkg/errors/error.h"
#include "pkg/logging/throttle.h"

namespace dpx::common {

// Whether an operation on a link failed only because the stop signal ended it.
bool EndedByStop(const errors::Error& err, const async::StopSignal& stop);

// The failure of settling (accepting or releasing) a message on a receiver
// link: "error accepting AMQP message on receiver '<link>'" (or releasing) at
// error level, or at debug level when the stop signal ended it. With a
// throttle, the error-level lines go through it.
void LogSettleError(const std::string& link, const errors::Error& err,
                    const async::StopSignal& stop, bool accept,
                    logging::LogThrottle* throttle = nullptr);

// How long a receive loop waits after the same failure again.
inline constexpr std::chrono::seconds kRepeatedReceiveErrorPause{2};

class ReceiveErrors {
 public:
  explicit ReceiveErrors(std::string link) : link_(std::move(link)) {}

  // After each receive, with its error (empty when it succeeded). A receive
  // ended by the stop signal is no failure and is noted at debug level, as is
  // a time-out. The same failure as the one before is noted at
  // debug level and followed by a pause: while the broker is away every
  // receive fails at once, and asking again at once would only spin; the
  // stop signal ends the pause. Any other failure is logged as an error.
  void After(const errors::Error& err, const async::StopSignal& stop);

 private:
  std::string link_;
  errors::Error previous_;
};

}  // namespace dpx::common
