/*
 * Moves received frames from the message queue into the storage on a thread of its own.
 * SetupMeasurementsHandler wraps the store, builds the handler and starts it; Run then takes one
 * message at a time, looks up its frame definition and stores it with an expiry time until the
 * queue yields no more.
 */
#include "internal/multicast/handler.h"

#include <fmt/format.h>

#include "pkg/logging/logger.h"

namespace dpx::multicast {

MessageHandler::MessageHandler(std::shared_ptr<Storage> storage, MessageQueuePtr messages,
                               ethpd::model::Frames frames)
    : storage_(std::move(storage)), messages_(std::move(messages)), frames_(std::move(frames)) {}

std::shared_ptr<MessageHandler> NewMessageHandler(std::shared_ptr<Storage> storage,
                                                  MessageQueuePtr messages,
                                                  ethpd::model::Frames frames) {
  return std::make_shared<MessageHandler>(std::move(storage), std::move(messages),
                                          std::move(frames));
}

void MessageHandler::Start(const async::StopSignal& stop, async::TaskCounter& counter) {
  // The task holds its own reference, because SetupMeasurementsHandler lets go of the handler as
  // soon as Start returns. This needs a handler owned by a shared_ptr, as NewMessageHandler makes
  // it.
  auto self = shared_from_this();
  async::Go(
      [self, stop] {
        async::SetThreadName("ethpd-handler");
        self->Run(stop);
      },
      &counter);
}

void MessageHandler::Run(const async::StopSignal& stop) {
  for (;;) {
    auto [msg, status] = messages_->Receive(stop);
    if (!msg) break;
    auto it = frames_.find(msg->Frame);
    // A frame without a definition has no period to derive an expiry from, so it is logged and
    // dropped, and the loop goes on.
    if (it == frames_.end()) {
      logging::Error(
          "error occurred creating new storage measurement",
          {{"frame", msg->Frame},
           {"address", msg->Source},
           {"error", errors::Errorf("frame definition for frame {} not found", msg->Frame)}});
      continue;
    }
    store::Measurement m;
    // The expiry counts from the moment of storing, not from Received, so time spent in the queue
    // doesn't shorten it. With a period of 256 ms the entry expires 256 ms from now.
    m.ExpiresAt =
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(it->second.period);
    m.Message.Frame = std::move(msg->Frame);
    m.Message.Source = std::move(msg->Source);
    m.Message.Received = msg->Received;
    m.Message.Message = std::move(msg->Message);
    if (logging::Enabled(logging::Level::Debug)) {
      logging::Debug("added frame to storage",
                     {{"frame", m.Message.Frame}, {"address", m.Message.Source}});
    }
    // The name comes from the definitions' key, since msg->Frame was moved away above and m is
    // moved in the same call.
    const std::string& name = it->first;
    storage_->Add(name, std::move(m));
  }
  logging::Debug("ethpd message handler shutdown");
}

void SetupMeasurementsHandler(const async::StopSignal& service_stop,
                              async::TaskCounter& service_tasks, MessageQueuePtr messages,
                              std::shared_ptr<store::Store> s, ethpd::model::Frames frames) {
  auto handler = NewMessageHandler(std::make_shared<StoreStorage>(std::move(s)),
                                   std::move(messages), std::move(frames));
  handler->Start(service_stop, service_tasks);
}

}  // namespace dpx::multicast
