/*
 * Runs a frame source until the baseline version is settled or a stop is signalled. Start
 * registers one closure for both the pipeline's end-of-detection notice and the stop signal. A
 * flag in the shared state lets the first call through to FrameSource::Stop, whose callback marks
 * the end.
 */
#include "internal/multicast/detector.h"

#include <fmt/format.h>

#include "pkg/logging/logger.h"

namespace dpx::multicast {

BaselineVersionDetector::BaselineVersionDetector(std::shared_ptr<Pipeline> pipeline,
                                                 std::shared_ptr<FrameSource> source)
    : pipeline_(std::move(pipeline)), source_(std::move(source)) {}

BaselineVersionDetector::~BaselineVersionDetector() { on_stop_.reset(); }

void BaselineVersionDetector::Start(const async::StopSignal& stop) {
  if (auto err = source_->Start(stop, pipeline_)) {
    logging::Error("Could not start baseline frame source", {{"error", err}});
    std::lock_guard lock(state_->mu);
    state_->stop_requested = state_->ended = true;
    return;
  }
  logging::Debug(
      fmt::format("Waiting for initial {} frame containing baseline version", kStatusFrame));
  // Both may fire; the source is stopped once.
  std::weak_ptr<State> state = state_;
  // Weak, so the closure given to the pipeline does not own a source that may itself hold the
  // pipeline.
  std::weak_ptr<FrameSource> source = source_;
  auto stop_source = [state, source] {
    auto st = state.lock();
    auto src = source.lock();
    if (!st || !src) return;
    {
      std::lock_guard lock(st->mu);
      if (st->stop_requested) return;
      st->stop_requested = true;
    }
    // Called with the mutex released: a source may run this callback before Stop returns, and it
    // locks the same mutex.
    src->Stop([st] {
      std::lock_guard lock(st->mu);
      st->ended = true;
    });
  };
  pipeline_->OnDetectionOver(stop_source);
  on_stop_.emplace(stop, [this, stop_source] {
    if (!pipeline_->DetectionOver()) logging::Debug("frame getter routine closing");
    stop_source();
  });
}

bool BaselineVersionDetector::Ended() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

}  // namespace dpx::multicast
