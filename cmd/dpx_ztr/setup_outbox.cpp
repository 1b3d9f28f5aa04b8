/*
 * Opens the outbox and logs, for each stream that still holds messages, how many there are and
 * their size, so that a backlog is visible at start-up.
 */
#include "cmd/dpx_ztr/setup_outbox.h"

#include "pkg/logging/logger.h"

namespace dpx {

std::shared_ptr<outbox::Outbox> OpenOutbox(const config::ServiceConfig& cfg,
                                           async::Dispatcher& dispatcher) {
  std::shared_ptr<outbox::Outbox> box = outbox::Open(cfg.outbox, dispatcher);
  for (outbox::StreamId stream : outbox::kStreams) {
    const outbox::StreamStats stats = box->Stats(stream);
    // Without a backlog the start logs nothing here.
    if (stats.messages == 0) continue;
    logging::Info("outbox holds messages from before the start",
                  {{"stream", std::string(outbox::StreamName(stream))},
                   {"messages", stats.messages},
                   {"bytes", stats.bytes}});
  }
  return box;
}

}  // namespace dpx
