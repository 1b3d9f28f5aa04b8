/*
 * Turns the latest stored frames into one measurement message per tick and sends it over AMQP.
 * Start wraps the retriever in a periodic task that calls RunOnce; Prepare then reads the store,
 * decodes the frames and has BuildPayload fill the enumeration, and RunOnce sends the result. A
 * stage that cannot go on ends the tick with its own Tick value, and nothing is queued: the next
 * tick starts again from the store. The sequence number carries over between ticks and moves only
 * after a successful send.
 */
#include "internal/measurements/amqp_retriever.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "internal/common/amqp.h"
#include "pkg/async/periodic_task.h"
#include "pkg/async/task_counter.h"
#include "pkg/dpx_amqp/builders/common.h"
#include "pkg/dpx_amqp/builders/measurement_message_builder.h"
#include "pkg/dpx_amqp/enumeration_files/enumeration_list.h"
#include "pkg/kdamqp/message_builder.h"
#include "pkg/logging/logger.h"

namespace dpx::measurements {

namespace {

namespace ef = dpx_amqp::enumeration_files;
namespace builders = dpx_amqp::builders;

constexpr char kGeneratedBy[] = "dpx_ztr";

// A decoded value as the AMQP value of its own kind (no widening: the shore
// reads the type).
proton::value ToAMQP(const ethpd::Value& v) {
  // The lambda is instantiated for each alternative of ethpd::Value, so a new alternative must be
  // convertible to proton::value or this no longer compiles.
  return std::visit([](auto x) { return proton::value(x); }, v);
}

// A retriever's ticks as a periodic task, which keeps the retriever alive
// until it has ended.
class RetrieverTask final : public async::Task {
 public:
  RetrieverTask(std::shared_ptr<Retriever> retriever, std::string name)
      : retriever_(std::move(retriever)), name_(std::move(name)) {}

  errors::Error Run(const async::StopSignal& stop) override {
    // A tick whose work reaches a worker only after the stop sends nothing.
    if (!stop.IsStopped()) retriever_->RunOnce(stop);
    // RunOnce logs and counts its own failures.
    return {};
  }
  // Only logs: a running tick learns of the stop through the signal handed to Run.
  void Stop() override { logging::Debug("shutting down", {{"name", name_}}); }

