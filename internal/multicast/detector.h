// Detection of the train's software baseline version: a frame source hands
// status frames to the pipeline through a detection inlet; the version
// filter reads the version from the first one, and the pipeline puts it on
// the baseline-version queue for baseline::VersionWait.
//
// The frame source is the seam for the multicast bridge: over UDP it adds the
// status frame's socket to the receive loop (UDPFrameSource, udp.h); over the
// bridge an AMQP listener that takes only ETH_A2_PLC_OBITP_STS_M makes its
// inlet with pipeline->NewDetectionInlet(StsFrame(), Origin::kBridge) and
// calls pipeline->Deliver for each such message.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/multicast/pipeline.h"
#include "pkg/async/stop_signal.h"
#include "pkg/errors/error.h"

namespace dpx::multicast {

// Where the status frame comes from while the baseline is unknown.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Begins delivering status frames to the pipeline through a detection
  // inlet. Returns at once.
  virtual errors::Error Start(const async::StopSignal& stop,
                              std::shared_ptr<Pipeline> pipeline) = 0;
  // Stops delivering; calls `cancel` once delivery has stopped.
  virtual void Stop(std::function<void()> cancel) = 0;
};

class BaselineVersionDetector {
 public:
  BaselineVersionDetector(std::shared_ptr<Pipeline> pipeline, std::shared_ptr<FrameSource> source);
  ~BaselineVersionDetector();

  // Starts the source and returns. The source is stopped when detection is
  // over (a version was published, or the first status frame held none) or
  // on the stop signal ("frame getter routine closing"), whichever is first.
  void Start(const async::StopSignal& stop);
  // True once the source has stopped.
  bool Ended() const;

 private:
  std::shared_ptr<Pipeline> pipeline_;
  std::shared_ptr<FrameSource> source_;
  std::optional<async::OnStop> on_stop_;
  // Shared with the source's stop notice, which may come after this object.
  struct State {
    std::mutex mu;
    bool stop_requested = false;
    bool ended = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace dpx::multicast
