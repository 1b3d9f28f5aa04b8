// The AMQP measurements retriever: at the frequency of one measurements
// enumeration file it takes the latest stored copies of the frames the file
// needs, decodes them, lays the values out as the file prescribes and sends
// one measurements message to the shore.
//
//   auto r = NewRetriever(interval, rsu, file, frames, decoder, store, connection);
//   r->Start(loop, service_stop, service_tasks);  // ticks on the loop, sends on its workers
//
// The store never drops a frame, so every tick after the first frame sends
// the latest values again, new or not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/store/store.h"
#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/async/time_source.h"
#include "pkg/dpx_amqp/enumeration_files/enumeration_files.h"
#include "pkg/errors/result.h"
#include "pkg/ethpd/decoder.h"
#include "pkg/kdamqp/interface.h"
#include "pkg/kdamqp/message_builder.h"
#include "pkg/logging/throttle.h"

namespace dpx::measurements {

// All retrievers share this sender link.
inline constexpr char kMeasurementsLinkName[] = "dpx-ztr-measurements";
// The time to live of a measurements message: 72 hours.
inline constexpr std::chrono::milliseconds kMeasurementsTTL{259'200'000};

// The sender options of the measurements link: durable source and target.
kdamqp::SenderOptions MeasurementsSenderOptions();

class Retriever : public std::enable_shared_from_this<Retriever> {
 public:
  // What one tick did.
  enum class Tick {
    kStoreEmpty,     // no frame stored yet
    kNoFrames,       // none of the retriever's frames stored
    kNoValues,       // the frames gave no value
    kPayloadFailed,  // no field could be filled and some failed
    kMessageFailed,  // the message could not be built
    kReady,          // a message was prepared (Prepare only)
    kSendFailed,     // counted as measurements_sent_nok; the number is reused
    kSent,           // counted as measurements_sent_ok; the number advanced
  };

  Retriever(std::chrono::nanoseconds interval, std::string rolling_stock_number,
            ethpd::Decoder decoder,
            std::shared_ptr<const dpx_amqp::enumeration_files::EnumerationV1> enumeration_file,
            std::vector<std::string> frames, std::shared_ptr<const store::Store> store,
            std::shared_ptr<kdamqp::Connection> amqp_conn, std::string amqp_address,
            const async::TimeSource& time = async::RealTimeSource());
  Retriever(const Retriever&) = delete;
  Retriever& operator=(const Retriever&) = delete;

  // Returns at once: the ticks become a timer on `dispatcher`, the first
  // one interval after the start, and each tick's work (which may wait for
  // the broker) goes to the dispatcher's workers. A tick that comes while
  // the previous send is still in progress is dropped, not made up later.
  // On the stop, a send in progress ends early and the retriever leaves
  // `counter` once it has; nothing runs after that. The retriever must be
  // owned by a shared_ptr (NewRetriever makes one); the caller need not
  // keep it. A retriever without a file or without an interval logs why
  // and does not start.
  void Start(async::Dispatcher& dispatcher, const async::StopSignal& stop,
             async::TaskCounter& counter);

  // One tick's work; the ticks call it, tests and benchmarks may too (one
  // call at a time).
  Tick RunOnce(const async::StopSignal& stop);
  // The tick's work before the send: kReady with the message in `out`, or
  // why there is nothing to send (logged as the tick would).
  Tick Prepare(kdamqp::Message& out);

  // The number the next message carries.
  std::int64_t SequenceNumber() const { return sequence_number_; }
  const std::string& Address() const { return amqp_address_; }
  std::chrono::nanoseconds Interval() const { return interval_; }
  const std::vector<std::string>& Frames() const { return frames_; }

  // The body of one message for the decoded values (value name → value,
  // later frames winning), or the error "failed to convert all measurements
  // to AMQP payload: …". Exposed for the benchmarks.
  errors::Result<kdamqp::List> BuildPayload(const std::vector<ethpd::Values>& decoded,
                                            std::chrono::system_clock::time_point prepared) const;

 private:
  const std::string& LogName() const { return log_name_; }

  std::chrono::nanoseconds interval_;
  std::string rolling_stock_number_;
  ethpd::Decoder decoder_;
  std::shared_ptr<const dpx_amqp::enumeration_files::EnumerationV1> enumeration_file_;
  std::vector<std::string> frames_;
  std::shared_ptr<const store::Store> store_;
  // Touched by one tick's work at a time (they never overlap).
  std::int64_t sequence_number_ = 1;
  std::shared_ptr<kdamqp::Connection> amqp_conn_;
  std::string amqp_address_;
  // Stamps the messages (the wall clock); the ticks follow the
  // dispatcher's clock.
  const async::TimeSource& time_;
  std::string log_name_;
  std::uint16_t designation_;
  // Frames from the train that do not decode, or decode into nothing, repeat
  // their lines every tick: one line a minute per kind.
  logging::LogThrottle undecodable_;
  logging::LogThrottle no_values_;
  mutable logging::LogThrottle partial_payload_;
};

// A retriever with sequence number 1 for the address
// "pubsub/quil/toshore/<rsu>/dpx/measurements.v1". An interval of 0 means it
// never runs.
std::shared_ptr<Retriever> NewRetriever(
    std::chrono::nanoseconds interval, const std::string& rolling_stock_number,
    std::shared_ptr<const dpx_amqp::enumeration_files::EnumerationV1> enumeration_file,
    std::vector<std::string> frames, ethpd::Decoder decoder,
    std::shared_ptr<const store::Store> store, std::shared_ptr<kdamqp::Connection> amqp_conn,
    const async::TimeSource& time = async::RealTimeSource());

}  // namespace dpx::measurements