 private:
  std::shared_ptr<Retriever> retriever_;
  std::string name_;
};

}  // namespace

kdamqp::SenderOptions MeasurementsSenderOptions() {
  kdamqp::SenderOptions o;
  // RunOnce passes the same link name to Send, so the two must stay equal.
  o.name = kMeasurementsLinkName;
  o.durability = kdamqp::Durability::kUnsettledState;
  o.target_durability = kdamqp::Durability::kUnsettledState;
  return o;
}

// The log name and designation are built from members, because the parameters have been moved from
// by then. Members are initialised in the order of their declaration, so enumeration_file_ and
// rolling_stock_number_ must be declared before log_name_ and designation_.
Retriever::Retriever(std::chrono::nanoseconds interval, std::string rolling_stock_number,
                     ethpd::Decoder decoder,
                     std::shared_ptr<const ef::EnumerationV1> enumeration_file,
                     std::vector<std::string> frames, std::shared_ptr<const store::Store> store,
                     std::shared_ptr<kdamqp::Connection> amqp_conn, std::string amqp_address,
                     const async::TimeSource& time)
    : interval_(interval),
      rolling_stock_number_(std::move(rolling_stock_number)),
      decoder_(std::move(decoder)),
      enumeration_file_(std::move(enumeration_file)),
      frames_(std::move(frames)),
      store_(std::move(store)),
      amqp_conn_(std::move(amqp_conn)),
      amqp_address_(std::move(amqp_address)),
      time_(time),
      log_name_(fmt::format("amqp enumeration measurements retriever '{}'",
                            enumeration_file_ ? enumeration_file_->header.identifier : "")),
      designation_(builders::Designation(rolling_stock_number_)) {}

std::shared_ptr<Retriever> NewRetriever(std::chrono::nanoseconds interval,
                                        const std::string& rolling_stock_number,
                                        std::shared_ptr<const ef::EnumerationV1> enumeration_file,
                                        std::vector<std::string> frames, ethpd::Decoder decoder,
                                        std::shared_ptr<const store::Store> store,
                                        std::shared_ptr<kdamqp::Connection> amqp_conn,
                                        const async::TimeSource& time) {
  return std::make_shared<Retriever>(interval, rolling_stock_number, std::move(decoder),
                                     std::move(enumeration_file), std::move(frames),
                                     std::move(store), std::move(amqp_conn),
                                     builders::GetMeasurementsAddress(rolling_stock_number), time);
}

// The retriever must be owned by a shared_ptr, as NewRetriever makes it: shared_from_this throws
// otherwise. A retriever that cannot run is logged and left out, and the caller gets no error.
void Retriever::Start(async::Dispatcher& dispatcher, const async::StopSignal& stop,
                      async::TaskCounter& counter) {
  // BuildPayload dereferences the enumeration file without a check, so no tick may be scheduled
  // without one.
  if (!enumeration_file_) {
    logging::Warning("retriever has no enumeration file therefore not started",
                     {{"name", LogName()}});
    return;
  }
  if (interval_ <= std::chrono::nanoseconds::zero()) {
    logging::Warning("no set interval therefore not started", {{"name", LogName()}});
    return;
  }
  // Ticks missed during a slow send are dropped, not made up in a burst:
  // every message carries the latest values anyway.
  auto task = async::NewPeriodicTask(
      {.name = LogName(),
       .task = std::make_shared<RetrieverTask>(shared_from_this(), LogName()),
       .interval = interval_,
       .drop_missed_ticks = true});
  if (!task.ok()) {
    // Not reached: the interval is positive.
    logging::Warning("retriever not started", {{"name", LogName()}, {"error", task.error()}});
    return;
  }
  (*task)->Start(dispatcher, stop, counter);
}

// Fills the enumeration by looking up each requested name in the decoded frames. `prepared`
// becomes the created timestamp of the enumeration.
errors::Result<kdamqp::List> Retriever::BuildPayload(
    const std::vector<ethpd::Values>& decoded,
    std::chrono::system_clock::time_point prepared) const {
  auto [list, err] = ef::MakeEnumerationList(
      [&decoded](const std::string& name) -> errors::Result<proton::value> {
        // Where two frames give the same name, the later one wins.
        for (auto it = decoded.rbegin(); it != decoded.rend(); ++it) {
          if (const ethpd::Value* v = it->Find(name)) return ToAMQP(*v);
        }
        // A name that no frame carries gives an empty value, not an error, so it does not by
        // itself fail the list.
        return proton::value();
      },
      *enumeration_file_);
  if (err) {
    std::size_t present = 0;
    // An error is fatal only when no entry has a value: with 1 of 10 entries filled, the list is
    // still sent and a warning logged.
    for (const auto& e : list) present += e.empty() ? 0 : 1;
    if (present == 0) {
      return errors::Annotate("failed to convert all measurements to AMQP payload", err);
    }
    partial_payload_.Warning(
        "failed to convert some measurements to AMQP payload, sending the rest",
        {{"name", LogName()}, {"error", err}});
  }
  return builders::NewMeasurementMessageBuilder()
      .AddEnumeration(builders::NewEnumerationBuilder()
                          .WithEnumeration(enumeration_file_->header.identifier)
                          .WithCreatedTimestamp(prepared)
                          .WithMeasurements(list)
                          .Build())
      .Build();
}

// Writes `out` only when it returns kReady; on any other result the caller's message is untouched.
// It reads the sequence number but does not advance it.
Retriever::Tick Retriever::Prepare(kdamqp::Message& out) {
  if (store_->IsEmpty()) return Tick::kStoreEmpty;
  const auto stored = store_->GetMeasurements(frames_);
  if (stored.empty()) {
    logging::Debug("no frames received in the past period, going to sleep", {{"name", LogName()}});
    return Tick::kNoFrames;
  }
  std::vector<ethpd::Values> decoded;
  decoded.reserve(stored.size());
  bool any = false;
  // The order of this loop is the order of `decoded`, and so decides which frame wins when two
  // carry the same name.
  for (const auto& [frame, measurement] : stored) {
    auto result = decoder_.Decode(frame, measurement.Message.Message);
    if (result.error) {
      undecodable_.Error("Could not parse frame variables. Continuing...",
                         {{"name", LogName()}, {"frame", frame}, {"error", result.error}});
    }
    // Values that come back beside a decode error are kept, so a frame that is partly readable
    // still contributes.
    any = any || !result.values.empty();
    decoded.push_back(std::move(result.values));
  }
  // One value from any frame is enough to go on; this ends the tick only when all the frames came
  // out empty.
  if (!any) {
    no_values_.Warning("No variables were extracted from provided frames", {{"name", LogName()}});
    return Tick::kNoValues;
  }

  // Taken once, so that the enumeration and the message around it carry the same timestamp.
  const auto prepared = time_.SystemTime();
  auto body = BuildPayload(decoded, prepared);
  if (!body.ok()) {
    logging::Error("Preparing AMQP payload failed", {{"name", LogName()}, {"error", body.error()}});
    return Tick::kPayloadFailed;
  }
  auto message = kdamqp::NewMessageBuilder()
                     .WithTo(amqp_address_)
                     .WithSubject(amqp_address_)
                     .WithCreationTimestamp(prepared)
                     .WithTTL(kMeasurementsTTL)
                     .WithPriority(builders::kNormalMessagePriority)
                     .WithProperty("x-generated-by", kGeneratedBy)
                     .WithProperty("sequence", sequence_number_)
                     .WithProperty("designation", designation_)
                     .WithPayload(*body)
                     .Build();
  if (!message.ok()) {
    logging::Error("Preparing AMQP message failed",
                   {{"name", LogName()}, {"error", message.error()}});
    return Tick::kMessageFailed;
  }
  out = std::move(message).value();
  return Tick::kReady;
}

// Runs one whole tick and reports how far it got. The periodic task ignores the result, so
// failures show only in the logs and the rate counters.
Retriever::Tick Retriever::RunOnce(const async::StopSignal& stop) {
  kdamqp::Message message;
  if (const Tick prepared = Prepare(message); prepared != Tick::kReady) return prepared;
  if (auto err = amqp_conn_->Send(stop, kMeasurementsLinkName, amqp_address_, message,
                                  MeasurementsSenderOptions())) {
    // Not retried: the next tick sends fresh values under the same number.
    common::AMQPIncrementRate("measurements_sent_nok");
    logging::Debug("measurements message not sent", {{"name", LogName()}, {"error", err}});
    return Tick::kSendFailed;
  }
  // Reached only after a successful send, so failed ticks leave no gap: if number 7 fails twice
  // and then goes out, the next message is 8.
  ++sequence_number_;
  common::AMQPIncrementRate("measurements_sent_ok");
  return Tick::kSent;
}

}  // namespace dpx::measurements
