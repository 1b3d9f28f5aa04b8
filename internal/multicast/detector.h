// Detection of the train's software baseline version from the first status
// frame of a frame source of its own.
#pragma once

#include <memory>

#include "internal/baseline/version.h"
#include "internal/multicast/filter.h"
#include "internal/multicast/source.h"

namespace dpx::multicast {

class BaselineVersionDetector {
 public:
  BaselineVersionDetector(std::shared_ptr<BaselineVersionFilter> filter,
                          std::shared_ptr<baseline::VersionQueue> versions,
                          std::shared_ptr<FrameSource> source);

  // Runs until the first version has been published and the source has
  // stopped, or until the stop signal (then also once the source has
  // stopped). Publishes at most one version.
  void Detect(const async::StopSignal& stop);

 private:
  std::shared_ptr<BaselineVersionFilter> filter_;
  std::shared_ptr<baseline::VersionQueue> versions_;
  std::shared_ptr<FrameSource> source_;
};

}  // namespace dpx::multicast
