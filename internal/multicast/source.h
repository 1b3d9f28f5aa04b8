// Per-frame UDP sources: one UDPListener and one Source per process-data
// frame. The listener reads datagrams; the source checks their length
// against the frame's size, stamps the time of receipt and puts a frame
// Message on the pre-filter queue. That work runs in the listener's receive
// task, so a frame wakes no thread on its way to the filter stage.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/multicast/message.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/result.h"
#include "pkg/ethpd/model/model.h"
#include "pkg/kdudp/udp_listener.h"

namespace dpx::chainmonitoring {
class RateMetric;
}  // namespace dpx::chainmonitoring

namespace dpx::multicast {

// A source takes datagrams either from its datagram queue (its own task
// reads them) or, made without a queue, straight from its listener's receive
// task through Consume, which spares a thread hand-over per frame. Either way
// the source task counts in the counter given to Start and ends on its stop
// signal, and a frame message is handed to the pre-filter queue only until
// that signal.
class Source : public kdudp::DatagramConsumer, public std::enable_shared_from_this<Source> {
 public:
  Source(std::string frame, std::string address, std::size_t size,
         std::shared_ptr<kdudp::DatagramQueue> udp_queue, MessageQueuePtr aggregate_queue,
         std::shared_ptr<chainmonitoring::RateMetric> cm_rate);

  // Adds one to the counter and starts the source task. The task ends on the
  // stop signal and then closes its datagram queue (or refuses further
  // datagrams), which releases a listener still waiting to hand one over.
  // Without a queue, the task ends only once no datagram is being handled.
  void Start(const async::StopSignal& stop, async::TaskCounter& counter);

  // Handles one datagram in the caller's task (sources made without a
  // queue): waits until the source is started, then counts it, checks its
  // length and hands the frame message over. False once the source has
  // ended or the hand-over was abandoned.
  bool Consume(kdudp::Datagram&& datagram) override;

  const std::string& Frame() const { return frame_; }
  const std::string& Address() const { return address_; }
  std::size_t Size() const { return size_; }

 private:
  void Run(const async::StopSignal& stop);
  void RunDirect(const async::StopSignal& stop);
  // Counts, checks and passes on one datagram; false when the hand-over was
  // abandoned or the pre-filter queue is closed.
  bool Handle(kdudp::Datagram&& datagram, const async::StopSignal& stop);

  std::string frame_;
  std::string address_;
  std::size_t size_;
  std::shared_ptr<kdudp::DatagramQueue> udp_queue_;
  MessageQueuePtr aggregate_queue_;
  std::shared_ptr<chainmonitoring::RateMetric> cm_rate_;

  // Direct hand-over from the listener (no datagram queue).
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<async::StopSignal> stop_;  // set once by Start, before started_
  bool started_ = false;
  bool closed_ = false;  // no more datagrams taken
  int in_flight_ = 0;    // datagrams being handled in a listener's task
};

std::shared_ptr<Source> NewSource(std::string frame, std::string address, std::size_t size,
                                  std::shared_ptr<kdudp::DatagramQueue> udp_queue,
                                  MessageQueuePtr aggregate_queue,
                                  std::shared_ptr<chainmonitoring::RateMetric> cm_rate);

struct FrameReceiver {
  std::shared_ptr<kdudp::UDPListener> listener;
  std::shared_ptr<Source> source;
};

// The listener (10 ms receive time-out) and the source of one frame;
// nothing is started.
errors::Result<FrameReceiver> CreateUDPListenerForFrame(const MessageQueuePtr& aggregate_queue,
                                                        const ethpd::model::Frame& frame);

// Adds one to the rate FromRS_<source system>/ethpd (nothing for "").
void RecordRate(const std::string& source_system);

// What the baseline version detector reads the status frame from.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Begins delivering frame messages to `out`.
  virtual errors::Error Start(const async::StopSignal& stop, MessageQueuePtr out) = 0;
  // Stops delivering, in the background; calls `cancel` once delivery has
  // stopped.
  virtual void Stop(std::function<void()> cancel) = 0;
};

// The status frame ETH_A2_PLC_OBITP_STS_M ("239.34.0.70:12070", HMI_CAB2,
// 1024 bits), known before any baseline's definitions are.
const ethpd::model::Frame& StsFrame();

// The status-frame source over UDP.
class UDPFrameSource final : public FrameSource {
 public:
  UDPFrameSource() = default;
  // For tests: a status frame on another group or port.
  explicit UDPFrameSource(ethpd::model::Frame frame) : frame_(std::move(frame)) {}
  ~UDPFrameSource() override;

  // Starts its listener and source once; later calls do nothing.
  errors::Error Start(const async::StopSignal& stop, MessageQueuePtr out) override;
  // Stops the listener, waits for it, then the source, waits for it, then
  // calls `cancel`; all in a task of its own.
  void Stop(std::function<void()> cancel) override;

 private:
  ethpd::model::Frame frame_ = StsFrame();
  std::mutex mu_;
  std::optional<async::StopSignal> source_stop_;
  std::optional<async::StopSignal> listener_stop_;
  // Shared with the stop task, which may outlive this object.
  std::shared_ptr<async::TaskCounter> source_tasks_ = std::make_shared<async::TaskCounter>();
  std::shared_ptr<async::TaskCounter> listener_tasks_ = std::make_shared<async::TaskCounter>();
};

// Starts a listener and a source for every frame of the table that the
// lists let through (a name is skipped when it starts with a blacklist
// prefix and with no whitelist prefix; "" matches every name). Sources run
// on the service stop signal and counter, listeners on the listener ones.
// Stops at the first listener that cannot be created and returns its error;
// those already started keep running.
errors::Error UdpMulticastSetup(
    const async::StopSignal& service_stop, async::TaskCounter& service_tasks,
    const async::StopSignal& listener_stop, async::TaskCounter& listener_tasks,
    const MessageQueuePtr& prefilter_queue, const ethpd::model::Frames& frames,
    const std::vector<std::string>& blacklist, const std::vector<std::string>& whitelist);

// True when the frame gets a listener under the two lists.
bool FrameIsReceived(const std::string& name, const std::vector<std::string>& blacklist,
                     const std::vector<std::string>& whitelist);

}  // namespace dpx::multicast
