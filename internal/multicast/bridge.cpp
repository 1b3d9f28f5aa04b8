#include "internal/multicast/bridge.h"

#include <fmt/format.h>
#include <proton/codec.h>
#include <proton/binary.hpp>
#include <proton/error.hpp>
#include <proton/scalar.hpp>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "internal/common/receive_errors.h"
#include "internal/multicast/udp.h"
#include "pkg/kdamqp/raw_value.h"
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

// What the conversion of the properties into Proton's property map takes
// without complaint: the scalar types but null.
bool PlainScalar(pn_type_t t) {
  switch (t) {
    case PN_BOOL:
    case PN_UBYTE:
    case PN_BYTE:
    case PN_USHORT:
    case PN_SHORT:
    case PN_UINT:
    case PN_INT:
    case PN_CHAR:
    case PN_ULONG:
    case PN_LONG:
    case PN_TIMESTAMP:
    case PN_FLOAT:
    case PN_DOUBLE:
    case PN_DECIMAL32:
    case PN_DECIMAL64:
    case PN_DECIMAL128:
    case PN_UUID:
    case PN_BINARY:
    case PN_STRING:
    case PN_SYMBOL:
      return true;
    default:
      return false;
  }
}

std::string_view View(pn_bytes_t b) { return {b.start, b.size}; }

// The "frameName" property, read from the encoded properties. Empty when
// the properties hold something only their full conversion can judge.
struct NameLookup {
  bool present = false;
  bool is_string = false;
  std::string_view name;
};
std::optional<NameLookup> FindFrameName(const proton::message& message) {
  const proton::value& props = message.properties().value();
  if (props.empty()) return NameLookup{};
  pn_data_t* d = kdamqp::RawValueData(props);
  pn_data_rewind(d);
  if (!pn_data_next(d) || pn_data_type(d) != PN_MAP) {
    pn_data_rewind(d);
    return std::nullopt;
  }
  pn_data_enter(d);
  NameLookup found;
  bool plain = true;
  while (plain && pn_data_next(d)) {
    if (pn_data_type(d) != PN_STRING) {
      plain = false;
      break;
    }
    const bool is_name = View(pn_data_get_string(d)) == "frameName";
    if (!pn_data_next(d) || !PlainScalar(pn_data_type(d)) || (is_name && found.present)) {
      plain = false;
      break;
    }
    if (is_name) {
      found.present = true;
      found.is_string = pn_data_type(d) == PN_STRING;
      if (found.is_string) found.name = View(pn_data_get_string(d));
    }
  }
  pn_data_exit(d);
  pn_data_rewind(d);
  if (!plain) return std::nullopt;
  return found;
}

}  // namespace

errors::Result<BridgedFrameView> ViewMessage(const proton::message& message,
                                             std::optional<BridgedFrame>& copy) {
  std::optional<NameLookup> name;
  try {
    name = FindFrameName(message);
  } catch (const proton::error&) {
    // Left to the full conversion, which names what is wrong.
  }
  if (!name) {
    auto frame = ValidateMessage(message);
    if (!frame) return frame.error();
    copy = std::move(*frame);
    return BridgedFrameView{copy->Payload, copy->FrameName};
  }
  if (!name->present) return errors::New("no frameName present");
  if (!name->is_string) return errors::New("frameName is not a string");
  if (name->name.empty()) return errors::New("frameName is an empty string");
  const auto body = kdamqp::BinaryBody(message);
  if (!body) return errors::New("message value type not bytes");
  return BridgedFrameView{*body, name->name};
}

errors::Result<BridgedFrame> ValidateMessage(const proton::message& message) {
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
  // Frames are taken on the connection's thread as they arrive, as the UDP
  // receive loop takes its datagrams; this task only waits for the end of
  // each call and logs why it ended.
  kdamqp::Consumer consumer;
  consumer.take = [this](const proton::message& message,
                         std::chrono::system_clock::time_point received) {
    return Take(message, received);
  };
  consumer.settle_failed = [this, &stop](const errors::Error& err, bool accept) {
    common::LogSettleError(name_, err, stop, accept, &accept_failures_);
  };
  common::ReceiveErrors failures(name_);
  while (!stop.IsStopped()) {
    auto kept = connection_->Consume(stop, name_, address_, options, consumer);
    failures.After(kept.error(), stop);
    // Take keeps no message: one that comes back all the same is settled.
    if (kept) {
      common::LogSettleError(name_, connection_->AcceptMessage(stop, name_, *kept), stop, true,
                             &accept_failures_);
    }
  }
  logging::Debug("ethpd multicast bridge listener routine closing");
}

bool EthpdMulticastBridgeListener::Allowed(std::string_view frame_name) const {
  if (!allowed_frames_) return true;
  return std::find(allowed_frames_->begin(), allowed_frames_->end(), frame_name) !=
         allowed_frames_->end();
}

kdamqp::Disposition EthpdMulticastBridgeListener::Take(
    const proton::message& message, std::chrono::system_clock::time_point received) {
  // Every message is settled as accepted, also one that is dropped: on the
  // bridge's topic address every link has a copy of its own, and a released
  // frame comes straight back to this same link, so releasing would spin on
  // the first frames of the subscription and keep the wanted ones behind them
  // from ever arriving. The accept leaves once the frame is stored.
  std::optional<BridgedFrame> copy;
  auto frame = ViewMessage(message, copy);
  if (!frame) {
    invalid_messages_[DiscardReason(frame.error())].Warning("invalid message discarded",
                                                            {{"error", frame.error()}});
    return kdamqp::Disposition::kAccept;
  }
  if (!Allowed(frame->FrameName)) {
    if (logging::Enabled(logging::Level::kDebug)) {
      logging::Debug("undesired message dropped", {{"frame", std::string(frame->FrameName)}});
    }
    return kdamqp::Disposition::kAccept;
  }
  auto inlet = inlets_.find(frame->FrameName);
  if (inlet == inlets_.end()) {
    unknown_frames_.Warning("could not get frame source",
                            {{"error", fmt::format("frame \"{}\" not found", frame->FrameName)}});
    return kdamqp::Disposition::kAccept;
  }
  // Counted in the source system's rate by the pipeline, which never waits.
  pipeline_->Deliver(*inlet->second, frame->Payload, received);
  return kdamqp::Disposition::kAccept;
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
