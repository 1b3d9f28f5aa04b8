#include "internal/multicast/detector.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "pkg/logging/logger.h"

namespace dpx::multicast {
namespace {

constexpr const char* kStatusFrame = "ETH_A2_PLC_OBITP_STS_M";

}  // namespace

BaselineVersionDetector::BaselineVersionDetector(std::shared_ptr<BaselineVersionFilter> filter,
                                                 std::shared_ptr<baseline::VersionQueue> versions,
                                                 std::shared_ptr<FrameSource> source)
    : filter_(std::move(filter)), versions_(std::move(versions)), source_(std::move(source)) {}

void BaselineVersionDetector::Detect(const async::StopSignal& stop) {
  auto messages = std::make_shared<MessageQueue>(0);
  if (auto err = source_->Start(stop, messages)) {
    logging::Error("Could not start baseline frame source", {{"error", err}});
    return;
  }
  logging::Debug(
      fmt::format("Waiting for initial {} frame containing baseline version", kStatusFrame));

  // The source's stop notice, also a stop signal, so that one receive waits
  // for a message, the caller's stop and the notice at once.
  async::StopSignal source_stopped;
  bool stop_requested = false;
  bool published = false;
  auto request_stop = [&] {
    if (stop_requested) return;
    stop_requested = true;
    source_->Stop([source_stopped] { source_stopped.Cancel(); });
  };

  async::StopSignal wake = source_stopped.Derive();
  async::OnStop forward(stop, [wake] { wake.Cancel(); });
  bool closing_logged = false;
  for (;;) {
    auto [msg, status] = messages->Receive(wake);
    if (msg) {
      if (published || stop_requested) continue;
      request_stop();
      auto processed = filter_->Process(std::move(msg->Message));
      auto version = processed.ok() ? filter_->GetBaselineVersion()
                                    : errors::Result<baseline::Version>(processed.error());
      if (!version.ok()) {
        logging::Error("Could not process baseline version", {{"error", version.error()}});
        logging::Error("Cannot get version from frame, exiting baseline version detector",
                       {{"error", version.error()}});
        continue;  // ends once the source has stopped
      }
      logging::Info(fmt::format("Received initial {} frame containing baseline version {}",
                                kStatusFrame, version->String()));
      versions_->Send(*version, stop);
      published = true;
      continue;
    }
    if (source_stopped.IsStopped()) break;
    if (stop.IsStopped() && !closing_logged) {
      closing_logged = true;
      logging::Debug("frame getter routine closing");
      request_stop();
      // From now on only the source's notice ends the wait.
      wake = source_stopped;
    }
  }
  messages->Close();
}

}  // namespace dpx::multicast
