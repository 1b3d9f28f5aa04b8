// Consumers: the messages of a receiver link taken where they arrive. With
// the AMQP connection the consumer runs on the proton thread for each
// delivery, on the message Proton decoded in place, and the delivery is
// settled there at once; the caller of Consume only waits for the end (a
// kept message, the receive limit, its stop signal, the link's end).
#include <fmt/format.h>
#include <proton/codec.h>
#include <proton/codec/decoder.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "pkg/kdamqp/connection.h"
#include "pkg/kdamqp/engine.h"
#include "pkg/kdamqp/instrumented_connection.h"
#include "pkg/kdamqp/raw_value.h"
#include "pkg/logging/logger.h"

namespace dpx::kdamqp {

namespace {

const errors::Error kErrConsumerEngineStopped = errors::New("amqp engine stopped");
const errors::Error kErrConsumerClosing = errors::New("amqp connection is being closed");

// How often the removal of a consumer looks whether the engine still runs.
constexpr std::chrono::milliseconds kRemoveSlice{100};

internal::Clock::rep Ticks(internal::Clock::time_point t) { return t.time_since_epoch().count(); }

// The C data behind a value, read without a copy.
class RawData : public proton::codec::decoder {
 public:
  explicit RawData(const proton::value& v) : proton::codec::decoder(v) {}
  pn_data_t* Get() const { return pn_object(); }
};

}  // namespace

pn_data_t* RawValueData(const proton::value& v) { return RawData(v).Get(); }

std::optional<std::span<const std::uint8_t>> BinaryBody(const proton::message& message) {
  // An inferred binary body travels as a data section, not as a value.
  const proton::value& body = message.body();
  if (message.inferred() || body.empty()) return std::nullopt;
  pn_data_t* d = RawValueData(body);
  pn_data_rewind(d);
  const bool binary = pn_data_next(d) && pn_data_type(d) == PN_BINARY;
  const pn_bytes_t bytes = binary ? pn_data_get_binary(d) : pn_bytes_t{0, nullptr};
  pn_data_rewind(d);
  if (!binary) return std::nullopt;
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.start),
                                       bytes.size);
}

// ------------------------------------------------------------ any connection

errors::Result<Message> Connection::Consume(const async::StopSignal& stop,
                                            const std::string& link_name,
                                            const std::string& address,
                                            const ReceiverOptions& options,
                                            const Consumer& consumer) {
  for (;;) {
    auto r = Receive(stop, link_name, address, options);
    if (!r) return r.error();
    Message& received = r->message;
    const auto arrived = received.received_at();
    const auto when =
        arrived.time_since_epoch().count() != 0 ? arrived : std::chrono::system_clock::now();
    const Disposition what = consumer.take(received.amqp(), when);
    if (what == Disposition::kKeep) return std::move(received);
    const bool accept = what == Disposition::kAccept;
    errors::Error err = accept ? AcceptMessage(stop, link_name, received)
                               : ReleaseMessage(stop, link_name, received);
    if (err && consumer.settle_failed) consumer.settle_failed(err, accept);
  }
}

// ------------------------------------------------------------ the proton side

