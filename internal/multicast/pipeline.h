// The frame pipeline: everything a received process-data frame goes through
// on its way to the store, done on the thread that delivers it (the UDP
// receive loop, or later the multicast bridge's AMQP thread):
//
//   rate count → size check (throttled warning) → baseline detection or
//   filters (driver blanking, version, train mode) → store
//
// A frame never waits for another task, so no receiving path can block
// behind a part of the service that has not started or has already stopped.
//
// Receiving paths make one FrameInlet per frame once and then call Deliver
// for every payload:
//
//   auto inlet = pipeline->NewInlet(definition, multicast::Origin::kBridge);
//   pipeline->Deliver(*inlet, payload_bytes, received_at);
//
// Deliver is safe from any thread and never blocks for long (the store's
// write lock, held for one table update).
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "internal/baseline/version.h"
#include "internal/multicast/filter.h"
#include "internal/store/store.h"
#include "pkg/ethpd/model/model.h"
#include "pkg/logging/throttle.h"

namespace dpx::chainmonitoring {
class RateMetric;
}  // namespace dpx::chainmonitoring

namespace dpx::multicast {

// The frame the baseline version is read from: ETH_A2_PLC_OBITP_STS_M.
inline constexpr const char* kStatusFrame = "ETH_A2_PLC_OBITP_STS_M";

// How a frame arrives, which decides the message's Source text and whether
// the payload length is checked against the definition.
enum class Origin {
  kUdp,     // Source = the definition's "group:port"; length checked
  kBridge,  // Source = the definition's source system; length not checked
};

// One frame on one receiving path, resolved once: its name and source text,
// the size it must have, its rate metric, its processor and the throttling
// of its warnings.
class FrameInlet {
 public:
  const std::string& Frame() const { return frame_; }
  const std::string& Source() const { return source_; }

 private:
  friend class Pipeline;
  FrameInlet() = default;

  std::string frame_;
  std::string source_;
  std::string source_system_;
  std::optional<std::size_t> size_;
  bool detection_only_ = false;
  std::shared_ptr<chainmonitoring::RateMetric> rate_;
  MessageProcessor* processor_ = nullptr;
  // Wrong-size and empty datagrams share one throttle per frame.
  mutable logging::LogThrottle warnings_;
};

class Pipeline {
 public:
  // `versions` is the baseline-version queue (capacity 1): the first status
  // frame of a detection inlet puts the version there, once, then calls
  // `on_version` (when given) on the delivering thread.
  Pipeline(EthpdFilters filters, std::shared_ptr<store::Store> store,
           std::shared_ptr<baseline::VersionQueue> versions,
           std::function<void()> on_version = nullptr);

  // An inlet whose frames go through the filters into the store (once
  // storing has started).
  std::shared_ptr<const FrameInlet> NewInlet(const ethpd::model::Frame& definition, Origin origin);
  // The status frame's inlet while the baseline is unknown: its first frame
  // gives the version; nothing of it is stored.
  std::shared_ptr<const FrameInlet> NewDetectionInlet(const ethpd::model::Frame& definition,
                                                      Origin origin);

  // The entry point of every receiving path. `received` is the time of
  // receipt; `sender` (when known) is logged with the baseline version it
  // brought. The payload is copied; the caller keeps its buffer.
  void Deliver(const FrameInlet& frame, std::span<const std::uint8_t> payload,
               std::chrono::system_clock::time_point received, const sockaddr_in* sender = nullptr);
  // An empty datagram: not passed on, warned about (throttled) and counted
  // with the wrong-size ones.
  void DeliverEmpty(const FrameInlet& frame);
  // Datagrams of the frame that the kernel dropped (receive buffer full).
  void CountDropped(const FrameInlet& frame, std::uint64_t dropped);

  // From now on frames are filed in the store, with the periods of the
  // baseline's definitions (only the names and periods are kept). Once;
  // later calls change nothing.
  void StartStoring(const ethpd::model::Frames& definitions);

  // Called once, on the delivering thread, when detection is over: the
  // version was published, or the first status frame held none.
  void OnDetectionOver(std::function<void()> fn);
  bool DetectionOver() const;
  // Who sent the status frame that gave the version ("" when not known).
  std::string VersionSender() const;

  const std::shared_ptr<BaselineVersionFilter>& VersionFilter() const {
    return filters_.version_filter;
  }
  const std::shared_ptr<store::Store>& Store() const { return store_; }

 private:
  std::shared_ptr<FrameInlet> MakeInlet(const ethpd::model::Frame& definition, Origin origin);
  void Reject(const FrameInlet& frame, std::size_t got);
  void Detect(std::span<const std::uint8_t> payload, const sockaddr_in* sender);
  void File(const FrameInlet& frame, std::chrono::system_clock::time_point received,
            store::Payload payload);

  const EthpdFilters filters_;
  const std::shared_ptr<store::Store> store_;
  const std::shared_ptr<baseline::VersionQueue> versions_;
  const std::function<void()> on_version_;

  // Frame name → period; set once by StartStoring, never changed after.
  using Periods = ethpd::model::NameTable<std::chrono::nanoseconds>;
  std::unique_ptr<Periods> periods_owner_;
  std::atomic<const Periods*> periods_{nullptr};

  mutable std::mutex detect_mu_;
  bool detection_over_ = false;
  std::function<void()> on_detection_over_;
  std::string version_sender_;
};

}  // namespace dpx::multicast
