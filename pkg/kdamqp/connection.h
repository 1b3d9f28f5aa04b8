// AMQPConnection: one connection and one session to the shore broker, pools of
// sender and receiver links reused by link name, and a reconnection task on a
// control loop: the wait between attempts is a timer, each attempt (which
// blocks for up to the dial time-out) runs on one of the loop's workers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/error.h"
#include "pkg/errors/result.h"
#include "pkg/kdamqp/config/config.h"
#include "pkg/kdamqp/interface.h"

namespace dpx::async {
class EventLoop;
}  // namespace dpx::async

namespace dpx::kdamqp {

namespace internal {
class Engine;
class ConnState;
class LinkState;
}  // namespace internal

// The resolved `amqp` settings the connection works with.
struct ConnectionSettings {
  std::string url;
  std::string authentication;  // "SASL", "AZURESB", "ANONYMOUS" or ""
  std::string credential;
  std::string secret;
  std::chrono::nanoseconds send_timeout{0};
  std::chrono::nanoseconds receive_timeout{0};
  std::chrono::nanoseconds accept_message_timeout{0};
  std::uint32_t max_timeouts_until_reconnect = 0;
  std::string identifier;
};

// The settings of the configuration's `amqp` section.
ConnectionSettings SettingsFromConfig(const Config& cfg);

class AMQPConnection final : public Connection,
                             public std::enable_shared_from_this<AMQPConnection> {
 public:
  ~AMQPConnection() override;

  std::vector<SendResult> SendBatch(const async::StopSignal& stop, const std::string& link_name,
                                    const std::string& address,
                                    const std::vector<Message>& messages,
                                    const SenderOptions& options) override;
  // The messages leave on the proton thread and their settlements come
  // back there; only the attach of a new link waits.
  void SendBatchAsync(async::Dispatcher& loop, const async::StopSignal& stop,
                      const std::string& link_name, const std::string& address,
                      std::vector<Message> messages, const SenderOptions& options,
                      SendBatchDone done) override;
  errors::Error AcceptMessage(const async::StopSignal& stop, const std::string& link_name,
                              const Message& message) override;
  errors::Error ReleaseMessage(const async::StopSignal& stop, const std::string& link_name,
                               const Message& message) override;
  errors::Result<Message> Consume(const async::StopSignal& stop, const std::string& link_name,
                                  const std::string& address, const ReceiverOptions& options,
                                  const Consumer& consumer) override;
  errors::Error Close() override;
  bool IsOperational() const override;

  // The endpoint with its password masked.
  const std::string& ShownEndpoint() const { return shown_endpoint_; }

 private:
  friend errors::Result<std::shared_ptr<AMQPConnection>> NewAMQPConnection(
      const async::StopSignal&, async::TaskCounter&, const ConnectionSettings&, async::Dispatcher*);

  struct LinkEntry {
    std::shared_ptr<internal::LinkState> link;  // set once an attach succeeded
    std::atomic<std::uint32_t> timeouts{0};
  };
  struct Pool {
    std::shared_mutex lock;
    std::map<std::string, std::shared_ptr<LinkEntry>> links;
  };
  // Flags the proton thread may flip; shared so that it never owns the connection.
  struct Flags {
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> generation{0};
  };
  // Counts an operation in operationCalls for its lifetime.
  class OperationCall;
  struct PendingBatch;
  void FinishBatch(PendingBatch& p, const errors::Error& unsettled);
  // A batch's link and its messages as they leave (trace context added).
  struct PreparedBatch {
    std::shared_ptr<LinkEntry> entry;
    std::vector<proton::message> messages;
  };
  errors::Result<PreparedBatch> PrepareBatch(const async::StopSignal& stop,
                                             const std::string& link_name,
                                             const std::string& address,
                                             const std::vector<Message>& messages,
                                             const SenderOptions& options);
  // Wraps the results' errors and counts the link's time-outs.
  void ReportBatch(LinkEntry& entry, std::vector<SendResult>& results);
  // The reconnection task's state on the loop.
  struct Reconnection;

  AMQPConnection() = default;

  errors::Error DoSend(const async::StopSignal& stop, const std::string& link_name,
                       const std::string& address, const Message& message,
                       const SenderOptions& options) override;
  errors::Result<ReceivedMessage> DoReceive(const async::StopSignal& stop,
                                            const std::string& link_name,
                                            const std::string& address,
                                            const ReceiverOptions& options) override;

  errors::Error Connect(const async::StopSignal& stop, std::chrono::nanoseconds limit);
  errors::Error Reconnect();
  errors::Error CloseCurrentConnections();
  void StartReconnection(const async::StopSignal& service_stop, async::TaskCounter& tasks,
                         async::Dispatcher& loop);
  errors::Error Precheck() const;
  std::shared_ptr<internal::ConnState> CurrentConn();
  errors::Result<std::shared_ptr<LinkEntry>> GetOrCreateSender(const async::StopSignal& stop,
                                                               const std::string& name,
                                                               const std::string& address,
                                                               SenderOptions options);
  errors::Result<std::shared_ptr<LinkEntry>> GetOrCreateReceiver(const async::StopSignal& stop,
                                                                 const std::string& name,
                                                                 const std::string& address,
                                                                 ReceiverOptions options);
  errors::Error LinkError(LinkEntry* entry, errors::Error err) const;
  void DetectReconnectionError(const errors::Error& err);
  errors::Error Settle(const async::StopSignal& stop, const std::string& link_name,
                       const Message& message, bool accept);

  std::unique_ptr<internal::Engine> engine_;
  std::mutex conn_mu_;  // guards conn_ and has_session_
  std::shared_ptr<internal::ConnState> conn_;
  bool has_session_ = false;
  Pool senders_;
  Pool receivers_;
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
  std::atomic<bool> destroyed_{false};
  std::uint32_t max_timeouts_ = 0;
  std::string endpoint_;
  std::string shown_endpoint_;
  std::string dial_url_;  // the endpoint without user information
  std::chrono::nanoseconds send_timeout_{0};
  std::chrono::nanoseconds receive_timeout_{0};
  std::chrono::nanoseconds accept_message_timeout_{0};
  std::shared_ptr<void> connection_options_;  // proton::connection_options

  std::atomic<int> operation_calls_{0};
  std::mutex ops_mu_;
  std::condition_variable ops_cv_;

  std::mutex lifecycle_mu_;      // one connect or teardown at a time
  async::StopSignal destroy_;    // fires on Close: ends waits of reconnection
  async::StopSignal loop_stop_;  // the service stop signal or Close

  // The loop of the reconnection when the caller gave none.
  std::unique_ptr<async::EventLoop> own_loop_;
  std::shared_ptr<Reconnection> reconnection_;
};

// Connects once, starts the reconnection task (counted in `tasks` until the
// stop signal or Close has ended it) and returns the connection even when
// that first attempt failed. The only error is "azuresb configuration
// failed".
//
// The task runs on `loop`, which must keep running until the task has ended
// (the service stops its loop last). Without one the connection runs a loop
// of its own (a thread and two workers), so that tools and tests need not
// build one; the service passes its own.
errors::Result<std::shared_ptr<AMQPConnection>> NewAMQPConnection(
    const async::StopSignal& stop, async::TaskCounter& tasks, const ConnectionSettings& settings,
    async::Dispatcher* loop = nullptr);
errors::Result<std::shared_ptr<AMQPConnection>> NewAMQPConnection(
    const async::StopSignal& stop, async::TaskCounter& tasks, const Config& cfg,
    async::Dispatcher* loop = nullptr);

}  // namespace dpx::kdamqp