namespace internal {

void LinkState::StartConsumer(const std::shared_ptr<ConsumeOp>& op) {
  consumer = op;
  bool wrote = false;
  // Messages that waited in the inbox for a receive go first, in order.
  for (;;) {
    Message m;
    {
      std::lock_guard lock(conn_->mu);
      if (consumer != op || inbox.empty()) break;
      m = std::move(inbox.front());
      inbox.pop_front();
    }
    const Disposition what = Ask(m.amqp(), m.received_at());
    if (what == Disposition::kKeep) {
      Kept(std::move(m));
      // Its credit comes back as every consumed message's does: a kept one
      // left out would shrink the window for good, until the broker stops.
      CountConsumed();
      break;
    }
    const auto& token = m.delivery();
    if (token && !token->settled.exchange(true)) {
      if (auto it = unsettled.find(token->id); it != unsettled.end()) {
        if (what == Disposition::kAccept) {
          it->second.accept();
        } else {
          it->second.release();
        }
        unsettled.erase(it);
      }
    }
    CountConsumed();
    wrote = true;
  }
  if (wrote) conn_->Wake();
}

void LinkState::StopConsumer(const std::shared_ptr<ConsumeOp>& op) {
  if (consumer == op) consumer.reset();
  // What the consumer settled leaves before its call returns.
  SettleConsumed(true);
  {
    std::lock_guard lock(conn_->mu);
    op->removed = true;
  }
  cv.notify_all();
  // The credit of what was consumed goes back now rather than with the
  // next consumer.
  if (consumed > 0 && rcv && rcv.active()) {
    rcv.add_credit(static_cast<int>(std::exchange(consumed, 0)));
    conn_->Wake();
  }
}

Disposition LinkState::Ask(const proton::message& m,
                           std::chrono::system_clock::time_point received) {
  try {
    return consumer->consumer.take(m, received);
  } catch (const std::exception& e) {
    // A consumer that throws has not taken the message: it is settled
    // as accepted all the same, since a released one could come straight
    // back on a topic subscription.
    consumer_failures_.Error("amqp consumer failed", {{"link", name_}, {"error", e.what()}});
    return Disposition::kAccept;
  }
}

void LinkState::Consume(proton::delivery& d, proton::message& m,
                        std::chrono::system_clock::time_point received) {
  last_arrival.store(Ticks(Clock::now()), std::memory_order_relaxed);
  const Disposition what = Ask(m, received);
  switch (what) {
    case Disposition::kAccept:
    case Disposition::kRelease:
      // Settled with the next batch: a write per message would cost more
      // than the message itself.
      consumer_settlements.emplace_back(d, what == Disposition::kAccept);
      if (consumer_settlements.size() >= std::max<std::uint32_t>(1, credit_ / 2)) {
        SettleConsumed(false);
      } else {
        ArmFlush();
      }
      break;
    case Disposition::kKeep: {
      std::uint64_t id = next_delivery++;
      unsettled.emplace(id, d);
      // Proton fills the connection's message afresh for the next delivery.
      Message msg(std::move(m));
      msg.set_delivery(std::make_shared<const DeliveryToken>(weak_from_this(), id));
      msg.set_received_at(received);
      Kept(std::move(msg));
      ArmFlush();
      break;
    }
  }
  CountConsumed();
}

void LinkState::Kept(Message msg) {
  {
    std::lock_guard lock(conn_->mu);
    consumer->kept = std::move(msg);
    consumer->removed = true;
  }
  consumer.reset();
  cv.notify_all();
}

void LinkState::SettleConsumed(bool wake) {
  if (consumer_settlements.empty()) return;
  for (auto& [d, accept] : consumer_settlements) {
    if (accept) {
      d.accept();
    } else {
      d.release();
    }
  }
  consumer_settlements.clear();
  if (wake) conn_->Wake();
}

void LinkState::CountConsumed() {
  if (++consumed < std::max<std::uint32_t>(1, credit_ / 2)) return;
  if (rcv && rcv.active()) rcv.add_credit(static_cast<int>(consumed));
  consumed = 0;
}

errors::Result<Message> Engine::Consume(const std::shared_ptr<LinkState>& ls,
                                        const Consumer& consumer, std::chrono::nanoseconds limit,
                                        const async::StopSignal& stop, bool& arrived) {
  auto& cs = ls->conn();
  auto op = std::make_shared<ConsumeOp>(consumer);
  const Clock::rep start = Ticks(Clock::now());
  const auto limit_ticks = std::chrono::duration_cast<Clock::duration>(limit);
  if (!Post([ls, op] { ls->StartConsumer(op); })) return kErrConsumerEngineStopped;

  std::unique_lock lock(cs->mu);
  auto ready = [&] {
    return op->removed || ls->phase == LinkState::Phase::kClosed || cs->closing ||
           cs->phase == ConnState::Phase::kClosed;
  };
  // The receive limit counts from the last message: the caller is not woken
  // while messages keep arriving.
  auto limit_end = [&] {
    const Clock::rep last = std::max(start, ls->last_arrival.load(std::memory_order_relaxed));
    return Clock::time_point(Clock::duration(last)) + limit_ticks;
  };
  WaitResult r;
  for (;;) {
    r = WaitOn(ls->cv, lock, limit.count() > 0 ? limit_end() : Deadline::max(), stop, ready);
    if (r != WaitResult::kTimeout || Clock::now() >= limit_end()) break;
  }
  // The consumer is removed before the call returns. A message it kept
  // meanwhile is still the caller's.
  if (!op->removed) {
    lock.unlock();
    if (Post([ls, op] { ls->StopConsumer(op); })) {
      lock.lock();
      while (!op->removed && !stopped_.load()) {
        WaitOn(ls->cv, lock, Clock::now() + kRemoveSlice, async::Never(),
               [&] { return op->removed; });
      }
    } else {
      lock.lock();
    }
  }
  arrived = ls->last_arrival.load(std::memory_order_relaxed) >= start;
  if (op->kept) return std::move(*op->kept);
  if (r != WaitResult::kReady) return WaitError(r);
  if (cs->closing) return kErrConsumerClosing;
  if (ls->phase == LinkState::Phase::kClosed || cs->phase == ConnState::Phase::kClosed) {
    return ls->failure ? ls->failure : (cs->failure ? cs->failure : errors::New("link closed"));
  }
  if (stopped_.load()) return kErrConsumerEngineStopped;
  return errors::New("consumer removed");
}

}  // namespace internal

