// The Qpid Proton side of the AMQP connection (internal to kdamqp).
//
// Proton objects may only be touched on the one thread that runs the
// container. Callers therefore hand work to that thread and wait, with a
// deadline and their stop signal, for the state it publishes under a mutex.
// The proton handles inside ConnState and LinkState are dropped on that
// thread when the connection's transport ends, so the last reference to a
// state object may die on any thread.
#pragma once

#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/sender.hpp>
#include <proton/session.hpp>
#include <proton/tracker.hpp>
#include <proton/work_queue.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/async/stop_signal.h"
#include "pkg/errors/error.h"
#include "pkg/errors/result.h"
#include "pkg/kdamqp/interface.h"
#include "pkg/logging/throttle.h"

namespace dpx::kdamqp::internal {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

class Engine;
class ConnState;
class LinkState;

// The messages of one batch sent without waiting: tells when the last of
// them is settled.
struct BatchWait {
  BatchWait(std::size_t n, std::function<void()> fn) : remaining(n), on_settled(std::move(fn)) {}
  std::atomic<std::size_t> remaining;
  // Called once, on the proton thread or the sender's, possibly with the
  // connection's mutex held: it must only hand over (post), never call into
  // the connection.
  std::function<void()> on_settled;
};

// One message handed to a sender and its outcome.
struct SendOp {
  proton::message msg;
  bool done = false;  // guarded by the connection's mutex
  errors::Error err;
  SendOutcome outcome = SendOutcome::kFailed;  // guarded by the connection's mutex
  std::atomic<bool> abandoned{false};
  std::shared_ptr<BatchWait> batch;  // set for the messages of SendBatchAsync
};

// Marks the message settled (the connection's mutex held) and tells its
// batch when it was the last one.
void MarkDone(SendOp& op);

// One Consume call: its consumer, installed on a receiver link while the
// call waits, and how it ended.
struct ConsumeOp {
  explicit ConsumeOp(const Consumer& c) : consumer(c) {}
  const Consumer consumer;
  // Guarded by the connection's mutex.
  std::optional<Message> kept;  // the message the consumer kept
  bool removed = false;         // no longer installed on its link
};

// A small operation run on the proton thread whose end a caller waits for.
struct Op {
  bool done = false;  // guarded by the connection's mutex
  errors::Error err;
};

class LinkState final : public proton::messaging_handler,
                        public std::enable_shared_from_this<LinkState> {
 public:
  LinkState(std::shared_ptr<ConnState> conn, bool is_sender, std::string name, std::uint32_t credit,
            std::chrono::milliseconds linger = std::chrono::milliseconds(0))
      : conn_(std::move(conn)),
        is_sender_(is_sender),
        name_(std::move(name)),
        credit_(credit),
        linger_(linger) {}

  enum class Phase { kAttaching, kOpen, kClosed };

  const std::shared_ptr<ConnState>& conn() const { return conn_; }
  bool is_sender() const { return is_sender_; }
  const std::string& name() const { return name_; }

  // Guarded by conn()->mu.
  Phase phase = Phase::kAttaching;
  errors::Error failure;
  std::deque<Message> inbox;
  bool closing = false;  // our close was sent
  // Receivers wait here rather than on the connection's condition, so that a
  // message wakes only the receiver of its own link.
  std::condition_variable_any cv;
  // Messages taken from the inbox since credit was last given back; credit
  // goes back once half of the window has been taken, in one flow frame.
  std::uint32_t taken = 0;
  std::uint32_t credit_due = 0;
  // Settlements asked for by callers, not yet applied on the proton thread.
  std::vector<std::pair<std::uint64_t, bool>> settlements;  // delivery id, accept
  bool drain_posted = false;  // a Drain is queued on the proton thread
  // When the last message arrived (steady clock ticks), for the receive
  // limit of a consumer; written on the proton thread.
  std::atomic<Clock::rep> last_arrival{0};

  // Proton thread only.
  proton::sender snd;
  proton::receiver rcv;
  std::deque<std::shared_ptr<SendOp>> outbox;
  std::vector<std::pair<proton::tracker, std::shared_ptr<SendOp>>> inflight;
  std::map<std::uint64_t, proton::delivery> unsettled;
  std::uint64_t next_delivery = 1;
  bool flush_armed = false;
  // The consumer of a waiting Consume call: messages go to it as they
  // arrive, not to the inbox.
  std::shared_ptr<ConsumeOp> consumer;
  // Messages consumed since credit was last given back by the consumer path.
  std::uint32_t consumed = 0;
  // Settlements the consumer decided, not yet made: they leave in batches
  // (half of the window, or after the flush delay) rather than one write
  // per message.
  std::vector<std::pair<proton::delivery, bool>> consumer_settlements;  // accept
  bool null_terminus = false;  // the peer answered the attach without a terminus
  // A durable receiver is detached, not closed, at teardown: closing would
  // make the broker destroy the subscription it keeps for us.
  bool durable = false;

  // Proton thread: writes queued messages while there is credit.
  void Flush();
  // Proton thread: applies the queued settlements and gives the credit due
  // back; `wake` when running outside the connection's own events, so that
  // what it wrote reaches the socket.
  void Drain(bool wake = true);
  // Proton thread: while deliveries are unsettled, looks for settlements
  // again after a short while, so that the last ones before a pause leave
  // without waiting for the next message.
  void ArmFlush();
  // conn()->mu held: whether a Drain must be posted for work just queued
  // (false when one is queued already).
  bool NeedDrainLocked();
  // The credit window; messages taken from the inbox before credit goes back.
  std::uint32_t credit() const { return credit_; }
  std::chrono::milliseconds linger() const { return linger_; }
  // Proton thread, conn()->mu held: ends the link with an error.
  void FailLocked(const errors::Error& err);
  // Proton thread: drops every proton handle.
  void DropHandles();

  void on_sender_open(proton::sender& s) override;
  void on_receiver_open(proton::receiver& r) override;
  void on_sender_error(proton::sender& s) override;
  void on_receiver_error(proton::receiver& r) override;
  void on_sender_close(proton::sender& s) override;
  void on_receiver_close(proton::receiver& r) override;
  void on_sender_detach(proton::sender& s) override;
  void on_receiver_detach(proton::receiver& r) override;
  void on_error(const proton::error_condition& c) override;
  void on_sendable(proton::sender& s) override;
  void on_tracker_accept(proton::tracker& t) override;
  void on_tracker_reject(proton::tracker& t) override;
  void on_tracker_release(proton::tracker& t) override;
  void on_tracker_settle(proton::tracker& t) override;
  void on_message(proton::delivery& d, proton::message& m) override;

  // Proton thread: installs a consumer; the messages waiting in the inbox
  // go to it first, in order.
  void StartConsumer(const std::shared_ptr<ConsumeOp>& op);
  // Proton thread: removes the consumer (when it is still `op`).
  void StopConsumer(const std::shared_ptr<ConsumeOp>& op);

 private:
  void Opened(const proton::link& l, bool has_terminus);
  void Closed(const proton::link& l);
  void Complete(const proton::tracker& t, SendOutcome outcome, errors::Error err, bool erase);
  // Proton thread: a message that arrived while a consumer was installed.
  void Consume(proton::delivery& d, proton::message& m,
               std::chrono::system_clock::time_point received);
  // Proton thread: asks the consumer, catching what it throws (the message
  // is then released, and the consumer told).
  Disposition Ask(const proton::message& m, std::chrono::system_clock::time_point received);
  // Proton thread: the consumer kept `msg`: it goes to the waiting caller and
  // the consumer is removed.
  void Kept(Message msg);
  // Proton thread: one more message consumed; credit goes back once half of
  // the window has been.
  void CountConsumed();

 public:
  // Proton thread: makes the settlements the consumer decided; `wake` when
  // running outside the connection's own events.
  void SettleConsumed(bool wake);

 private:
  std::shared_ptr<ConnState> conn_;
  const bool is_sender_;
  const std::string name_;
  const std::uint32_t credit_;
  const std::chrono::milliseconds linger_;
  logging::LogThrottle consumer_failures_;  // proton thread only
};

class ConnState final : public proton::messaging_handler,
                        public std::enable_shared_from_this<ConnState> {
 public:
  enum class Phase { kDialing, kOpen, kClosed };

  ConnState(Engine* engine, std::function<void()> on_lost)
      : engine_(engine), on_lost_(std::move(on_lost)) {}

  Engine* engine() const { return engine_; }

  std::mutex mu;
  std::condition_variable_any cv;
  // Guarded by mu.
  Phase phase = Phase::kDialing;
  // Every receiver link made on this connection, for waking their callers.
  std::vector<std::weak_ptr<LinkState>> receivers;
  errors::Error failure;
  bool session_open = false;
  bool session_closed = false;
  bool closing = false;  // being torn down: blocked receives end

  // Proton thread only.
  proton::connection conn;
  proton::session sess;
  std::vector<std::shared_ptr<LinkState>> links;

  // Proton thread: makes queued work reach the socket.
  void Wake() {
    if (conn) conn.wake();
  }
  // Proton thread: the connection ended (error or close): every waiter learns.
  void Lost(const errors::Error& err);
  // Proton thread: drops every proton handle (at the end of the transport).
  void DropHandles();

  void on_connection_open(proton::connection& c) override;
  void on_connection_close(proton::connection& c) override;
  void on_connection_error(proton::connection& c) override;
  void on_session_open(proton::session& s) override;
  void on_session_close(proton::session& s) override;
  void on_session_error(proton::session& s) override;
  void on_transport_error(proton::transport& t) override;
  void on_transport_close(proton::transport& t) override;
  void on_error(const proton::error_condition& c) override;

 private:
  Engine* engine_;
  std::function<void()> on_lost_;
  bool lost_ = false;  // proton thread only
};

// How a wait ended.
enum class WaitResult { kReady, kTimeout, kStopped };

// Waits on `cv` until pred() holds, the deadline passes or the stop signal
// fires. `lock` holds the connection's mu.
template <typename Pred>
WaitResult WaitOn(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock,
                  Deadline deadline, const async::StopSignal& stop, Pred pred) {
  std::stop_token tok = stop.Token();
  bool ok = deadline == Deadline::max() ? cv.wait(lock, tok, pred)
                                        : cv.wait_until(lock, tok, deadline, pred);
  if (ok) return WaitResult::kReady;
  return tok.stop_requested() ? WaitResult::kStopped : WaitResult::kTimeout;
}

// The same on the connection's condition.
template <typename Pred>
WaitResult WaitOn(ConnState& conn, std::unique_lock<std::mutex>& lock, Deadline deadline,
                  const async::StopSignal& stop, Pred pred) {
  return WaitOn(conn.cv, lock, deadline, stop, std::move(pred));
}

errors::Error WaitError(WaitResult r);

// One proton container running on a thread of its own.
class Engine {
 public:
  explicit Engine(std::string container_id);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs fn on the proton thread; false when the engine has stopped.
  bool Post(std::function<void()> fn);
  // Proton thread: runs fn on it after `delay`, unless the engine stops
  // first. (A connection's own timers may fire after it is gone.)
  void Schedule(proton::duration delay, std::function<void()> fn);

