// The AMQP 1.0 connection that every shore sender and receiver holds.
//
// Users call Connection with a link name, an address and a Message; links are
// created on first use of a name and reused afterwards. AMQP values are those
// of Qpid Proton (proton::value and the C++ types it maps to AMQP types).
#pragma once

#include <proton/message.hpp>
#include <proton/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/errors/error.h"
#include "pkg/errors/result.h"

namespace dpx::kdamqp {

// Fixed error values; callers recognise them with errors::Is.
extern const errors::Error ErrSend;              // "failed to send amqp message on address"
extern const errors::Error ErrReceive;           // "failed to receive amqp message on address"
extern const errors::Error ErrReceiverNotFound;  // "receiver not found"
extern const errors::Error ErrNotAccepted;       // "message not accepted"
extern const errors::Error ErrNotReleased;       // "kdamqp: message not released"
extern const errors::Error ErrNoConnection;      // "no connection established with AMQP server"
extern const errors::Error ErrDestroyed;         // "amqp connection instance destroyed"
extern const errors::Error ErrMaxTimeoutsHit;    // "max timeouts hit"
extern const errors::Error ErrAMQPError;         // "amqp error detected"
// An operation abandoned because the caller's stop signal fired.
extern const errors::Error ErrCanceled;  // "context canceled"
// An operation that ran out of its time limit.
extern const errors::Error ErrDeadlineExceeded;  // "context deadline exceeded"

class DeliveryToken;  // identifies an unsettled received delivery

// One AMQP message: what senders build and receivers get. A received message
// also remembers its delivery, so that it can be accepted or released.
class Message {
 public:
  Message() = default;
  explicit Message(proton::message m) : msg_(std::move(m)) {}

  proton::message& amqp() { return msg_; }
  const proton::message& amqp() const { return msg_; }

  // Set on received messages only.
  const std::shared_ptr<const DeliveryToken>& delivery() const { return delivery_; }
  void set_delivery(std::shared_ptr<const DeliveryToken> d) { delivery_ = std::move(d); }
  // When the message arrived from the broker (received messages only; the
  // epoch otherwise). A receiver may take it over a while later.
  std::chrono::system_clock::time_point received_at() const { return received_at_; }
  void set_received_at(std::chrono::system_clock::time_point t) { received_at_ = t; }

 private:
  proton::message msg_;
  std::shared_ptr<const DeliveryToken> delivery_;
  std::chrono::system_clock::time_point received_at_{};
};

// What state of a terminus the broker keeps (AMQP terminus-durability).
enum class Durability : std::uint8_t { kNone = 0, kConfiguration = 1, kUnsettledState = 2 };

// When the broker discards a terminus (AMQP terminus-expiry-policy).
enum class ExpiryPolicy : std::uint8_t { kLinkDetach, kSessionEnd, kConnectionClose, kNever };

// One entry of a receiver's source filter set.
struct LinkFilter {
  std::string name;          // the filter's key, e.g. "apache.org:selector-filter:string"
  std::uint64_t descriptor;  // the described type's code
  proton::value value;
};

// The JMS-style message selector filter ("frameName = 'X'").
LinkFilter NewSelectorFilter(const std::string& selector);

struct SenderOptions {
  std::string name;                           // link name; the name given to the call wins when set
  Durability durability = Durability::kNone;  // the sender's source terminus
  Durability target_durability = Durability::kNone;  // the broker's target terminus
  ExpiryPolicy expiry_policy = ExpiryPolicy::kSessionEnd;
  std::vector<std::string> capabilities;         // source capabilities
  std::vector<std::string> target_capabilities;  // target capabilities
  // SendBatch only: how long it waits for the settlements; zero: the send
  // limit. A message whose settlement did not come in time may still be
  // taken by the broker later (a frozen broker reads it when it thaws), so
  // a sender that sends it again afterwards waits longer than the
  // connection's idle time-out: a broker that does not answer is then
  // found dead first, and the message goes again on a new connection.
  std::chrono::nanoseconds settle_limit{0};
};

struct ReceiverOptions {
  std::string name;                           // link name; the name given to the call wins when set
  std::uint32_t credit = 0;                   // messages the broker may send ahead; 0 means 10
  Durability durability = Durability::kNone;  // the broker's source terminus
  ExpiryPolicy expiry_policy = ExpiryPolicy::kSessionEnd;
  std::vector<std::string> source_capabilities;
  std::vector<LinkFilter> filters;
  // 0: a receive waiting for a message is woken by each one. Otherwise it
  // looks for messages itself every `linger`, and is woken early only when
  // half of the credit window has arrived: a steady stream of messages is
  // taken in small batches, with one wake-up each instead of one per message.
  std::chrono::milliseconds linger{0};
};

// How the broker settled one message of a batch.
enum class SendOutcome : std::uint8_t {
  kAccepted,  // taken for good
  kRejected,  // refused for good: sending it again gives the same answer
  kReleased,  // released or modified: the broker did not take it, it may be sent again
  kFailed,    // no settlement: the connection failed, the time ran out or the stop fired
};

struct SendResult {
  SendOutcome outcome = SendOutcome::kFailed;
  errors::Error err;  // empty when accepted
};

// A received message with the trace context read from it.
struct TraceContext {
  std::vector<std::pair<std::string, std::string>> entries;  // e.g. {"traceparent", "00-…"}
};

struct ReceivedMessage {
  TraceContext context;
  Message message;
};

// What a consumer decided about one delivered message (Consume).
enum class Disposition : std::uint8_t {
  kAccept,   // settled as accepted: the broker forgets it
  kRelease,  // settled as released: the broker may deliver it again
  kKeep,     // handed to the caller of Consume, still unsettled
};

// Takes the messages of one receiver link where they arrive, without a
// hand-over to another thread per message.
struct Consumer {
  // Called for each message, in order, with the time it arrived. With the
  // AMQP connection it runs on the connection's event thread: it must
  // neither block nor wait (whatever is slow goes to a queue), and the
  // message is valid only during the call (it is decoded in place).
  std::function<Disposition(const proton::message& message,
                            std::chrono::system_clock::time_point received)>
      take;
  // A settlement the connection could not make (accept true for an
  // accept); optional.
  std::function<void(const errors::Error& err, bool accept)> settle_failed;
};

// The body of a message when it is one AMQP value holding a binary (not a
// data section): a view into the message, read without a copy and valid
// while the message is unchanged. Empty for any other body.
std::optional<std::span<const std::uint8_t>> BinaryBody(const proton::message& message);

class Connection {
 public:
  virtual ~Connection() = default;