// ------------------------------------------------------------ AMQPConnection

errors::Result<Message> AMQPConnection::Consume(const async::StopSignal& stop,
                                                const std::string& link_name,
                                                const std::string& address,
                                                const ReceiverOptions& options,
                                                const Consumer& consumer) {
  // Counted among the operations that a teardown waits for, as every call is.
  operation_calls_.fetch_add(1);
  std::shared_ptr<void> counted(nullptr, [this](void*) {
    if (operation_calls_.fetch_sub(1) == 1) {
      std::lock_guard lock(ops_mu_);
      ops_cv_.notify_all();
    }
  });
  auto wrap = [](const errors::Error& fixed, std::string_view what, const errors::Error& cause) {
    return errors::Compose(fmt::format("{}: {} {}", fixed.Message(), what, cause.Message()),
                           {fixed, cause});
  };
  if (auto err = Precheck()) return err;
  auto entry = GetOrCreateReceiver(stop, link_name, address, options);
  if (!entry) {
    DetectReconnectionError(entry.error());
    return wrap(ErrReceive, "getOrCreateReceiver", entry.error());
  }
  bool arrived = false;
  auto r = engine_->Consume((*entry)->link, consumer, receive_timeout_, stop, arrived);
  if (arrived) (*entry)->timeouts = 0;
  if (!r) {
    errors::Error err = LinkError(entry->get(), r.error());
    DetectReconnectionError(err);
    return wrap(ErrReceive, "receive", err);
  }
  return r;
}

// ------------------------------------------------------------ InstrumentedConnection

errors::Result<Message> InstrumentedConnection::Consume(const async::StopSignal& stop,
                                                        const std::string& link_name,
                                                        const std::string& address,
                                                        const ReceiverOptions& options,
                                                        const Consumer& consumer) {
  if (!receive_) return inner_->Consume(stop, link_name, address, options, consumer);
  static const std::string kOk = "ok";
  static const std::string kNok = "nok";
  // Each message ends one receive, the next begins: the same measurements as
  // a loop of Receive.
  Record pending = receive_();
  Consumer timed;
  timed.settle_failed = consumer.settle_failed;
  timed.take = [&](const proton::message& m, std::chrono::system_clock::time_point received) {
    if (pending) pending(address, kOk);
    pending = receive_();
    return consumer.take(m, received);
  };
  auto r = inner_->Consume(stop, link_name, address, options, timed);
  if (!r && pending) pending(address, kNok);
  return r;
}

}  // namespace dpx::kdamqp
