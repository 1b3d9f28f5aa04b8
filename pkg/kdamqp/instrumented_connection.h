// InstrumentedConnection: times sends and receives of another Connection.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/kdamqp/interface.h"

namespace dpx::kdamqp {

// Completes one measurement with the address and "ok" or "nok".
using Record = std::function<void(const std::string& address, const std::string& result)>;
// Starts a measurement.
using Recorder = std::function<Record()>;

class InstrumentedConnection final : public Connection {
 public:
  InstrumentedConnection(ConnectionPtr inner, Recorder send_message_recorder,
                         Recorder receive_message_recorder);

  // Forwarded as one batch; each message counts as one measured send.
  std::vector<SendResult> SendBatch(const async::StopSignal& stop, const std::string& link_name,
                                    const std::string& address,
                                    const std::vector<Message>& messages,
                                    const SenderOptions& options) override;
  // The same, without the wait; each message counts once it is answered.
  void SendBatchAsync(async::Dispatcher& loop, const async::StopSignal& stop,
                      const std::string& link_name, const std::string& address,
                      std::vector<Message> messages, const SenderOptions& options,
                      SendBatchDone done) override;
  errors::Error AcceptMessage(const async::StopSignal& stop, const std::string& link_name,
                              const Message& message) override;
  errors::Error ReleaseMessage(const async::StopSignal& stop, const std::string& link_name,
                               const Message& message) override;
  // Each message consumed counts as one receive, timed from the one before.
  errors::Result<Message> Consume(const async::StopSignal& stop, const std::string& link_name,
                                  const std::string& address, const ReceiverOptions& options,
                                  const Consumer& consumer) override;
  errors::Error Close() override;
  bool IsOperational() const override;

  const ConnectionPtr& inner() const { return inner_; }

 private:
  // Each send and each receive is measured.
  errors::Error DoSend(const async::StopSignal& stop, const std::string& link_name,
                       const std::string& address, const Message& message,
                       const SenderOptions& options) override;
  errors::Result<ReceivedMessage> DoReceive(const async::StopSignal& stop,
                                            const std::string& link_name,
                                            const std::string& address,
                                            const ReceiverOptions& options) override;

  ConnectionPtr inner_;
  Recorder send_;
  Recorder receive_;
};

ConnectionPtr NewInstrumentedConnection(ConnectionPtr inner, Recorder send_message_recorder,
                                        Recorder receive_message_recorder);

}  // namespace dpx::kdamqp
