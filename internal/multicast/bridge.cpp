#include "internal/multicast/bridge.h"

#include <fmt/format.h>
#include <proton/binary.hpp>
#include <proton/error.hpp>
#include <proton/scalar.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "internal/common/receive_errors.h"
#include "internal/multicast/udp.h"
#include "pkg/logging/logger.h"

namespace dpx::multicast {

namespace {

errors::Result<BridgedFrame> ValidateReadable(const proton::message& message) {
  const auto& props = message.properties();
  if (!props.exists("frameName")) return errors::New("no frameName present");
  const proton::scalar name = props.get("frameName");
  if (name.type() != proton::STRING) return errors::New("frameName is not a string");
  auto frame_name = proton::get<std::string>(name);
  if (frame_name.empty()) return errors::New("frameName is an empty string");
  // An inferred binary body travels as a data section, not as a value.
  const proton::value& body = message.body();
  if (body.type() != proton::BINARY || message.inferred()) {
    return errors::New("message value type not bytes");
  }
  auto bytes = proton::get<proton::binary>(body);
  return BridgedFrame{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), std::move(frame_name)};
}

// Which of the reasons for discarding a message `err` is: its index among
// the invalid-message throttles.
std::size_t DiscardReason(const errors::Error& err) {
  static constexpr std::array<std::string_view, 4> kReasons = {
      "no frameName present", "frameName is not a string", "frameName is an empty string",
      "message value type not bytes"};
  const auto found = std::find(kReasons.begin(), kReasons.end(), err.Message());
  return static_cast<std::size_t>(found - kReasons.begin());  // 4: unreadable
}

}  // namespace

errors::Result<BridgedFrame> validateMessage(const proton::message& message) {
  // Proton converts the properties and the body only when they are first
  // read, and throws on what it cannot convert (a described value among the
  // properties): such a message is discarded like any other invalid one
  // instead of ending the listener.
  try {
    return ValidateReadable(message);
  } catch (const proton::error& e) {
    return errors::Errorf("message unreadable: {}", e.what());
  }
}

EthpdMulticastBridgeListener::EthpdMulticastBridgeListener(
    bool amqp_enabled, kdamqp::ConnectionPtr connection, std::shared_ptr<Pipeline> pipeline,
    std::string address, BridgeInlets inlets,
    std::optional<std::vector<std::string>> allowed_frames)
    : amqp_enabled_(amqp_enabled),
      connection_(std::move(connection)),
      pipeline_(std::move(pipeline)),
      address_(std::move(address)),
      inlets_(std::move(inlets)),
      allowed_frames_(std::move(allowed_frames)) {}

std::shared_ptr<EthpdMulticastBridgeListener> NewEthpdMulticastBridgeListener(
    bool amqp_enabled, kdamqp::ConnectionPtr connection, std::shared_ptr<Pipeline> pipeline,
    std::string address, const ethpd::model::Frames& frames,
    std::optional<std::vector<std::string>> allowed_frames) {
  BridgeInlets inlets;
  for (const auto& [name, def] : frames)
    inlets.emplace(name, pipeline->NewInlet(def, Origin::kBridge));
  return std::make_shared<EthpdMulticastBridgeListener>(
      amqp_enabled, std::move(connection), std::move(pipeline), std::move(address),
      std::move(inlets), std::move(allowed_frames));
}

void EthpdMulticastBridgeListener::Start(const async::StopSignal& stop,
                                         async::TaskCounter& counter) {
  if (!amqp_enabled_) {
    logging::Debug("ethpd multicast bridge listener disabled - amqp disabled");
    return;
  }
  if (connection_ == nullptr) {
    logging::Warning("ethpd multicast bridge listener not started - no amqp connection");
    return;
  }
  async::Go(
      [self = shared_from_this(), stop] {
        async::SetThreadName("ethpd-bridge");
        self->Run(stop);
      },
      &counter);
}

