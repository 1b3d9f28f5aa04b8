// The alarm service: checks, decompresses and decodes an uploaded
// priority-alarm file and hands the document to the alarm queue.
//
// Uploads come from other computers and are decompressed here, so what one
// upload may cost is bounded: the decompressed document is read as a stream
// and refused beyond UploadLimits, and the XML reader has its own limits on
// depth and element count. A refused upload is a "bad file"; the service is
// unharmed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/alarms/uic50405/uic50405.h"
#include "pkg/async/queue.h"
#include "pkg/async/stop_signal.h"
#include "pkg/errors/error.h"

namespace dpx::alarms {

// Wrapped by every rejection of an upload's content.
extern const errors::Error ErrBadFileContent;  // "bad file"
// The upload was abandoned because the service is stopping.
extern const errors::Error ErrServiceStopping;  // "service is shutting down"

using AlarmQueue = async::Queue<PriorityAlarmMessage>;

struct UploadLimits {
  // A priority-alarm file holds a few dozen events: some KiB of XML.
  std::size_t max_decompressed_bytes = 4u << 20;
  // Past max_ratio_after bytes, the decompressed size may be at most this
  // many times the compressed size (XML seldom compresses beyond 1:30).
  std::size_t max_ratio = 200;
  std::size_t max_ratio_after = 1u << 20;
  DecodeLimits xml;
};

// What the upload says about its file.
struct FileHeader {
  std::string Filename;
};

class AlarmSender {
 public:
  virtual ~AlarmSender() = default;
  virtual errors::Error SendAlarmMessage(std::string_view file, const FileHeader& header) = 0;
};

class AlarmService final : public AlarmSender {
 public:
  // `stop`: an upload waiting for room in the queue gives up when it fires.
  AlarmService(std::shared_ptr<AlarmQueue> queue, async::StopSignal stop, UploadLimits limits);

  errors::Error SendAlarmMessage(std::string_view file, const FileHeader& header) override;

 private:
  std::shared_ptr<AlarmQueue> eventChannel_;
  async::StopSignal stop_;
  UploadLimits limits_;
};

std::shared_ptr<AlarmService> NewAlarmService(std::shared_ptr<AlarmQueue> queue,
                                              async::StopSignal stop = async::Never(),
                                              UploadLimits limits = {});

// The gzip-compressed document `file`, decompressed and decoded within
// `limits`. Errors: "gzip header" failures wrap ErrNotGzip, everything later
// ErrBadDocument.
extern const errors::Error ErrNotGzip;      // "not a gzip stream"
extern const errors::Error ErrBadDocument;  // "compressed document unreadable"
errors::Result<DiagnosticDataTransmission> DecodeCompressed(std::string_view file,
                                                            const UploadLimits& limits);

}  // namespace dpx::alarms
