/*
 * Connects the sockets of a kdudp::Receiver to a Pipeline. Each frame gets an inlet and a socket,
 * and the socket's handlers pass payloads, empty datagrams and drop counts to the pipeline under
 * that inlet. UdpMulticastSetup does this for the frames of a table that the lists admit, while
 * UDPFrameSource does it for the status frame alone and keeps the socket's id so that Stop can
 * remove it. No task or queue is created here, and delivery runs inside the receiver's handler
 * calls.
 */
#include "internal/multicast/udp.h"

#include <fmt/format.h>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/logging/logger.h"

namespace dpx::multicast {
namespace {

bool HasPrefix(const std::string& name, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    if (name.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

}  // namespace

errors::Result<kdudp::SocketInfo> AddFrameSocket(kdudp::Receiver& receiver,
                                                 std::shared_ptr<Pipeline> pipeline,
                                                 std::shared_ptr<const FrameInlet> inlet,
                                                 const std::string& address) {
  kdudp::Handlers handlers;
  // The handlers hold shared pointers by value, so the pipeline and the inlet live at least as
  // long as the handlers do.
  handlers.datagram = [pipeline, inlet](std::span<const std::uint8_t> payload,
                                        std::chrono::system_clock::time_point received,
                                        const sockaddr_in& sender) {
    pipeline->Deliver(*inlet, payload, received, &sender);
  };
  handlers.empty = [pipeline, inlet](const sockaddr_in&) { pipeline->DeliverEmpty(*inlet); };
  handlers.dropped = [pipeline, inlet](std::uint64_t n) { pipeline->CountDropped(*inlet, n); };
  return receiver.Add(address, std::move(handlers));
}

void RecordRate(const std::string& source_system) {
  if (source_system.empty()) return;
  if (auto rate = chainmonitoring::Rate(
          chainmonitoring::tsb::GetName(chainmonitoring::tsb::Prefix::kFromRS, source_system),
          "ethpd")) {
    rate->Increment();
  }
}

const ethpd::model::Frame& StsFrame() {
  static const ethpd::model::Frame frame = [] {
    ethpd::model::Frame f;
    f.name = kStatusFrame;
    f.address = "239.34.0.70:12070";
    f.source = "HMI_CAB2";
    f.period = std::chrono::nanoseconds(0);
    f.size = 1024;
    return f;
  }();
  return frame;
}

errors::Error UDPFrameSource::Start(const async::StopSignal& /*stop*/,
                                    std::shared_ptr<Pipeline> pipeline) {
  std::lock_guard lock(mu_);
  if (started_) return {};
  // Made in a statement of its own because the next call moves the pipeline away; as one
  // expression, the order of the two would not be certain.
  auto inlet = pipeline->NewDetectionInlet(frame_, Origin::kUdp);
  auto socket = AddFrameSocket(*receiver_, std::move(pipeline), std::move(inlet), frame_.address);
  // started_ is still false here, so Start can be tried again. Once set it stays set, even after
  // Stop, so a stopped source does not start anew.
  if (!socket.ok()) return socket.error();
  started_ = true;
  socket_ = socket->id;
  return {};
}

void UDPFrameSource::Stop(std::function<void()> cancel) {
  std::optional<std::uint64_t> socket;
  {
    std::lock_guard lock(mu_);
    // Taking the id out means that a second Stop removes nothing, though it still calls its
    // `cancel`. The lock is released before the removal and the callback, so `cancel` may call
    // into this object without blocking on mu_.
    socket = std::exchange(socket_, std::nullopt);
  }
  if (socket) receiver_->Remove(*socket);
  if (cancel) cancel();
}

bool FrameIsReceived(const std::string& name, const std::vector<std::string>& blacklist,
                     const std::vector<std::string>& whitelist) {
  // With blacklist "ETH_A1_" and whitelist "ETH_A1_PLC_", ETH_A1_PLC_OBITP_STS_M is received and
  // ETH_A1_BCU_A1_INFO_M is not.
  return !HasPrefix(name, blacklist) || HasPrefix(name, whitelist);
}

errors::Error UdpMulticastSetup(kdudp::Receiver& receiver,
                                const std::shared_ptr<Pipeline>& pipeline,
                                const ethpd::model::Frames& frames,
                                const std::vector<std::string>& blacklist,
                                const std::vector<std::string>& whitelist) {
  for (const auto& [name, frame] : frames) {
    if (!FrameIsReceived(name, blacklist, whitelist)) continue;
    auto socket =
        AddFrameSocket(receiver, pipeline, pipeline->NewInlet(frame, Origin::kUdp), frame.address);
    if (!socket.ok()) {
      logging::Error(fmt::format("Could not start UDP listener for frame {}", name),
                     {{"error", socket.error()}});
      // Sockets added for earlier frames stay with the receiver; nothing is rolled back.
      return socket.error();
    }
  }
  return {};
}

}  // namespace dpx::multicast
