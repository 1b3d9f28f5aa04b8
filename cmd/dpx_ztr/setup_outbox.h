// The entry's outbox step: the store where alarm events and JRU telegrams
// wait until VT or the shore took them.
//
//   auto box = OpenOutbox(cfg, loop);     // cfg.outbox; never fails: see outbox::Open
//   ... producers and drainers get `box` ...
//   box->Close();                         // at shutdown, after the drainers ended
#pragma once

#include <memory>

#include "internal/config/service_config.h"
#include "internal/outbox/outbox.h"
#include "pkg/async/dispatcher.h"

namespace dpx {

// The store commits and syncs on `dispatcher`, which runs until the outbox
// is closed.
std::shared_ptr<outbox::Outbox> OpenOutbox(const config::ServiceConfig& cfg,
                                           async::Dispatcher& dispatcher);

}  // namespace dpx
