/*
 * Moves telegrams from their readers through one bounded queue to a single sender, which wipes,
 * numbers and stores them in the outbox for the drainer. UDP sockets and bridge listeners exclude
 * each other by one configuration flag, and they treat a full queue differently: UDP drops the
 * telegram, the bridge keeps the message unsettled and waits. StartHandler builds the queue and
 * wires both ends to it, and Handler::Stop ends the readers before the sender. The drainer is
 * started on its own and meets the sender only through the outbox stream and the shared address.
 */
#include "internal/jru/handler.h"

#include <fmt/format.h>
#include <proton/binary.hpp>

#include <utility>

#include "internal/common/amqp.h"
#include "internal/common/receive_errors.h"
#include "internal/outbox/drainer.h"
#include "internal/outbox/payload.h"
#include "internal/outbox/sinks.h"
#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/dpx_amqp/builders/common.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/kdamqp/message_builder.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/throttle.h"

namespace dpx::jru {
namespace {

using chainmonitoring::tsb::GetName;
using chainmonitoring::tsb::Prefix;

// The lookup can come back empty, in which case nothing is counted.
void CountRate(const std::string& title, const char* subtitle) {
  if (auto rate = chainmonitoring::Rate(title, subtitle)) rate->Increment();
}

}  // namespace

// The sender's messages and the drainer's sink both take their address from here, so the two
// cannot drift apart.
std::string JRUAddress(const std::string& rsu_number) {
  return fmt::format("pubsub/quil/toshore/{}/jru-data.v1", rsu_number);
}

// The telegram must already be wiped, as its bytes are copied into the body as they are. The time
// to live is 72 x 60 x 60 x 1000 = 259,200,000 ms, three days counted from `now`.
errors::Result<kdamqp::Message> NewJRUMessage(const std::string& address, std::int64_t sequence,
                                              const baseline::Version& version,
                                              const Telegram& telegram,
                                              std::chrono::system_clock::time_point now) {
  return kdamqp::NewMessageBuilder()
      .WithTo(address)
      .WithSubject(address)
      .WithCreationTimestamp(now)
      .WithTTL(kMessageTTL)
      .WithPriority(dpx_amqp::builders::kNormalMessagePriority)
      // Juridical records: the broker keeps them on disk, so that one it has
      // accepted from the outbox is not lost when it restarts before the shore
      // has taken it.
      .WithDurability(true)
      .WithProperty("sequence", sequence)
      .WithProperty("version", version.String())
      .WithPayload(proton::binary(telegram.begin(), telegram.end()))
      .Build();
}

// ---------------------------------------------------------------- sender

Service::Service(std::string address, std::shared_ptr<outbox::Outbox> box, TelegramQueuePtr queue,
                 std::shared_ptr<const DataWiper> sensitive_data_wiper,
                 std::int64_t sequence_number, baseline::Version version)
    : address_(std::move(address)),
      box_(std::move(box)),
      queue_(std::move(queue)),
      sensitive_data_wiper_(std::move(sensitive_data_wiper)),
      sequence_number_(sequence_number),
      version_(version) {}

std::shared_ptr<Service> New(const std::string& rsu_number, std::shared_ptr<outbox::Outbox> box,
                             TelegramQueuePtr queue,
                             std::shared_ptr<const DataWiper> sensitive_data_wiper,
                             std::int64_t sequence_number, baseline::Version version) {
  return std::make_shared<Service>(JRUAddress(rsu_number), std::move(box), std::move(queue),
                                   std::move(sensitive_data_wiper), sequence_number, version);
}

// The callback holds a shared pointer to the service, which keeps it alive after SetupSender has
// let go of its own. The service must therefore be owned by a shared pointer, as New makes it.
void Service::Start(async::Dispatcher& dispatcher, const async::StopSignal& stop,
                    async::TaskCounter& counter) {
  logging::Debug("starting sender for jru data");
  // A burst of telegrams costs one hand-over to a worker, not a wake-up each.
  queue_->Start(
      dispatcher,
      [self = shared_from_this()](Telegram& telegram, const async::StopSignal&) {
        self->Handle(telegram);
      },
      stop, &counter, [] { logging::Debug("shutting down jru data sender"); });
}

void Service::Handle(Telegram& telegram) {
  // Static, so the title is built on the first telegram only.
  static const std::string received_title = GetName(Prefix::kFromRS, "JRU");
  CountRate(received_title, "subset27");
  flowboard::Default().Item(flowboard::Source::kJRU);
  // A telegram that entered the outbox is counted by its drainer once the
  // broker settled it; one that never will be sent is counted here.
  if (!Forward(telegram)) common::AMQPIncrementRate("jru_data_sent_nok");
}

// Changes the telegram in place. A failed wipe uses no sequence number, while a failed build or
// store leaves a gap: starting at 1, a stored telegram takes 1, one that cannot be wiped takes
// none, one that cannot be built takes 2, and the next takes 3.
bool Service::Forward(Telegram& telegram) {
  // The chain succeeds only when every message of the telegram has been
  // wiped; anything else leaves here before a message is built.
  if (auto err = sensitive_data_wiper_->Wipe(telegram)) {
    wipe_failures_.Error("could not wipe sensitive data", {{"error", err}});
    return false;
  }
  // The number is taken now, whether or not the message can be built.
  const std::int64_t sequence = sequence_number_++;
  auto msg =
      NewJRUMessage(address_, sequence, version_, telegram, std::chrono::system_clock::now());
  if (!msg) {
    build_failures_.Error("failed to build amqp message for jru data", {{"error", msg.error()}});
    return false;
  }
  auto payload = outbox::EncodeAMQP(*msg);
  // Encoding and storing share one error path. The payload is moved out only when encoding
  // succeeded; otherwise its error is passed on and the outbox is not touched.
  errors::Error err = payload.ok()
                          ? box_->Append(outbox::StreamId::kShoreJRU, sequence, std::move(*payload))
                          : payload.error();
  if (err) {
    store_failures_.Error("failed to put amqp message for jru data into the outbox",
                          {{"error", err}});
    return false;
  }
  logging::Debug("jru data message for topic " + address_ + " is in the outbox");
  return true;
}

// -------------------------------------------------------- bridge listener

std::string FrameNameSelector(const std::string& frame_name) {
  // For the name a'b the loop yields a''b and the selector reads frameName = 'a''b'. Without the
  // doubling, the quote would end the literal early and the rest would be read as selector syntax.
  std::string quoted;
  quoted.reserve(frame_name.size() + 2);
  for (char c : frame_name) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  return fmt::format("frameName = '{}'", quoted);
}

// name_ reads frame_name before frame_name_ moves it away. Members are initialised in the order of
// their declaration, so name_ must stay declared ahead of frame_name_ in the class.
MulticastBridgeListener::MulticastBridgeListener(bool amqp_enabled,
                                                 kdamqp::ConnectionPtr connection,
                                                 TelegramQueuePtr queue, std::string address,
                                                 std::string frame_name)
    : amqp_enabled_(amqp_enabled),
      connection_(std::move(connection)),
      queue_(std::move(queue)),
      name_("dpx-ztr-jru-listener-" + frame_name),
      address_(std::move(address)),
      frame_name_(std::move(frame_name)) {}

std::shared_ptr<MulticastBridgeListener> NewMulticastBridgeListener(
    bool amqp_enabled, kdamqp::ConnectionPtr connection, TelegramQueuePtr queue,
    std::string address, std::string frame_name) {
  return std::make_shared<MulticastBridgeListener>(amqp_enabled, std::move(connection),
                                                   std::move(queue), std::move(address),
                                                   std::move(frame_name));
}

// When disabled, it returns before the counter is touched, so a later wait on the counter has
// nothing to wait for.
void MulticastBridgeListener::Start(const async::StopSignal& stop, async::TaskCounter& counter) {
  if (!amqp_enabled_ || connection_ == nullptr) {
    logging::Debug("jru multicast bridge listener disabled - amqp client disabled");
    return;
  }
  // The task owns a shared pointer to the listener and its own copy of the stop signal, so neither
  // depends on the caller's objects once Start has returned.
  async::Go(
      [self = shared_from_this(), stop] {
        async::SetThreadName("jru-bridge");
        self->Run(stop);
      },
      &counter);
}

void MulticastBridgeListener::Run(const async::StopSignal& stop) {
  logging::Debug("jru multicast bridge listener started for source: " + frame_name_);
  kdamqp::ReceiverOptions options;
  options.name = name_;
  options.credit = kBridgeListenerCredit;
  options.filters.push_back(kdamqp::NewSelectorFilter(FrameNameSelector(frame_name_)));

  // Got once: the configuration that names its check is read before the
  // listeners start.
  received_ = chainmonitoring::Rate(GetName(Prefix::kFromRS, "AMQP"), "jru_data");

  kdamqp::Consumer consumer;
  consumer.take = [this](const proton::message& message, std::chrono::system_clock::time_point) {
    return Take(message);
  };
  // Capturing `stop` by reference works because the consumer is a local of Run and `stop` outlives
  // that call.
  consumer.settle_failed = [this, &stop](const errors::Error& err, bool accept) {
    common::LogSettleError(name_, err, stop, accept, &accept_failures_);
  };
  common::ReceiveErrors failures(name_);
  while (!stop.IsStopped()) {
    // A result with a value is a message that Take answered with kKeep. It is handed over on this
    // thread before the next Consume, so at most one kept message is in hand at a time.
    auto kept = connection_->Consume(stop, name_, address_, options, consumer);
    failures.After(kept.error(), stop);
    if (kept) HandOver(*kept, stop);
  }
  logging::Debug("jru ethpd multicast bridge listener routine closing");
}

kdamqp::Disposition MulticastBridgeListener::Take(const proton::message& message) {
  if (received_) received_->Increment();
  // A binary in a data section (which Proton reports as an inferred body)
  // is no AMQP value holding a binary: refused as the frame bridge does.
  const auto bytes = kdamqp::BinaryBody(message);
  if (!bytes) {
    not_bytes_.Error(fmt::format("expected bytes from AMQP message on receiver '{}'", name_),
                     {{"error", "message value type not bytes"}});
    // Accepted although it is unusable: that settles the message, and a redelivery would only
    // bring the same body again.
    return kdamqp::Disposition::kAccept;
  }
  // The telegram is a copy of the body, so nothing is lost when the queue refuses it: HandOver
  // builds a new one from the kept message.
  if (queue_->TrySend(Telegram(bytes->begin(), bytes->end())) == async::QueueStatus::kOk) {
    return kdamqp::Disposition::kAccept;
  }
  // The sender is busy: the telegram waits for it off the connection's
  // thread, and the messages behind it wait on the link.
  return kdamqp::Disposition::kKeep;
}

void MulticastBridgeListener::HandOver(const kdamqp::Message& message,
                                       const async::StopSignal& stop) {
  // Kept only after its body was found to be a binary.
  const auto bytes = kdamqp::BinaryBody(message.amqp()).value_or(std::span<const std::uint8_t>());
  (void)queue_->Send(Telegram(bytes.begin(), bytes.end()), stop);
  // Take's kKeep left the message unsettled, so it is accepted here, after the wait for the queue.
  // The `true` marks a failure as one of accepting, as the consumer's `accept` flag does.
  common::LogSettleError(name_, connection_->AcceptMessage(stop, name_, message), stop, true,
                         &accept_failures_);
}

// ------------------------------------------------------------------- UDP

kdudp::Handlers UDPTelegramHandlers(TelegramQueuePtr queue, std::string address) {
  // Made once per call, so each source limits its own warnings, and copies of the handler share
  // the one throttle.
  auto throttle = std::make_shared<logging::LogThrottle>();
  kdudp::Handlers h;
  h.datagram = [queue = std::move(queue), address = std::move(address), throttle](
                   std::span<const std::uint8_t> payload, std::chrono::system_clock::time_point,
                   const sockaddr_in&) {
    // The span does not own its bytes, so the telegram takes a copy that can outlive this call.
    if (queue->TrySend(Telegram(payload.begin(), payload.end())) == async::QueueStatus::kOk) {
      return;
    }
    throttle->Warning("jru telegram dropped - sender busy", {{"address", address}});
  };
  return h;
}

std::vector<std::uint64_t> SetupUDP(const HandlerConfig& cfg, const TelegramQueuePtr& queue) {
  // With the bridge on, no socket is opened, so a telegram cannot come in by both ways.
  if (cfg.MulticastBridgeEnabled) {
    logging::Info("jru multicast setup aborted - multicast bridge enabled");
    return {};
  }
  if (!cfg.AMQPClientEnabled) {
    logging::Info("jru multicast setup aborted - amqp client disabled");
    return {};
  }
  if (cfg.Receiver == nullptr) {
    logging::Error("jru multicast setup aborted - no receive loop");
    return {};
  }
  std::vector<std::uint64_t> sockets;
  for (const auto& source : cfg.JRUConfig.sources) {
    const std::string address = fmt::format("{}:{}", source.ip, source.port);
    auto socket = cfg.Receiver->Add(address, UDPTelegramHandlers(queue, address));
    if (!socket) {
      // One bad source does not stop the others. With three sources and a failure on the second,
      // two ids are returned, so an id's position does not tell its source.
      logging::Error("failed to setup jru udp multicast listener for address " + address,
                     {{"error", socket.error()}});
      continue;
    }
    sockets.push_back(socket->id);
  }
  return sockets;
}

void SetupBridge(const HandlerConfig& cfg, const kdamqp::ConnectionPtr& connection,
                 const TelegramQueuePtr& queue, const async::StopSignal& reader_stop,
                 async::TaskCounter& reader_tasks) {
  if (!cfg.MulticastBridgeEnabled) {
    logging::Info("jru multicast bridge setup aborted - multicast bridge disabled");
    return;
  }
  // All listeners read the same bridge address and differ only in the frame name their selector
  // asks for. The pointer made here is temporary; a started task keeps its listener alive.
  for (const auto& source : cfg.JRUConfig.sources) {
    NewMulticastBridgeListener(cfg.AMQPClientEnabled, connection, queue, cfg.MulticastBridgeAddress,
                               source.name)
        ->Start(reader_stop, reader_tasks);
  }
}

void SetupSender(async::Dispatcher& dispatcher, const HandlerConfig& cfg,
                 const std::shared_ptr<outbox::Outbox>& box, const TelegramQueuePtr& queue,
                 const async::StopSignal& writer_stop, async::TaskCounter& writer_tasks) {
  if (!cfg.AMQPClientEnabled || box == nullptr) return;
  // Numbering starts at 1 again with each sender, so a sequence number is unique only within one
  // run of the handler.
  New(cfg.RSUNumber, box, queue, NewSensitiveDataWiper(cfg.JRUConfig.sensitive_data), 1,
      cfg.Version)
      ->Start(dispatcher, writer_stop, writer_tasks);
}

std::unique_ptr<Handler> StartHandler(async::Dispatcher& dispatcher,
                                      kdamqp::ConnectionPtr connection,
                                      std::shared_ptr<outbox::Outbox> box, HandlerConfig cfg) {
  if (cfg.AMQPClientEnabled && (connection == nullptr || box == nullptr)) {
    logging::Warning("jru forwarding without amqp connection - nothing is received or sent");
    // Folds a missing connection or outbox into the one flag that the setup functions test. It
    // changes only this function's own copy of the configuration.
    cfg.AMQPClientEnabled = false;
  }
  auto queue = std::make_shared<TelegramQueue>(kTelegramQueueCapacity);
  // The constructor is private and open to this friend function only, which is why
  // std::make_unique cannot be used.
  std::unique_ptr<Handler> h(new Handler());
  h->receiver_ = cfg.Receiver;
  // Readers start before the sender. Telegrams that arrive in between wait in the queue, which has
  // room for 64.
  h->sockets_ = SetupUDP(cfg, queue);
  SetupBridge(cfg, connection, queue, h->reader_stop_, h->reader_tasks_);
  SetupSender(dispatcher, cfg, box, queue, h->writer_stop_, h->writer_tasks_);
  return h;
}

Handler::~Handler() { Stop(); }

// Calls must not overlap, as stopped_ is a plain bool. It is set before the waiting begins, so the
// destructor does nothing after an explicit Stop.
void Handler::Stop() {
  if (stopped_) return;
  stopped_ = true;
  // receiver_ may be null, but SetupUDP then returned no ids and the loop body never runs. The
  // sockets go first, so no new datagrams are queued while the rest shuts down.
  for (auto id : sockets_) receiver_->Remove(id);
  reader_stop_.Cancel();
  reader_tasks_.Wait();
  writer_stop_.Cancel();
  writer_tasks_.Wait();
}

// Uses the same stream as Service::Forward, which is how stored telegrams reach this sink. Without
// an outbox or a connection it returns with `tasks` unchanged.
void StartDrainer(async::Dispatcher& loop, const async::StopSignal& stop, async::TaskCounter& tasks,
                  const std::shared_ptr<outbox::Outbox>& box, kdamqp::ConnectionPtr connection,
                  const std::string& rsu_number) {
  if (box == nullptr || connection == nullptr) return;
  outbox::NewDrainer(box, outbox::StreamId::kShoreJRU,
                     outbox::NewShoreSink(std::move(connection), kSenderLinkName,
                                          JRUAddress(rsu_number), "jru_data"))
      ->Start(loop, stop, tasks);
}

}  // namespace dpx::jru
