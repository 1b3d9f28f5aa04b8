#include "internal/outbox/sinks.h"

#include <utility>

#include "internal/common/amqp.h"
#include "internal/outbox/payload.h"
#include "pkg/flowboard/flowboard.h"

namespace dpx::outbox {
namespace {

constexpr std::chrono::seconds kSettleLimit{30};

class ShoreSink final : public Sink {
 public:
  ShoreSink(kdamqp::ConnectionPtr connection, std::string link_name, std::string address,
            const std::string& rate_label)
      : connection_(std::move(connection)),
        link_name_(std::move(link_name)),
        address_(std::move(address)),
        ok_(rate_label + "_sent_ok"),
        nok_(rate_label + "_sent_nok") {
    options_.name = link_name_;
    options_.durability = kdamqp::Durability::kUnsettledState;
    options_.target_durability = kdamqp::Durability::kUnsettledState;
    // Longer than the connection's idle time-out (twice 10 s): a broker that
    // stops answering is found dead before a window is given up and sent
    // again, so that a frozen broker that thaws does not take it twice.
    options_.settle_limit = kSettleLimit;
  }

  // While the shore cannot be reached nothing is sent, so nothing fails:
  // the status page learns it here.
  bool Ready() const override {
    if (connection_ != nullptr && connection_->IsOperational()) return true;
    flowboard::Default().Unreachable(address_, kdamqp::ErrNoConnection);
    return false;
  }

  // The settlements answer on the loop; only the attach of a new link waits,
  // on a worker.
  void Send(async::Dispatcher& loop, const async::StopSignal& stop,
            std::shared_ptr<const std::vector<Entry>> entries, AttemptsDone done) override {
    loop.RunBlocking(
        [this, &loop, stop, entries = std::move(entries), done = std::move(done)]() mutable {
          SendNow(loop, stop, *entries, std::move(done));
        },
        nullptr);
  }

 private:
  void SendNow(async::Dispatcher& loop, const async::StopSignal& stop,
               const std::vector<Entry>& entries, AttemptsDone done) {
    std::vector<Attempt> out(entries.size());
    std::vector<kdamqp::Message> messages;
    std::vector<std::size_t> index;  // position in `entries` of each message
    messages.reserve(entries.size());
    index.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto m = DecodeAMQP(entries[i].payload);
      if (!m) {
        out[i] = {Delivery::kRefused, m.error()};
        common::AMQPIncrementRate(std::string_view(nok_));
        continue;
      }
      messages.push_back(std::move(*m));
      index.push_back(i);
    }
    if (messages.empty()) {
      loop.Post([done = std::move(done), out = std::move(out)]() mutable { done(std::move(out)); });
      return;
    }
    connection_->SendBatchAsync(
        loop, stop, link_name_, address_, std::move(messages), options_,
        [this, out = std::move(out), index = std::move(index),
         done = std::move(done)](std::vector<kdamqp::SendResult> results) mutable {
          Count(out, index, results);
          done(std::move(out));
        });
  }

  void Count(std::vector<Attempt>& out, const std::vector<std::size_t>& index,
             const std::vector<kdamqp::SendResult>& results) const {
    for (std::size_t k = 0; k < index.size(); ++k) {
      Attempt& a = out[index[k]];
      if (k >= results.size()) {
        a = {Delivery::kRetry, errors::New("no settlement reported")};
        continue;
      }
      switch (results[k].outcome) {
        case kdamqp::SendOutcome::kAccepted:
          a = {Delivery::kTaken, {}};
          common::AMQPIncrementRate(std::string_view(ok_));
          break;
        case kdamqp::SendOutcome::kRejected:
          a = {Delivery::kRefused, results[k].err};
          common::AMQPIncrementRate(std::string_view(nok_));
          break;
        case kdamqp::SendOutcome::kReleased:
        case kdamqp::SendOutcome::kFailed:
          a = {Delivery::kRetry, results[k].err};
          common::AMQPIncrementRate(std::string_view(nok_));
          break;
      }
    }
  }

  kdamqp::ConnectionPtr connection_;
  std::string link_name_;
  std::string address_;
  std::string ok_;
  std::string nok_;
  kdamqp::SenderOptions options_;
};

class VTSink final : public Sink {
 public:
  explicit VTSink(std::shared_ptr<vantor::client::VTClient> client) : client_(std::move(client)) {}

  bool Ready() const override { return client_ != nullptr; }

  // VT's client answers only by waiting: the round is sent on a worker, one
  // request after another.
  void Send(async::Dispatcher& loop, const async::StopSignal& stop,
            std::shared_ptr<const std::vector<Entry>> entries, AttemptsDone done) override {
    auto out = std::make_shared<std::vector<Attempt>>();
    loop.RunBlocking(
        [this, stop, entries = std::move(entries), out] { *out = SendAll(stop, *entries); },
        [out, done = std::move(done)] { done(std::move(*out)); });
  }

 private:
  std::vector<Attempt> SendAll(const async::StopSignal& stop, const std::vector<Entry>& entries) {
    std::vector<Attempt> out(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Entries not tried stay as kRetry: they go in a later round.
      if (stop.IsStopped()) break;
      auto request = DecodeVT(entries[i].payload);
      if (!request) {
        out[i] = {Delivery::kRefused, request.error()};
        continue;
      }
      vantor::client::Envelope envelope{
          request->path, request->method,
          std::make_shared<vantor::client::JSONDocument>(request->type, std::move(request->json)),
          false};
      vantor::client::Result r = client_->Deliver(envelope);
      if (r.answer == vantor::client::Answer::kTaken) {
        out[i] = {Delivery::kTaken, {}};
      } else if (r.answer == vantor::client::Answer::kRefused) {
        out[i] = {Delivery::kRefused, r.err};
      } else {
        // Nothing later may arrive before this one.
        out[i] = {Delivery::kRetry, r.err};
        break;
      }
    }
    return out;
  }

  std::shared_ptr<vantor::client::VTClient> client_;
};

}  // namespace

std::unique_ptr<Sink> NewShoreSink(kdamqp::ConnectionPtr connection, std::string link_name,
                                   std::string address, std::string rate_label) {
  return std::make_unique<ShoreSink>(std::move(connection), std::move(link_name),
                                     std::move(address), rate_label);
}

std::unique_ptr<Sink> NewVTSink(std::shared_ptr<vantor::client::VTClient> client) {
  return std::make_unique<VTSink>(std::move(client));
}

}  // namespace dpx::outbox
