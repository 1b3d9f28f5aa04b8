// Frames relayed by the multicast bridge: the bridge puts every process-data
// frame on the broker as one AMQP message (application property "frameName",
// the payload as a binary value), and the listener here receives them over
// the service's AMQP connection and delivers them into the frame pipeline,
// as the UDP receive loop does.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/multicast/detector.h"
#include "internal/multicast/pipeline.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/result.h"
#include "pkg/ethpd/model/model.h"
#include "pkg/kdamqp/interface.h"
#include "pkg/logging/throttle.h"

namespace dpx::multicast {

// The receiver link of both listeners of a run: the measurement listener
// takes over the status-frame source's link (the connection keeps links by
// name), so no subscription is left behind unread.
inline constexpr const char* kBridgeListenerName = "dpx_ztr_ethpd_listener";

// How many frames the broker may send ahead of the listener. The bridge sends
// every frame of the train (some 435 a second, ten times that in bursts):
// with a deep window the credit goes back in a few large batches instead of
// a flow frame every few messages, and the frames waiting in memory stay
// bounded by it.
inline constexpr std::uint32_t kBridgeListenerCredit = 128;

// The pipeline inlet of every frame a listener takes, by frame name.
using BridgeInlets = ethpd::model::NameTable<std::shared_ptr<const FrameInlet>>;

// The payload and the frame name of a bridged frame message.
struct BridgedFrame {
  std::vector<std::uint8_t> Payload;
  std::string FrameName;
};

// Checks a bridged frame message: "no frameName present", "frameName is not
// a string", "frameName is an empty string", "message value type not bytes"
// (the body must be one AMQP value section holding a binary).
errors::Result<BridgedFrame> ValidateMessage(const proton::message& message);

// A bridged frame read in place: views into the message (or into `copy`).
struct BridgedFrameView {
  std::span<const std::uint8_t> Payload;
  std::string_view FrameName;
};

// The same checks and errors as ValidateMessage, on the message as Proton
// decoded it, without converting its properties or copying its body. A
// message with anything unusual among its properties (a key that is no
// string, a compound or null value, a repeated "frameName") goes through
// ValidateMessage, whose result is then kept in `copy`.
errors::Result<BridgedFrameView> ViewMessage(const proton::message& message,
                                             std::optional<BridgedFrame>& copy);

class EthpdMulticastBridgeListener
    : public std::enable_shared_from_this<EthpdMulticastBridgeListener> {
 public:
  EthpdMulticastBridgeListener(bool amqp_enabled, kdamqp::ConnectionPtr connection,
                               std::shared_ptr<Pipeline> pipeline, std::string address,
                               BridgeInlets inlets,
                               std::optional<std::vector<std::string>> allowed_frames);

  // Adds one to the counter and starts the receive task, unless AMQP is
  // disabled; returns at once. The task ends on the stop signal.
  void Start(const async::StopSignal& stop, async::TaskCounter& counter);

  const std::string& Name() const { return name_; }
  const std::string& Address() const { return address_; }

 private:
  void Run(const async::StopSignal& stop);
  // Delivers the message's frame; on the connection's thread, where it
  // arrived, and never waits. What to settle it as.
  kdamqp::Disposition Take(const proton::message& message,
                           std::chrono::system_clock::time_point received);
  bool Allowed(std::string_view frame_name) const;

  bool amqp_enabled_;
  kdamqp::ConnectionPtr connection_;
  std::shared_ptr<Pipeline> pipeline_;
  std::string name_ = kBridgeListenerName;
  std::string address_;
  BridgeInlets inlets_;  // from the frame definitions
  std::optional<std::vector<std::string>> allowed_frames_;
  // What the bridge's publishers send is outside input: its per-message
  // lines are throttled, one kind each (every reason for discarding a
  // message is a kind of its own). Used by Take, on the connection's thread
  // while Run waits for it.
  logging::LogThrottle accept_failures_;
  std::array<logging::LogThrottle, 5> invalid_messages_;
  logging::LogThrottle unknown_frames_;
};

// The measurement listener: every frame of `frames` goes into the pipeline
// through an inlet of its own. `amqp_enabled` is the negation of
// features.amqp_client_disabled. With allowed frames only those are taken;
// the others are settled and dropped.
std::shared_ptr<EthpdMulticastBridgeListener> NewEthpdMulticastBridgeListener(
    bool amqp_enabled, kdamqp::ConnectionPtr connection, std::shared_ptr<Pipeline> pipeline,
    std::string address, const ethpd::model::Frames& frames,
    std::optional<std::vector<std::string>> allowed_frames);

// The baseline detector's status-frame source over the bridge: a listener
// that delivers only ETH_A2_PLC_OBITP_STS_M, into a detection inlet.
class MulticastBridgeFrameSource final : public FrameSource {
 public:
  MulticastBridgeFrameSource(bool amqp_enabled, kdamqp::ConnectionPtr connection,
                             std::string address);

  // Starts the listener once, delivering through a detection inlet; later
  // calls do nothing.
  errors::Error Start(const async::StopSignal& stop, std::shared_ptr<Pipeline> pipeline) override;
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
