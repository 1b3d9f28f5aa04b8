#include "internal/common/receive_errors.h"

#include <fmt/format.h>

#include <utility>

#include "pkg/kdamqp/interface.h"
#include "pkg/logging/logger.h"

namespace dpx::common {

void ReceiveErrors::After(const errors::Error& err, const async::StopSignal& stop) {
  const errors::Error previous = std::exchange(previous_, err);
  if (!err) return;
  if (errors::Is(err, kdamqp::ErrDeadlineExceeded)) {
    logging::Debug(fmt::format("'{}' timed out receiving message, trying again", link_));
  } else if (previous && (err.Is(previous) || err.Message() == previous.Message())) {
    logging::Debug(fmt::format("error receiving AMQP message on receiver again '{}'", link_),
                   {{"error", err}});
    stop.WaitFor(kRepeatedReceiveErrorPause);
  } else {
    logging::Error(fmt::format("error receiving AMQP message on receiver '{}'", link_),
                   {{"error", err}});
  }
}

}  // namespace dpx::common
