// Frame reception over UDP: one socket per process-data frame in the
// service's receive loop (kdudp::Receiver), each delivering into the
// pipeline through the frame's inlet; and the status-frame source that the
// baseline detection uses before the baseline's frames are known.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/multicast/detector.h"
#include "internal/multicast/pipeline.h"
#include "pkg/errors/result.h"
#include "pkg/ethpd/model/model.h"
#include "pkg/kdudp/receiver.h"

namespace dpx::multicast {

// The status frame ETH_A2_PLC_OBITP_STS_M ("239.34.0.70:12070", HMI_CAB2,
// 1024 bits), known before any baseline's definitions are.
const ethpd::model::Frame& StsFrame();

// Opens the frame's socket in the receive loop, delivering through `inlet`.
errors::Result<kdudp::SocketInfo> AddFrameSocket(kdudp::Receiver& receiver,
                                                 std::shared_ptr<Pipeline> pipeline,
                                                 std::shared_ptr<const FrameInlet> inlet,
                                                 const std::string& address);

// Adds one to the rate FromRS_<source system>/ethpd (nothing for "").
void RecordRate(const std::string& source_system);

// The status-frame source over UDP: the status frame's socket in the
// receive loop, removed again on Stop.
class UDPFrameSource final : public FrameSource {
 public:
  explicit UDPFrameSource(std::shared_ptr<kdudp::Receiver> receiver,
                          ethpd::model::Frame frame = StsFrame())
      : receiver_(std::move(receiver)), frame_(std::move(frame)) {}

  // Opens the socket once; later calls do nothing.
  errors::Error Start(const async::StopSignal& stop, std::shared_ptr<Pipeline> pipeline) override;
  // Closes the socket, then calls `cancel`.
  void Stop(std::function<void()> cancel) override;

 private:
  std::shared_ptr<kdudp::Receiver> receiver_;
  ethpd::model::Frame frame_;
  std::mutex mu_;
  bool started_ = false;
  std::optional<std::uint64_t> socket_;
};

// Opens a socket for every frame of the table that the lists let through (a
// name is skipped when it starts with a blacklist prefix and with no
// whitelist prefix; "" matches every name). Stops at the first socket that
// cannot be opened and returns its error ("Could not start UDP listener for
// frame %s" logged); those already open keep receiving.
errors::Error UdpMulticastSetup(kdudp::Receiver& receiver,
                                const std::shared_ptr<Pipeline>& pipeline,
                                const ethpd::model::Frames& frames,
                                const std::vector<std::string>& blacklist,
                                const std::vector<std::string>& whitelist);

// True when the frame gets a socket under the two lists.
bool FrameIsReceived(const std::string& name, const std::vector<std::string>& blacklist,
                     const std::vector<std::string>& whitelist);

}  // namespace dpx::multicast
