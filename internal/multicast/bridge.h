// Frames relayed by the multicast bridge: the bridge puts every process-data
// frame on the broker as one AMQP message (application property "frameName",
// the payload as a binary value), and the listener here receives them over
// the service's AMQP connection and delivers frame Messages as the UDP
// sources do.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/multicast/message.h"
#include "internal/multicast/source.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/result.h"
#include "pkg/ethpd/model/model.h"
#include "pkg/kdamqp/interface.h"

namespace dpx::chainmonitoring {
class RateMetric;
}  // namespace dpx::chainmonitoring

namespace dpx::multicast {

// The receiver link of the measurement listener.
inline constexpr const char* kBridgeListenerName = "dpx_ztr_ethpd_listener";
// The status-frame source's own link: its selector must not stay on the
// measurement listener's link, which the connection reuses by name.
inline constexpr const char* kBridgeStatusListenerName = "dpx_ztr_ethpd_status_listener";
// How long the listener waits after the same receive error again (while the
// broker is away every receive fails at once).
inline constexpr std::chrono::seconds kBridgeRepeatedErrorPause{2};

// Where a listener delivers its frame Messages; false when the message was
// not taken (the stop signal fired or the receiver has gone).
using FrameDelivery = std::function<bool(Message&&, const async::StopSignal&)>;

// Hands each frame Message to the queue, waiting until it is taken.
FrameDelivery DeliverTo(MessageQueuePtr queue);

// The payload and the frame name of a bridged frame message.
struct BridgedFrame {
  std::vector<std::uint8_t> Payload;
  std::string FrameName;
};

// The selector that lets only the named frames through: "frameName = 'A'",
// or "frameName IN ('A', 'B')"; single quotes in a name are doubled.
std::string FrameNamesSelector(const std::vector<std::string>& frame_names);

// Checks a bridged frame message: "no frameName present", "frameName is not
// a string", "frameName is an empty string", "message value type not bytes"
// (the body must be one AMQP value section holding a binary).
errors::Result<BridgedFrame> validateMessage(const proton::message& message);

class EthpdMulticastBridgeListener
    : public std::enable_shared_from_this<EthpdMulticastBridgeListener> {
 public:
  EthpdMulticastBridgeListener(bool amqp_enabled, kdamqp::ConnectionPtr connection,
                               FrameDelivery output, std::string address,
                               ethpd::model::Frames frames,
                               std::optional<std::vector<std::string>> allowed_frames);

  // Adds one to the counter and starts the receive task, unless AMQP is
  // disabled; returns at once. The task ends on the stop signal.
  void Start(const async::StopSignal& stop, async::TaskCounter& counter);

  // Receive on another link than kBridgeListenerName.
  void SetName(std::string name) { name_ = std::move(name); }

  const std::string& Name() const { return name_; }
  const std::string& Address() const { return address_; }

 private:
  void Run(const async::StopSignal& stop);
  // Accepts or releases the message and delivers its frame; false when the
  // delivery was abandoned.
  bool Handle(const kdamqp::Message& message, std::chrono::system_clock::time_point received,
              const async::StopSignal& stop);
  bool Allowed(const std::string& frame_name) const;
  void Settle(const async::StopSignal& stop, const kdamqp::Message& message, bool accept);
  void CountFrame(const std::string& source_system);

  bool amqp_enabled_;
  kdamqp::ConnectionPtr connection_;
  FrameDelivery output_;
  std::string name_ = kBridgeListenerName;
  std::string address_;
  ethpd::model::Frames frames_;
  std::optional<std::vector<std::string>> allowed_frames_;
  // The receive task's alone.
  errors::Error last_receive_error_;
  std::unordered_map<std::string, std::shared_ptr<chainmonitoring::RateMetric>> rates_;
};

// `amqp_enabled` is the negation of features.amqp_client_disabled. Without
// allowed frames every frame of `frames` is taken.
std::shared_ptr<EthpdMulticastBridgeListener> NewEthpdMulticastBridgeListener(
    bool amqp_enabled, kdamqp::ConnectionPtr connection, MessageQueuePtr output,
    std::string address, ethpd::model::Frames frames,
    std::optional<std::vector<std::string>> allowed_frames);
std::shared_ptr<EthpdMulticastBridgeListener> NewEthpdMulticastBridgeListener(
    bool amqp_enabled, kdamqp::ConnectionPtr connection, FrameDelivery output, std::string address,
    ethpd::model::Frames frames, std::optional<std::vector<std::string>> allowed_frames);

// The baseline detector's status-frame source over the bridge: a listener
// that takes only ETH_A2_PLC_OBITP_STS_M and releases every other frame.
class MulticastBridgeFrameSource final : public FrameSource {
 public:
  MulticastBridgeFrameSource(bool amqp_enabled, kdamqp::ConnectionPtr connection,
                             std::string address);

  // Starts the listener once; later calls do nothing.
  errors::Error Start(const async::StopSignal& stop, MessageQueuePtr out) override;
  // Stops the listener, waits for it and calls `cancel`, in a task of its own.
  void Stop(std::function<void()> cancel) override;

 private:
  bool amqp_enabled_;
  kdamqp::ConnectionPtr connection_;
  std::string address_;
  // Shared with the stop task, which may outlive this object.
  std::shared_ptr<async::TaskCounter> tasks_ = std::make_shared<async::TaskCounter>();
  std::mutex mu_;
  std::optional<async::StopSignal> stop_;  // set once started
};

std::shared_ptr<MulticastBridgeFrameSource> NewMulticastBridgeFrameSource(
    bool amqp_enabled, kdamqp::ConnectionPtr connection, std::string address);

}  // namespace dpx::multicast
