// The message handler: files every filtered frame in the store as the latest
// frame of its name.
#pragma once

#include <memory>
#include <vector>

#include "internal/multicast/message.h"
#include "internal/store/store.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/ethpd/model/model.h"

namespace dpx::multicast {

// The view of the store that the handler and the VT measurements sender use.
class Storage {
 public:
  virtual ~Storage() = default;
  virtual void Add(const std::string& frame, store::Measurement measurement) = 0;
  virtual std::vector<store::Message> GetAllMessages() const = 0;
  virtual bool IsEmpty() const = 0;
};

// Storage over the service's store.
class StoreStorage final : public Storage {
 public:
  explicit StoreStorage(std::shared_ptr<store::Store> s) : store_(std::move(s)) {}
  void Add(const std::string& frame, store::Measurement m) override {
    store_->Add(frame, std::move(m));
  }
  std::vector<store::Message> GetAllMessages() const override { return store_->GetAllMessages(); }
  bool IsEmpty() const override { return store_->IsEmpty(); }

 private:
  std::shared_ptr<store::Store> store_;
};

class MessageHandler : public std::enable_shared_from_this<MessageHandler> {
 public:
  MessageHandler(std::shared_ptr<Storage> storage, MessageQueuePtr messages,
                 ethpd::model::Frames frames);

  // Adds one to the counter and runs the handler in a task of its own until
  // the stop signal (or until the queue is closed).
  void Start(const async::StopSignal& stop, async::TaskCounter& counter);
  // The same, in the calling task.
  void Run(const async::StopSignal& stop);

 private:
  std::shared_ptr<Storage> storage_;
  MessageQueuePtr messages_;
  ethpd::model::Frames frames_;
};

std::shared_ptr<MessageHandler> NewMessageHandler(std::shared_ptr<Storage> storage,
                                                  MessageQueuePtr messages,
                                                  ethpd::model::Frames frames);

// Creates the handler over the store and starts it with the service stop
// signal and counter.
void SetupMeasurementsHandler(const async::StopSignal& service_stop,
                              async::TaskCounter& service_tasks, MessageQueuePtr messages,
                              std::shared_ptr<store::Store> s, ethpd::model::Frames frames);

}  // namespace dpx::multicast