  // Sends and waits for the broker's settlement (accepted), within the send
  // limit or until `stop` fires.
  errors::Error Send(const async::StopSignal& stop, const std::string& link_name,
                     const std::string& address, const Message& message,
                     const SenderOptions& options = {}) {
    return DoSend(stop, link_name, address, message, options);
  }
  // Sends the messages in order on one link, several in flight at once, and
  // waits for all their settlements (within the send limit or until `stop`
  // fires). One result per message, in the same order. This form sends one
  // message at a time and stops at the first failure, marking the rest as
  // failed with the same error; connections that can do better override it.
  virtual std::vector<SendResult> SendBatch(const async::StopSignal& stop,
                                            const std::string& link_name,
                                            const std::string& address,
                                            const std::vector<Message>& messages,
                                            const SenderOptions& options);
  // SendBatch without holding a thread while the broker settles: returns
  // once the messages are on their way, and `done` runs once, on `loop`,
  // with one result per message. The wait ends as SendBatch's does (the send
  // limit, or `stop`: the messages not settled by then fail). Attaching a
  // new link may wait, so call it off the loop. This form runs SendBatch on
  // the loop's workers; connections that can do better override it.
  using SendBatchDone = std::function<void(std::vector<SendResult>)>;
  virtual void SendBatchAsync(async::Dispatcher& loop, const async::StopSignal& stop,
                              const std::string& link_name, const std::string& address,
                              std::vector<Message> messages, const SenderOptions& options,
                              SendBatchDone done);
  // Waits for one message, within the receive limit (if any) or until `stop`
  // fires or the connection is torn down. The message comes with the trace
  // context read from it; callers that need only the message take `message`.
  errors::Result<ReceivedMessage> Receive(const async::StopSignal& stop,
                                          const std::string& link_name, const std::string& address,
                                          const ReceiverOptions& options = {}) {
    return DoReceive(stop, link_name, address, options);
  }
  // Settles a received message on the receiver link of that name.
  virtual errors::Error AcceptMessage(const async::StopSignal& stop, const std::string& link_name,
                                      const Message& message) = 0;
  virtual errors::Error ReleaseMessage(const async::StopSignal& stop, const std::string& link_name,
                                       const Message& message) = 0;
  // Hands every message of the receiver link to `consumer.take` and settles
  // it as that decides, until the consumer keeps one (returned unsettled: the
  // caller settles it with AcceptMessage or ReleaseMessage), the receive
  // limit (if any) passes without a message, `stop` fires or the link ends
  // (the errors of Receive). Messages arriving between two calls wait for
  // the next call; the consumer is not called after the call returned.
  // This form runs the consumer on the caller's thread over Receive; the
  // AMQP connection runs it on its event thread.
  virtual errors::Result<Message> Consume(const async::StopSignal& stop,
                                          const std::string& link_name, const std::string& address,
                                          const ReceiverOptions& options, const Consumer& consumer);
  virtual errors::Error Close() = 0;
  // True while the connection is believed usable and not closed.
  virtual bool IsOperational() const = 0;

 protected:
  // What Send and Receive do, with the options always given: the defaults
  // live on the public calls only, because a default on a virtual comes from
  // the static type of the caller's pointer, not from the connection itself.
  virtual errors::Error DoSend(const async::StopSignal& stop, const std::string& link_name,
                               const std::string& address, const Message& message,
                               const SenderOptions& options) = 0;
  virtual errors::Result<ReceivedMessage> DoReceive(const async::StopSignal& stop,
                                                    const std::string& link_name,
                                                    const std::string& address,
                                                    const ReceiverOptions& options) = 0;
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace dpx::kdamqp
