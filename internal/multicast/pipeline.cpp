/*
 * Carries each received payload, on the thread that calls Deliver, through counting, the size
 * check and then one of two ways: Detect for a detection inlet, or the filters and File for the
 * rest. Two pieces of state are shared between threads. The atomic periods_ pointer is null until
 * StartStoring publishes the period table, and until then ordinary payloads are counted but
 * neither filtered nor stored. The mutex detect_mu_ guards the one-time detection state and makes
 * StartStoring take effect once; callbacks run after it is released.
 */
#include "internal/multicast/pipeline.h"

#include <fmt/format.h>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/kdudp/receiver.h"
#include "pkg/logging/logger.h"
#include "pkg/metrics/prometheus.h"

namespace dpx::multicast {
namespace {

namespace prom = metrics::prometheus;

// Source system HMI_PIPE_T gives the title FromRS_HMI_PIPE_T. Received and lost datagrams are both
// rated under this title, told apart by the metric name.
std::string SourceTitle(const std::string& source_system) {
  return chainmonitoring::tsb::GetName(chainmonitoring::tsb::Prefix::kFromRS, source_system);
}

// The counters of datagrams a frame lost before the filters, registered once
// per process.
struct LossCounters {
  std::shared_ptr<prom::CounterVec> rejected = prom::NewCounterVec(
      "ethpd_frame_size_mismatch_total",
      "Datagrams of a process-data frame dropped because their length was not the frame's size "
      "(empty ones included).",
      {"frame"});
  std::shared_ptr<prom::CounterVec> dropped = prom::NewCounterVec(
      "ethpd_frame_kernel_dropped_total",
      "Datagrams of a process-data frame that the kernel dropped because the socket's receive "
      "buffer was full.",
      {"frame"});
  // A failed registration is only logged: the counter objects exist either way, so CountLoss can
  // use them without a check.
  LossCounters() {
    for (const auto& c : {rejected, dropped}) {
      if (auto err = prom::DefaultRegistry().Register(c)) {
        logging::Error("Cannot register metric", {{"error", err}});
      }
    }
  }
};

const LossCounters& Losses() {
  // Allocated once and never deleted, so the reference stays valid even for a thread still
  // delivering while the process's static objects are destroyed.
  static const LossCounters* counters = new LossCounters();
  return *counters;
}

// Counted where chain monitoring and Prometheus look, per frame; the chain
// monitoring rate per source system like the frame's own rate.
void CountLoss(const FrameInlet& frame, const std::string& source_system, bool kernel,
               std::uint64_t n) {
  const LossCounters& c = Losses();
  (kernel ? c.dropped : c.rejected)->With({frame.Frame()}).Add(static_cast<double>(n));
  // The Prometheus counter is already raised here; a frame without a source system only lacks the
  // chain monitoring rate.
  if (source_system.empty()) return;
  if (auto rate = chainmonitoring::Rate(SourceTitle(source_system),
                                        kernel ? "ethpd_kernel_dropped" : "ethpd_size_mismatch")) {
    // The rate is raised one datagram at a time: 12 dropped datagrams are a single Add of 12
    // above, but 12 increments here.
    for (std::uint64_t i = 0; i < n; ++i) rate->Increment();
  }
}

}  // namespace

// Touching the loss counters here registers them when the first pipeline is built, not at the
// first lost datagram.
Pipeline::Pipeline(EthpdFilters filters, std::shared_ptr<store::Store> store,
                   std::shared_ptr<baseline::VersionQueue> versions,
                   std::function<void()> on_version)
    : filters_(std::move(filters)),
      store_(std::move(store)),
      versions_(std::move(versions)),
      on_version_(std::move(on_version)) {
  (void)Losses();
}

// Returns the inlet still mutable so that NewDetectionInlet can set its flag; callers of the
// public methods get it as const.
std::shared_ptr<FrameInlet> Pipeline::MakeInlet(const ethpd::model::Frame& definition,
                                                Origin origin) {
  // The constructor is private and open to Pipeline as a friend, which std::make_shared could not
  // use, hence the plain new.
  auto in = std::shared_ptr<FrameInlet>(new FrameInlet());
  in->frame_ = definition.name;
  in->source_ = origin == Origin::kUdp ? definition.address : definition.source;
  in->source_system_ = definition.source;
  // The definition gives the size in bits: 1024 becomes 128 bytes. For the bridge the optional
  // stays empty, which is what switches off the check in Deliver.
  if (origin == Origin::kUdp) in->size_ = definition.size / 8;
  if (!definition.source.empty()) {
    in->rate_ = chainmonitoring::Rate(SourceTitle(definition.source), "ethpd");
  }
  // Null when there is no filter set or it has nothing for this name; Deliver then stores the
  // payload unfiltered.
  in->processor_ = filters_.filter ? filters_.filter->Find(definition.name) : nullptr;
  return in;
}

std::shared_ptr<const FrameInlet> Pipeline::NewInlet(const ethpd::model::Frame& definition,
                                                     Origin origin) {
  return MakeInlet(definition, origin);
}

std::shared_ptr<const FrameInlet> Pipeline::NewDetectionInlet(const ethpd::model::Frame& definition,
                                                              Origin origin) {
  auto in = MakeInlet(definition, origin);
  in->detection_only_ = true;
  return in;
}

void Pipeline::Deliver(const FrameInlet& frame, std::span<const std::uint8_t> payload,
                       std::chrono::system_clock::time_point received, const sockaddr_in* sender) {
  // Raised before the size check, so a wrong-size datagram counts in this rate as well as in the
  // mismatch one.
  if (frame.rate_) frame.rate_->Increment();
  if (frame.size_ && payload.size() != *frame.size_) {
    Reject(frame, payload.size());
    return;
  }
  flowboard::Default().Item(flowboard::Source::kFrames, received);
  if (frame.detection_only_) {
    Detect(payload, sender);
    return;
  }
  // Stopping here also keeps the filters from seeing frames that arrive before storing starts. The
  // acquire pairs with the release in StartStoring, so a non-null pointer means a completely
  // filled table.
  if (periods_.load(std::memory_order_acquire) == nullptr) return;  // not storing yet
  Payload bytes(payload.begin(), payload.end());
  if (frame.processor_ != nullptr) {
    auto filtered = filters_.filter->Apply(frame.frame_, frame.source_, std::move(bytes));
    // A frame the filters turn down ends here and leaves the store untouched.
    if (!filtered) return;
    bytes = std::move(*filtered);
  }
  File(frame, received, store::Payload(std::make_shared<const Payload>(std::move(bytes))));
}

void Pipeline::File(const FrameInlet& frame, std::chrono::system_clock::time_point received,
                    store::Payload payload) {
  // Not null: Deliver has already seen the pointer set, and it is never reset.
  const Periods* periods = periods_.load(std::memory_order_acquire);
  auto it = periods->find(frame.frame_);
  if (it == periods->end()) {
    logging::Error(
        "error occurred creating new storage measurement",
        {{"frame", frame.frame_},
         {"address", frame.source_},
         {"error", errors::Errorf("frame definition for frame {} not found", frame.frame_)}});
    return;
  }
  // Expiry runs from the time of filing, not of receipt. With a period of 256 ms, a frame filed 10
  // ms after it was received expires 266 ms after receipt.
  const auto now = std::chrono::system_clock::now();
  store_->Put(it->first, frame.source_, received, std::move(payload),
              now + std::chrono::duration_cast<std::chrono::system_clock::duration>(it->second));
  if (logging::Enabled(logging::Level::kDebug)) {
    logging::Debug("added frame to storage", {{"frame", frame.frame_}, {"address", frame.source_}});
  }
}

void Pipeline::Reject(const FrameInlet& frame, std::size_t got) {
  // Counted before the throttle is asked, so datagrams whose warning is held back still count.
  CountLoss(frame, frame.source_system_, false, 1);
  if (auto held_back = frame.warnings_.Allow()) {
    logging::Warning(
        fmt::format("Frame size mismatch, got {} and expected {}", got, *frame.size_),
        {{"frame", frame.frame_}, {"address", frame.source_}, {"suppressed", *held_back}});
  }
}

void Pipeline::DeliverEmpty(const FrameInlet& frame) {
  CountLoss(frame, frame.source_system_, false, 1);
  if (auto held_back = frame.warnings_.Allow()) {
    logging::Warning(
        "no data received from UDP connection",
        {{"frame", frame.frame_}, {"address", frame.source_}, {"suppressed", *held_back}});
  }
}

void Pipeline::CountDropped(const FrameInlet& frame, std::uint64_t dropped) {
  CountLoss(frame, frame.source_system_, true, dropped);
}

void Pipeline::Detect(std::span<const std::uint8_t> payload, const sockaddr_in* sender) {
  std::function<void()> over;
  bool published = false;
  {
    // Held through the whole evaluation: a second status frame arriving on another thread waits,
    // then finds detection over and leaves.
    std::lock_guard lock(detect_mu_);
    if (detection_over_) return;
    // Set before the payload is looked at, so a first frame without a readable version ends
    // detection too; there is no second try.
    detection_over_ = true;
    over = std::move(on_detection_over_);
    const std::string from = sender != nullptr ? kdudp::FormatAddress(*sender) : "";
    auto processed = filters_.version_filter->Process(Payload(payload.begin(), payload.end()));
    // The version is asked for only after Process succeeded. Otherwise its error takes the
    // version's place, and the one check below covers both failures.
    auto version = processed.ok() ? filters_.version_filter->GetBaselineVersion()
                                  : errors::Result<baseline::Version>(processed.error());
    if (!version.ok()) {
      logging::Error("Could not process baseline version",
                     {{"error", version.error()}, {"sender", from}});
      logging::Error("Cannot get version from frame, exiting baseline version detector",
                     {{"error", version.error()}, {"sender", from}});
    } else {
      version_sender_ = from;
      flowboard::Default().BaselineDetected(version->String(), from);
      logging::Info(fmt::format("Received initial {} frame containing baseline version {}",
                                kStatusFrame, version->String()),
                    {{"sender", from}});
      // The queue is new and holds one: it has room for the only version
      // ever published.
      published = versions_->TrySend(*version) == async::QueueStatus::kOk;
    }
  }
  // Both callbacks run after the lock is gone, because one that called DetectionOver or
  // VersionSender would otherwise deadlock on the mutex. The version callback comes first and
  // needs a published version; the other runs after a failure as well.
  if (published && on_version_) on_version_();
  if (over) over();
}

void Pipeline::OnDetectionOver(std::function<void()> fn) {
  // A callback registered too late is not lost: it runs at once on the caller's thread. The lock
  // is released first for the same reason as in Detect.
  std::unique_lock lock(detect_mu_);
  if (!detection_over_) {
    on_detection_over_ = std::move(fn);
    return;
  }
  lock.unlock();
  if (fn) fn();
}

bool Pipeline::DetectionOver() const {
  std::lock_guard lock(detect_mu_);
  return detection_over_;
}

std::string Pipeline::VersionSender() const {
  std::lock_guard lock(detect_mu_);
  return version_sender_;
}

void Pipeline::StartStoring(const ethpd::model::Frames& definitions) {
  std::lock_guard lock(detect_mu_);
  if (periods_owner_) return;
  // The table is filled completely before its address is stored. Delivering threads read it
  // without a lock, so it must not change after that.
  periods_owner_ = std::make_unique<Periods>();
  for (const auto& [name, frame] : definitions) periods_owner_->emplace(name, frame.period);
  periods_.store(periods_owner_.get(), std::memory_order_release);
}

}  // namespace dpx::multicast
