/*
 * Turns the UDP datagrams of process-data frames into messages on the pre-filter queue. A datagram
 * reaches Handle either from the source's own task, which drains a datagram queue, or from the
 * listener's task through Consume. In the second mode mu_ guards started_, closed_ and in_flight_,
 * and cv_ ties Start, RunDirect and Consume together. The setup code builds a listener and a
 * source per frame and starts the source first. UDPFrameSource shuts down in the reverse order, so
 * the listener has ended before its source does.
 */
#include "internal/multicast/source.h"

#include <fmt/format.h>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/logging/logger.h"

namespace dpx::multicast {
namespace {

using namespace std::chrono_literals;

constexpr auto kFrameReceiveTimeout = 10ms;

// Gives null for an empty source system, so callers test the pointer before they increment.
std::shared_ptr<chainmonitoring::RateMetric> SourceRate(const std::string& source_system) {
  if (source_system.empty()) return nullptr;
  return chainmonitoring::Rate(
      chainmonitoring::tsb::GetName(chainmonitoring::tsb::Prefix::kFromRS, source_system), "ethpd");
}

bool HasPrefix(const std::string& name, const std::vector<std::string>& prefixes) {
  for (const auto& p : prefixes) {
    // The compared range is cut to the length of the name, so a name shorter than the prefix
    // simply does not match and nothing is read past its end.
    if (name.compare(0, p.size(), p) == 0) return true;
  }
  return false;
}

}  // namespace

Source::Source(std::string frame, std::string address, std::size_t size,
               std::shared_ptr<kdudp::DatagramQueue> udp_queue, MessageQueuePtr aggregate_queue,
               std::shared_ptr<chainmonitoring::RateMetric> cm_rate)
    : frame_(std::move(frame)),
      address_(std::move(address)),
      size_(size),
      udp_queue_(std::move(udp_queue)),
      aggregate_queue_(std::move(aggregate_queue)),
      cm_rate_(std::move(cm_rate)) {}

std::shared_ptr<Source> NewSource(std::string frame, std::string address, std::size_t size,
                                  std::shared_ptr<kdudp::DatagramQueue> udp_queue,
                                  MessageQueuePtr aggregate_queue,
                                  std::shared_ptr<chainmonitoring::RateMetric> cm_rate) {
  return std::make_shared<Source>(std::move(frame), std::move(address), size, std::move(udp_queue),
                                  std::move(aggregate_queue), std::move(cm_rate));
}

void Source::Start(const async::StopSignal& stop, async::TaskCounter& counter) {
  if (!udp_queue_) {
    std::lock_guard lock(mu_);
    // A signal of its own: every hand-over registers with it, and the
    // sources of all frames would otherwise contend for the service's.
    if (!started_) stop_ = stop.Derive();  // read without the lock from here on
    started_ = true;
    cv_.notify_all();
  }
  // The task holds a shared pointer to the source, which keeps it alive until Run returns. Start
  // therefore needs a source already owned by a shared_ptr, as NewSource makes it; otherwise
  // shared_from_this throws.
  auto self = shared_from_this();
  async::Go(
      [self, stop] {
        async::SetThreadName("frame-source");
        self->Run(stop);
      },
      &counter);
}

bool Source::Handle(kdudp::Datagram&& datagram, const async::StopSignal& stop) {
  // Counted before the length check, so the rate includes datagrams that are then dropped for
  // their size.
  if (cm_rate_) cm_rate_->Increment();
  if (datagram.size() != size_) {
    logging::Warning(
        fmt::format("Frame size mismatch, got {} and expected {}", datagram.size(), size_),
        {{"frame", frame_}, {"address", address_}});
    // True means "carry on": a datagram of the wrong length is dropped but does not end the
    // source.
    return true;
  }
  // The time is taken before the hand-over, which may block, so a slow filter stage does not shift
  // it.
  Message msg{frame_, address_, std::chrono::system_clock::now(), std::move(datagram)};
  // Abandoned only at shutdown, when nothing downstream may be left to
  // take it; waiting on would keep shutdown from ever completing.
  return aggregate_queue_->Send(std::move(msg), stop) == async::QueueStatus::kOk;
}

void Source::Run(const async::StopSignal& stop) {
  if (!udp_queue_) {
    RunDirect(stop);
  } else {
    for (;;) {
      auto [datagram, status] = udp_queue_->Receive(stop);
      // Ends when the queue yields no datagram or when Handle reports that the hand-over failed; a
      // size mismatch keeps the loop going.
      if (!datagram || !Handle(std::move(*datagram), stop)) break;
    }
    udp_queue_->Close();
  }
  logging::Debug(fmt::format("Closing source {}", address_),
                 {{"frame", frame_}, {"address", address_}});
}

void Source::RunDirect(const async::StopSignal& stop) {
  std::unique_lock lock(mu_);
  // Ends on the stop signal, or earlier when a hand-over found the
  // pre-filter queue closed.
  cv_.wait(lock, stop.Token(), [&] { return closed_; });
  // After a stop signal closed_ may still be false. Setting it under the lock makes waiting and
  // later Consume calls return false, so in_flight_ can only fall from here on and the last wait
  // below can finish.
  closed_ = true;
  cv_.notify_all();
  // A datagram still being handled finishes first (its hand-over is
  // abandoned on the same stop signal), so the task counter reaching zero
  // means no frame message is on its way any more.
  cv_.wait(lock, [&] { return in_flight_ == 0; });
}

// Registers in in_flight_ under the lock, handles the datagram without it, then signs off under
// the lock again. Holding mu_ during Handle would block RunDirect, which needs it to mark the
// source closed, for as long as the hand-over waits.
bool Source::Consume(kdudp::Datagram&& datagram) {
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_ || closed_; });
    if (closed_) return false;
    ++in_flight_;
  }
  // stop_ is no longer written once started_ is set.
  bool more = Handle(std::move(datagram), *stop_);
  std::lock_guard lock(mu_);
  --in_flight_;
  if (!more) closed_ = true;
  // Waking is needed only once the source is closed: RunDirect looks at in_flight_ only after
  // that, and until then its first wait is for closed_ itself.
  if (closed_) cv_.notify_all();
  return more;
}