void EthpdMulticastBridgeListener::Run(const async::StopSignal& stop) {
  kdamqp::ReceiverOptions options;
  options.name = name_;
  options.credit = kBridgeListenerCredit;
  options.linger = kBridgeListenerLinger;
  common::ReceiveErrors failures(name_);
  while (!stop.IsStopped()) {
    auto received = connection_->ReceiveWithOpts(stop, name_, address_, options);
    failures.After(received.error(), stop);
    if (!received) continue;
    // Stamped on arrival; a connection that does not stamp (a fake) gets now.
    const auto arrived = received->received_at();
    Handle(*received,
           arrived.time_since_epoch().count() != 0 ? arrived : std::chrono::system_clock::now(),
           stop);
  }
  logging::Debug("ethpd multicast bridge listener routine closing");
}

bool EthpdMulticastBridgeListener::Allowed(const std::string& frame_name) const {
  if (!allowed_frames_) return true;
  return std::find(allowed_frames_->begin(), allowed_frames_->end(), frame_name) !=
         allowed_frames_->end();
}

void EthpdMulticastBridgeListener::Accept(const async::StopSignal& stop,
                                          const kdamqp::Message& message) {
  common::LogSettleError(name_, connection_->AcceptMessage(stop, name_, message), stop, true,
                         &accept_failures_);
}

void EthpdMulticastBridgeListener::Handle(const kdamqp::Message& message,
                                          std::chrono::system_clock::time_point received,
                                          const async::StopSignal& stop) {
  // Every message is settled as accepted, also one that is dropped: on the
  // bridge's topic address every link has a copy of its own, and a released
  // frame comes straight back to this same link, so releasing would spin on
  // the first frames of the subscription and keep the wanted ones behind them
  // from ever arriving.
  Accept(stop, message);
  auto frame = validateMessage(message.amqp());
  if (!frame) {
    invalid_messages_[DiscardReason(frame.error())].Warning("invalid message discarded",
                                                            {{"error", frame.error()}});
    return;
  }
  if (!Allowed(frame->FrameName)) {
    logging::Debug("undesired message dropped", {{"frame", frame->FrameName}});
    return;
  }
  auto inlet = inlets_.find(frame->FrameName);
  if (inlet == inlets_.end()) {
    unknown_frames_.Warning("could not get frame source",
                            {{"error", fmt::format("frame \"{}\" not found", frame->FrameName)}});
    return;
  }
  // Counted in the source system's rate by the pipeline.
  pipeline_->Deliver(*inlet->second, frame->Payload, received);
}

// ------------------------------------------------------------ frame source

MulticastBridgeFrameSource::MulticastBridgeFrameSource(bool amqp_enabled,
                                                       kdamqp::ConnectionPtr connection,
                                                       std::string address)
    : amqp_enabled_(amqp_enabled),
      connection_(std::move(connection)),
      address_(std::move(address)) {}

std::shared_ptr<MulticastBridgeFrameSource> NewMulticastBridgeFrameSource(
    bool amqp_enabled, kdamqp::ConnectionPtr connection, std::string address) {
  return std::make_shared<MulticastBridgeFrameSource>(amqp_enabled, std::move(connection),
                                                      std::move(address));
}

errors::Error MulticastBridgeFrameSource::Start(const async::StopSignal& stop,
                                                std::shared_ptr<Pipeline> pipeline) {
  std::lock_guard lock(mu_);
  if (stop_) return {};
  const ethpd::model::Frame& sts = StsFrame();
  BridgeInlets inlets;
  inlets.emplace(sts.name, pipeline->NewDetectionInlet(sts, Origin::kBridge));
  auto listener = std::make_shared<EthpdMulticastBridgeListener>(
      amqp_enabled_, connection_, std::move(pipeline), address_, std::move(inlets),
      std::vector<std::string>{sts.name});
  stop_ = stop.Derive();
  listener->Start(*stop_, *tasks_);
  return {};
}

void MulticastBridgeFrameSource::Stop(std::function<void()> cancel) {
  std::optional<async::StopSignal> stop;
  {
    std::lock_guard lock(mu_);
    stop = stop_;
  }
  async::Go([stop, tasks = tasks_, cancel = std::move(cancel)] {
    if (stop) stop->Cancel();
    tasks->Wait();
    if (cancel) cancel();
  });
}

}  // namespace dpx::multicast