  // Opens a connection and waits until the peer answered the open.
  errors::Result<std::shared_ptr<ConnState>> Dial(const std::string& url,
                                                  proton::connection_options opts,
                                                  std::function<void()> on_lost, Deadline deadline,
                                                  const async::StopSignal& stop);
  errors::Error BeginSession(const std::shared_ptr<ConnState>& cs, Deadline deadline,
                             const async::StopSignal& stop);
  errors::Result<std::shared_ptr<LinkState>> AttachSender(
      const std::shared_ptr<ConnState>& cs, const std::string& name, const std::string& address,
      const SenderOptions& opts, Deadline deadline, const async::StopSignal& stop);
  errors::Result<std::shared_ptr<LinkState>> AttachReceiver(
      const std::shared_ptr<ConnState>& cs, const std::string& name, const std::string& address,
      const ReceiverOptions& opts, Deadline deadline, const async::StopSignal& stop);
  errors::Error Send(const std::shared_ptr<LinkState>& ls, proton::message msg, Deadline deadline,
                     const async::StopSignal& stop);
  // Queues every message on the link at once (they leave as credit allows)
  // and waits until each is settled, the deadline passes or the stop fires.
  std::vector<SendResult> SendBatch(const std::shared_ptr<LinkState>& ls,
                                    std::vector<proton::message> msgs, Deadline deadline,
                                    const async::StopSignal& stop);
  // SendBatch without the wait: the messages as the operations that follow
  // them, each telling `on_settled` (see BatchWait) once the last is settled
  // or failed. StartBatch hands them to the link; CollectBatch gives the
  // results, marking those not settled yet as abandoned with `unsettled`.
  // A message may never be settled when the engine stops: the caller bounds
  // its wait itself.
  static std::vector<std::shared_ptr<SendOp>> NewBatch(std::vector<proton::message> msgs,
                                                       std::function<void()> on_settled);
  void StartBatch(const std::shared_ptr<LinkState>& ls,
                  const std::vector<std::shared_ptr<SendOp>>& ops);
  std::vector<SendResult> CollectBatch(const std::shared_ptr<LinkState>& ls,
                                       const std::vector<std::shared_ptr<SendOp>>& ops,
                                       const errors::Error& unsettled);
  errors::Result<Message> Receive(const std::shared_ptr<LinkState>& ls, Deadline deadline,
                                  const async::StopSignal& stop);
  // Runs `consumer` on the proton thread for each message of the link until
  // it keeps one, `limit` (when not zero) passes without a message, `stop`
  // fires or the link ends. `arrived` tells whether any message arrived.
  errors::Result<Message> Consume(const std::shared_ptr<LinkState>& ls, const Consumer& consumer,
                                  std::chrono::nanoseconds limit, const async::StopSignal& stop,
                                  bool& arrived);
  // Queues the settlement for the proton thread and returns without waiting
  // for it: settlements and the credit given back leave in batches.
  errors::Error Settle(const std::shared_ptr<LinkState>& ls, const Message& msg, bool accept);
  errors::Error CloseLink(const std::shared_ptr<LinkState>& ls, Deadline deadline);
  errors::Error CloseSession(const std::shared_ptr<ConnState>& cs, Deadline deadline);
  errors::Error CloseConnection(const std::shared_ptr<ConnState>& cs, Deadline deadline);
  // Ends every receive waiting on this connection (it is being torn down).
  void Interrupt(const std::shared_ptr<ConnState>& cs);

  // Proton thread: the connection's transport ended.
  void Forget(const std::shared_ptr<ConnState>& cs);

 private:
  class Handler final : public proton::messaging_handler {
   public:
    void on_error(const proton::error_condition& c) override;
    void on_transport_error(proton::transport& t) override;
    void on_connection_error(proton::connection& c) override;
    void on_session_error(proton::session& s) override;
    void on_sender_error(proton::sender& s) override;
    void on_receiver_error(proton::receiver& r) override;
  };
  Handler handler_;
  proton::container container_;
  std::unique_ptr<proton::work_queue> work_;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  std::set<std::shared_ptr<ConnState>> live_;  // proton thread only
};

}  // namespace dpx::kdamqp::internal

namespace dpx::kdamqp {

class DeliveryToken {
 public:
  DeliveryToken(std::weak_ptr<internal::LinkState> link, std::uint64_t id)
      : link(std::move(link)), id(id) {}
  std::weak_ptr<internal::LinkState> link;
  std::uint64_t id;
  // Set by the first settlement asked for; a second one is refused.
  mutable std::atomic<bool> settled{false};
};

}  // namespace dpx::kdamqp
