/*
 * Wraps another connection and forwards calls to it, measuring sends and receives on the way. A
 * recorder is called before the forwarded call to start a measurement, and the Record it returns
 * is called afterwards with the address and "ok" or "nok". Batches get one measurement per
 * message. Results of sends also go to the default flowboard, whether or not a recorder is set;
 * receives do not. Errors and results reach the caller unchanged.
 */
#include "pkg/kdamqp/instrumented_connection.h"
#include "pkg/flowboard/flowboard.h"

namespace dpx::kdamqp {

namespace {
const std::string kOK = "ok";
const std::string kNOK = "nok";
}  // namespace

InstrumentedConnection::InstrumentedConnection(ConnectionPtr inner, Recorder send_message_recorder,
                                               Recorder receive_message_recorder)
    : inner_(std::move(inner)),
      send_(std::move(send_message_recorder)),
      receive_(std::move(receive_message_recorder)) {}

// An empty recorder switches off the measuring of its direction. inner must not be null, since the
// forwarded calls use it without a check.
ConnectionPtr NewInstrumentedConnection(ConnectionPtr inner, Recorder send_message_recorder,
                                        Recorder receive_message_recorder) {
  return std::make_shared<InstrumentedConnection>(
      std::move(inner), std::move(send_message_recorder), std::move(receive_message_recorder));
}

errors::Error InstrumentedConnection::DoSend(const async::StopSignal& stop,
                                             const std::string& link_name,
                                             const std::string& address, const Message& message,
                                             const SenderOptions& options) {
  // Both the recorder and the Record it returns may be empty, so each is tested before it is
  // called.
  Record done = send_ ? send_() : Record();
  errors::Error err = inner_->Send(stop, link_name, address, message, options);
  if (done) done(address, err ? kNOK : kOK);
  flowboard::Default().Sent(address, err);
  return err;
}

std::vector<SendResult> InstrumentedConnection::SendBatch(const async::StopSignal& stop,
                                                          const std::string& link_name,
                                                          const std::string& address,
                                                          const std::vector<Message>& messages,
                                                          const SenderOptions& options) {
  std::vector<Record> done;
  if (send_) {
    done.reserve(messages.size());
    // All measurements start before the batch is handed on and end after it returns, so each one
    // covers the whole batch and not the time of its own message.
    for (std::size_t i = 0; i < messages.size(); ++i) done.push_back(send_());
  }
  auto results = inner_->SendBatch(stop, link_name, address, messages, options);
  // Stops at the shorter list. Without a recorder done is empty and nothing is recorded.
  for (std::size_t i = 0; i < done.size() && i < results.size(); ++i) {
    // Only kAccepted counts as "ok"; rejected, released and failed messages all count as "nok".
    if (done[i]) done[i](address, results[i].outcome == SendOutcome::kAccepted ? kOK : kNOK);
  }
  for (const SendResult& r : results) flowboard::Default().Sent(address, r.err);
  return results;
}

void InstrumentedConnection::SendBatchAsync(async::Dispatcher& loop, const async::StopSignal& stop,
                                            const std::string& link_name,
                                            const std::string& address,
                                            std::vector<Message> messages,
                                            const SenderOptions& options, SendBatchDone done) {
  std::vector<Record> records;
  if (send_) {
    records.reserve(messages.size());
    // The measurements start on the caller's thread, and their number is taken before messages is
    // moved away below.
    for (std::size_t i = 0; i < messages.size(); ++i) records.push_back(send_());
  }
  // The callback can run after this call has returned, so it owns copies of what it needs: address
  // is copied, while the records and done are moved in.
  inner_->SendBatchAsync(
      loop, stop, link_name, address, std::move(messages), options,
      [address, records = std::move(records),
       done = std::move(done)](std::vector<SendResult> results) {
        for (std::size_t i = 0; i < records.size() && i < results.size(); ++i) {
          if (records[i]) {
            records[i](address, results[i].outcome == SendOutcome::kAccepted ? kOK : kNOK);
          }
        }
        for (const SendResult& r : results) flowboard::Default().Sent(address, r.err);
        // Comes last because it gives the results away. When the caller's callback runs, the
        // measurements are complete and the flowboard has been told.
        done(std::move(results));
      });
}

errors::Result<ReceivedMessage> InstrumentedConnection::DoReceive(const async::StopSignal& stop,
                                                                  const std::string& link_name,
                                                                  const std::string& address,
                                                                  const ReceiverOptions& options) {
  // The measured time includes the wait for a message to arrive. A receive that ends by a stop or
  // a time limit counts as "nok".
  Record done = receive_ ? receive_() : Record();
  auto r = inner_->Receive(stop, link_name, address, options);
  if (done) done(address, r.ok() ? kOK : kNOK);
  return r;
}

errors::Error InstrumentedConnection::AcceptMessage(const async::StopSignal& stop,
                                                    const std::string& link_name,
                                                    const Message& message) {
  // Settling a received message is not measured; the link name is looked up by the inner
  // connection.
  return inner_->AcceptMessage(stop, link_name, message);
}

errors::Error InstrumentedConnection::ReleaseMessage(const async::StopSignal& stop,
                                                     const std::string& link_name,
                                                     const Message& message) {
  return inner_->ReleaseMessage(stop, link_name, message);
}

errors::Error InstrumentedConnection::Close() { return inner_->Close(); }

bool InstrumentedConnection::IsOperational() const { return inner_->IsOperational(); }

}  // namespace dpx::kdamqp