// Frame sizes are in bits while the source compares bytes, so 1024 becomes 128. An empty source
// system gives a null rate, and the source then counts nothing.
errors::Result<FrameReceiver> CreateUDPListenerForFrame(const MessageQueuePtr& aggregate_queue,
                                                        const ethpd::model::Frame& frame) {
  auto rate = SourceRate(frame.source);
  // No datagram queue: the listener's task hands each datagram straight to
  // the source.
  auto source = NewSource(frame.name, frame.address, frame.size / 8, nullptr, aggregate_queue,
                          std::move(rate));
  // The source is passed as the listener's consumer. If creation fails, nothing has been started,
  // so there is nothing to stop.
  auto listener = kdudp::NewUDPListener(frame.address, source, kFrameReceiveTimeout);
  if (!listener.ok()) return listener.error();
  return FrameReceiver{*listener, std::move(source)};
}

void RecordRate(const std::string& source_system) {
  if (auto rate = SourceRate(source_system)) rate->Increment();
}

const ethpd::model::Frame& StsFrame() {
  static const ethpd::model::Frame frame = [] {
    ethpd::model::Frame f;
    f.name = "ETH_A2_PLC_OBITP_STS_M";
    f.address = "239.34.0.70:12070";
    f.source = "HMI_CAB2";
    f.period = std::chrono::nanoseconds(0);
    f.size = 1024;
    return f;
  }();
  return frame;
}

UDPFrameSource::~UDPFrameSource() {
  // Its tasks count in counters owned here: they must have ended first.
  std::lock_guard lock(mu_);
  if (listener_stop_) listener_stop_->Cancel();
  listener_tasks_->Wait();
  if (source_stop_) source_stop_->Cancel();
  source_tasks_->Wait();
}

errors::Error UDPFrameSource::Start(const async::StopSignal& stop, MessageQueuePtr out) {
  std::lock_guard lock(mu_);
  // Stop copies these signals and leaves them set, so a source that has been stopped is not
  // started again either.
  if (source_stop_ || listener_stop_) return {};
  auto receiver = CreateUDPListenerForFrame(out, frame_);
  // Returns before a signal is stored, so Start can be tried again after a failure.
  if (!receiver.ok()) return receiver.error();
  source_stop_ = stop.Derive();
  listener_stop_ = stop.Derive();
  // Started ahead of the listener, whose first Consume would otherwise have to wait for it.
  receiver->source->Start(*source_stop_, *source_tasks_);
  receiver->listener->Start(*listener_stop_, *listener_tasks_);
  return {};
}

// The signals are copied under the lock and the counters are shared, so the task uses nothing of
// this object. If Start never succeeded, there is no signal to cancel and `cancel` is still
// called.
void UDPFrameSource::Stop(std::function<void()> cancel) {
  std::optional<async::StopSignal> source_stop, listener_stop;
  {
    std::lock_guard lock(mu_);
    source_stop = source_stop_;
    listener_stop = listener_stop_;
  }
  async::Go([source_stop, listener_stop, source_tasks = source_tasks_,
             listener_tasks = listener_tasks_, cancel = std::move(cancel)] {
    // The source's signal stays uncancelled until the listener has ended, so a datagram already
    // being handled can still be delivered. The output queue has to be read until then, because
    // that hand-over waits for room and is abandoned only on the source's signal.
    if (listener_stop) listener_stop->Cancel();
    listener_tasks->Wait();
    if (source_stop) source_stop->Cancel();
    source_tasks->Wait();
    if (cancel) cancel();
  });
}

bool FrameIsReceived(const std::string& name, const std::vector<std::string>& blacklist,
                     const std::vector<std::string>& whitelist) {
  return !HasPrefix(name, blacklist) || HasPrefix(name, whitelist);
}

errors::Error UdpMulticastSetup(
    const async::StopSignal& service_stop, async::TaskCounter& service_tasks,
    const async::StopSignal& listener_stop, async::TaskCounter& listener_tasks,
    const MessageQueuePtr& prefilter_queue, const ethpd::model::Frames& frames,
    const std::vector<std::string>& blacklist, const std::vector<std::string>& whitelist) {
  for (const auto& [name, frame] : frames) {
    if (!FrameIsReceived(name, blacklist, whitelist)) continue;
    auto receiver = CreateUDPListenerForFrame(prefilter_queue, frame);
    if (!receiver.ok()) {
      logging::Error(fmt::format("Could not start UDP listener for frame {}", name),
                     {{"error", receiver.error()}});
      return receiver.error();
    }
    // The source follows the service signal, so it outlasts a stop of the listeners alone.
    receiver->source->Start(service_stop, service_tasks);
    receiver->listener->Start(listener_stop, listener_tasks);
  }
  return {};
}

}  // namespace dpx::multicast
