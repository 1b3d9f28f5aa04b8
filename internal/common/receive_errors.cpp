/*
 * Sorts link failures by how much attention they need. After() remembers the last receive result
 * and compares the next one with it, so it has to see successes as well as failures. Receiving and
 * settling share EndedByStop() to tell a shutdown from a real failure.
 */
#include "internal/common/receive_errors.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/kdamqp/interface.h"
#include "pkg/logging/logger.h"

namespace dpx::common {

bool EndedByStop(const errors::Error& err, const async::StopSignal& stop) {
  return err && stop.IsStopped() && errors::Is(err, kdamqp::ErrCanceled);
}

void ReceiveErrors::After(const errors::Error& err, const async::StopSignal& stop) {
  // Stored before the early return, so that a success clears the memory and the next failure
  // counts as a first one.
  const errors::Error previous = std::exchange(previous_, err);
  if (!err) return;
  if (EndedByStop(err, stop)) {
    logging::Debug(fmt::format("error receiving AMQP message on receiver '{}'", link_),
                   {{"error", err}});
  } else if (errors::Is(err, kdamqp::ErrDeadlineExceeded)) {
    // Tested before the repeat check, so time-outs in a row never pause. A time-out still replaces
    // the remembered failure.
    logging::Debug(fmt::format("'{}' timed out receiving message, trying again", link_));
  } else if (previous && (err.Is(previous) || err.Message() == previous.Message())) {
    // Equal text is enough, since each attempt may create a new error value.
    logging::Debug(fmt::format("error receiving AMQP message on receiver again '{}'", link_),
                   {{"error", err}});
    stop.WaitFor(kRepeatedReceiveErrorPause);
  } else {
    logging::Error(fmt::format("error receiving AMQP message on receiver '{}'", link_),
                   {{"error", err}});
  }
}

void LogSettleError(const std::string& link, const errors::Error& err,
                    const async::StopSignal& stop, bool accept, logging::LogThrottle* throttle) {
  if (!err) return;
  const std::string line = fmt::format("error {} AMQP message on receiver '{}'",
                                       accept ? "accepting" : "releasing", link);
  if (EndedByStop(err, stop)) {
    logging::Debug(line, {{"error", err}});
  } else if (throttle != nullptr) {
    throttle->Error(line, {{"error", err}});
  } else {
    logging::Error(line, {{"error", err}});
  }
}

}  // namespace dpx::common
