#include "internal/multicast/bridge.h"

#include <fmt/format.h>
#include <proton/binary.hpp>
#include <proton/scalar.hpp>

#include <algorithm>
#include <utility>

#include "internal/multicast/udp.h"
#include "pkg/logging/logger.h"

namespace dpx::multicast {

std::string FrameNamesSelector(const std::vector<std::string>& frame_names) {
  auto quoted = [](const std::string& name) {
    std::string q = "'";
    for (char c : name) {
      q.push_back(c);
      if (c == '\'') q.push_back('\'');
    }
    q.push_back('\'');
    return q;
  };
  if (frame_names.size() == 1) return "frameName = " + quoted(frame_names.front());
  std::string list;
  for (const auto& name : frame_names) {
    if (!list.empty()) list += ", ";
    list += quoted(name);
  }
  return "frameName IN (" + list + ")";
}

errors::Result<BridgedFrame> validateMessage(const proton::message& message) {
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
  // The broker hands out only the wanted frames: released frames come
  // straight back to the same link, so releasing them one by one would keep
  // the wanted ones behind them from ever arriving.
  if (allowed_frames_ && !allowed_frames_->empty()) {
    options.filters.push_back(kdamqp::NewSelectorFilter(FrameNamesSelector(*allowed_frames_)));
  }
  while (!stop.IsStopped()) {
    auto received = connection_->ReceiveWithOpts(stop, name_, address_, options);
    const auto received_at = std::chrono::system_clock::now();
    const errors::Error previous = std::exchange(last_receive_error_, received.error());
    if (received) {
      Handle(*received, received_at, stop);
      continue;
    }
    const errors::Error& err = received.error();
    if (errors::Is(err, kdamqp::ErrDeadlineExceeded)) {
      logging::Debug(fmt::format("'{}' timed out receiving message, trying again", name_));
    } else if (previous && (err.Is(previous) || err.Message() == previous.Message())) {
      logging::Debug(fmt::format("error receiving AMQP message on receiver again '{}'", name_),
                     {{"error", err}});
      // The same failure again: the broker is away, and asking again at once
      // would only spin.
      stop.WaitFor(kBridgeRepeatedErrorPause);
    } else {
      logging::Error(fmt::format("error receiving AMQP message on receiver '{}'", name_),
                     {{"error", err}});
    }
  }
  logging::Debug("ethpd multicast bridge listener routine closing");
}

bool EthpdMulticastBridgeListener::Allowed(const std::string& frame_name) const {
  if (!allowed_frames_) return true;
  return std::find(allowed_frames_->begin(), allowed_frames_->end(), frame_name) !=
         allowed_frames_->end();
}

void EthpdMulticastBridgeListener::Settle(const async::StopSignal& stop,
                                          const kdamqp::Message& message, bool accept) {
  auto err = accept ? connection_->AcceptMessage(stop, name_, message)
                    : connection_->ReleaseMessage(stop, name_, message);
  if (err) {
    logging::Error(fmt::format("error {} AMQP message on receiver '{}'",
                               accept ? "accepting" : "releasing", name_),
                   {{"error", err}});
  }
}

void EthpdMulticastBridgeListener::Handle(const kdamqp::Message& message,
                                          std::chrono::system_clock::time_point received,
                                          const async::StopSignal& stop) {
  auto frame = validateMessage(message.amqp());
  if (!frame) {
    Settle(stop, message, true);
    logging::Warning("invalid message discarded", {{"error", frame.error()}});
    return;
  }
  if (!Allowed(frame->FrameName)) {
    Settle(stop, message, false);
    logging::Debug("undesired message released", {{"frame", frame->FrameName}});
    return;
  }
  Settle(stop, message, true);
  auto inlet = inlets_.find(frame->FrameName);
  if (inlet == inlets_.end()) {
    logging::Warning("could not get frame source",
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
  listener->SetName(kBridgeStatusListenerName);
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
