#include "cmd/dpx_ztr/setup_outbox.h"

#include <cstdlib>

#include "pkg/logging/logger.h"

namespace dpx {

outbox::Config outboxConfig(const config::ServiceConfig& /*cfg*/) {
  outbox::Config c;
  if (const char* dir = std::getenv("DPX_ZTR__OUTBOX__DIRECTORY"); dir != nullptr && *dir != 0) {
    c.directory = dir;
  }
  return c;
}

std::shared_ptr<outbox::Outbox> openOutbox(const config::ServiceConfig& cfg) {
  const outbox::Config c = outboxConfig(cfg);
  std::shared_ptr<outbox::Outbox> box = outbox::Open(c);
  for (outbox::StreamId stream : outbox::kStreams) {
    const outbox::StreamStats stats = box->Stats(stream);
    if (stats.messages == 0) continue;
    logging::Info("outbox holds messages from before the start",
                  {{"stream", std::string(outbox::StreamName(stream))},
                   {"messages", stats.messages},
                   {"bytes", stats.bytes}});
  }
  return box;
}

}  // namespace dpx
