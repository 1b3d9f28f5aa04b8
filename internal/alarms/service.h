// The alarm service: checks, decompresses and decodes an uploaded
// priority-alarm file and hands the document to the alarm queue.
//
// Uploads come from other computers and are decompressed here, so what one
// upload may cost is bounded: the decompressed document is read as a stream
// and refused beyond UploadLimits, and the XML reader has its own limits on
// depth, element and event count. A refused upload is a "bad file"; the
// service is unharmed.
//
// What all uploads together may cost is bounded too: the decoded documents
// being decoded, waiting for room in the alarm queue and in the queue share
// one DocumentBudget. An upload that finds no room in the budget or the
// queue within UploadLimits::max_wait is refused with ErrBusy.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/alarms/uic50405/uic50405.h"
#include "pkg/async/queue.h"
#include "pkg/async/serial_queue.h"
#include "pkg/async/stop_signal.h"
#include "pkg/errors/error.h"
#include "pkg/logging/throttle.h"

namespace dpx::alarms {

// Wrapped by every rejection of an upload's content.
extern const errors::Error ErrBadFileContent;  // "bad file"
// The upload was abandoned because the service is stopping.
extern const errors::Error ErrServiceStopping;  // "service is shutting down"
// No room for the upload came in time (memory budget or alarm queue); the
// uploader may try again later.
extern const errors::Error ErrBusy;  // "no room for the upload, try again later"

// Filled by the uploads, handled one document at a time by the alarm
// handler's jobs.
using AlarmQueue = async::SerialQueue<PriorityAlarmMessage>;

// Events one uploaded document may hold. An HMI's file holds a few dozen;
// a train that was out of touch for a while sends its backlog: a few
// hundred. An event costs 370 to 850 bytes decoded (measured, see
// Footprint).
inline constexpr std::size_t kMaxEventsPerDocument = 1000;

// The memory all decoded upload documents share (being decoded, waiting for
// the queue, queued).
inline constexpr std::size_t kDocumentBudgetBytes = 32u << 20;

struct UploadLimits {
  // A priority-alarm file holds a few dozen events: some KiB of XML.
  std::size_t max_decompressed_bytes = 1u << 20;
  // Past max_ratio_after bytes, the decompressed size may be at most this
  // many times the compressed size (XML seldom compresses beyond 1:30).
  std::size_t max_ratio = 200;
  std::size_t max_ratio_after = 1u << 20;
  // Element count: events with their position and environment data.
  DecodeLimits xml{.max_elements = 10 * kMaxEventsPerDocument, .max_events = kMaxEventsPerDocument};
  // Taken from the budget while a document is decoded: above the most that
  // decoding one within the limits above was measured to take at its peak
  // (7.1 MB: 9,990 status entries, whose list doubles while it grows;
  // 1,000 full events 2.2 MB, a 1 MB attribute 3.2 MB). Once decoded, the
  // document keeps only its Footprint.
  std::size_t decode_reserve_bytes = 8u << 20;
  // How long an upload waits for room in the budget and in the queue.
  std::chrono::milliseconds max_wait{std::chrono::seconds(5)};
};

// The bytes of heap and of its own record a decoded document takes: every
// list's and every long text's allocation, rounded as the allocator rounds.
std::size_t Footprint(const DiagnosticDataTransmission& ddt);

// A budget of bytes that waiting takers share.
class DocumentBudget {
 public:
  explicit DocumentBudget(std::size_t bytes);

  // Bytes taken from the budget, given back when dropped.
  class Reservation {
   public:
    Reservation(Reservation&& other) noexcept;
    Reservation& operator=(Reservation&& other) noexcept;
    ~Reservation();
    std::size_t Bytes() const { return bytes_; }
    // Changes the reservation to `bytes`; growing waits like Reserve and
    // returns false (keeping the old size) when no room came.
    bool Resize(std::size_t bytes, std::chrono::steady_clock::time_point deadline,
                const async::StopSignal& stop = async::Never());

   private:
    friend class DocumentBudget;
    struct State;
    Reservation(std::shared_ptr<State> state, std::size_t bytes);
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
  };

  // `bytes` of the budget, waiting until `deadline` or the stop signal for
  // room; nothing when none came (at once for more than the whole budget).
  std::optional<Reservation> Reserve(std::size_t bytes,
                                     std::chrono::steady_clock::time_point deadline,
                                     const async::StopSignal& stop = async::Never());
  std::size_t InUse() const;
  std::size_t Capacity() const;

 private:
  std::shared_ptr<Reservation::State> state_;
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
  // `stop`: an upload waiting for room gives up when it fires.
  AlarmService(std::shared_ptr<AlarmQueue> queue, async::StopSignal stop, UploadLimits limits,
               std::shared_ptr<DocumentBudget> budget);

  errors::Error SendAlarmMessage(std::string_view file, const FileHeader& header) override;

  const std::shared_ptr<DocumentBudget>& Budget() const { return budget_; }

 private:
  std::shared_ptr<AlarmQueue> event_channel_;
  async::StopSignal stop_;
  UploadLimits limits_;
  std::shared_ptr<DocumentBudget> budget_;
  // Warnings that a client can repeat at will.
  logging::LogThrottle not_gzip_warnings_;
  logging::LogThrottle xml_warnings_;
  logging::LogThrottle schema_warnings_;
  logging::LogThrottle busy_warnings_;
};

// `budget`: absent, one of kDocumentBudgetBytes of the service's own.
std::shared_ptr<AlarmService> NewAlarmService(std::shared_ptr<AlarmQueue> queue,
                                              async::StopSignal stop = async::Never(),
                                              UploadLimits limits = {},
                                              std::shared_ptr<DocumentBudget> budget = nullptr);

// The gzip-compressed document `file`, decompressed and decoded within
// `limits`. Errors: "gzip header" failures wrap ErrNotGzip, everything later
// ErrBadDocument.
extern const errors::Error ErrNotGzip;      // "not a gzip stream"
extern const errors::Error ErrBadDocument;  // "compressed document unreadable"
errors::Result<DiagnosticDataTransmission> DecodeCompressed(std::string_view file,
                                                            const UploadLimits& limits);

}  // namespace dpx::alarms
