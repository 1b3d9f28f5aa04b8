/*
 * Turns the events of queued alarm documents into outbox entries and starts the drainers that
 * empty those streams. Start gives the queue a callback into Handle, which filters events by
 * vehicle and passes the rest to SendEvent. That asks the tracker, then has SendToVT and
 * SendViaAMQP build and append their copies. Both read the shared sequence number without changing
 * it; SendEvent alone advances it, after both have run. A failed build or append is logged and
 * returned, and is not tried again here. The drainers share nothing with the handler but the
 * outbox.
 */
#include "internal/alarms/handler.h"

#include <fmt/format.h>

#include "internal/outbox/drainer.h"
#include "internal/outbox/payload.h"
#include "internal/outbox/sinks.h"
#include "pkg/dpx_amqp/builders/common.h"
#include "pkg/dpx_amqp/builders/event_message_builder.h"
#include "pkg/kdamqp/message_builder.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/throttle.h"
#include "pkg/vantor/messages/builders.h"

namespace dpx::alarms {

namespace vm = vantor::messages;
namespace ab = dpx_amqp::builders;

namespace {

// The cast fixes the unit at nanoseconds, since the tick of the system clock differs between
// standard libraries.
SysTime Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// An unreadable timestamp does not cost the event: it gets the current time and a throttled
// warning. The template in `what` is checked at run time only, so it may refer to no argument but
// the one text it is given.
SysTime ParseOrNow(std::string_view marked, const char* what, logging::LogThrottle& warnings) {
  auto t = ParseAnyFraction(marked);
  if (t) return *t;
  warnings.Warning(fmt::format(fmt::runtime(what), marked));
  return Now();
}

constexpr const char* kBadCTs = "Failed to parse cTs timestamp '{}' in the header";
constexpr const char* kBadGTs = "Failed to parse event timestamp '{}'";

}  // namespace

// Members are initialised in the order the class declares them. box_ and rolling_stock_number_
// must stay declared ahead of the flags and the address that read them, and those must read the
// members, because the parameters have already been moved from. Without an outbox both sinks are
// off, whatever the settings say.
EventMessageHandler::EventMessageHandler(
    std::shared_ptr<const baseline::VersionSource> version_source,
    std::shared_ptr<AlarmQueue> event_channel, std::string vt_path,
    std::string rolling_stock_number, std::shared_ptr<outbox::Outbox> box,
    std::shared_ptr<kdhttp::ReadinessCondition> readiness_condition, HandlerSettings settings,
    std::shared_ptr<const RE2> internal_events_regex, std::shared_ptr<Tracker> tracker)
    : version_source_(std::move(version_source)),
      event_channel_(std::move(event_channel)),
      vt_path_(std::move(vt_path)),
      rolling_stock_number_(std::move(rolling_stock_number)),
      box_(std::move(box)),
      vt_enabled_(settings.vtEnabled && box_ != nullptr),
      amqp_address_(ab::GetEventsAddress(rolling_stock_number_)),
      amqp_enabled_(settings.amqpEnabled && box_ != nullptr),
      readiness_condition_(std::move(readiness_condition)),
      vehicle_map_(std::move(settings.vehicleMap)),
      internal_events_regex_(std::move(internal_events_regex)),
      tracker_(std::move(tracker)) {}

void EventMessageHandler::Start(async::Dispatcher& dispatcher, const async::StopSignal& stop,
                                async::TaskCounter& tasks) {
  // Set before the queue starts: done afterwards, it could overwrite the false set by the shutdown
  // callback if the stop came at once.
  if (readiness_condition_) readiness_condition_->SetConditionState(true);
  // Documents still waiting when the service stops are dropped by the queue,
  // so that a slow VT cannot hold the shutdown up for a whole queue.
  event_channel_->Start(
      dispatcher,
      [self = shared_from_this()](PriorityAlarmMessage& msg, const async::StopSignal& stopped) {
        // The captured self keeps the handler alive for as long as the callback exists.
        // shared_from_this needs a handler already owned by a shared_ptr, as
        // NewEventMessageHandler creates it.
        self->Handle(msg.Message, stopped);
      },
      stop, &tasks,
      [condition = readiness_condition_] {
        logging::Debug("alarm event message handler shutdown");
        if (condition) condition->SetConditionState(false);
      });
}

void EventMessageHandler::Handle(const DiagnosticDataTransmission& doc,
                                 const async::StopSignal& stop) {
  for (const Evt& event : doc.History.Evt) {
    // A long document must not hold the shutdown up either: the stop is
    // looked at before every event, so that at most the event in hand is
    // finished.
    if (stop.IsStopped()) break;
    // A partial match finds the pattern anywhere in the vehicle name unless the pattern is
    // anchored: a bare "U" would also drop "AU1". Filtering comes before SendEvent, so these
    // events neither reach the tracker nor use up a sequence number. The regex must not be null.
    if (RE2::PartialMatch(event.Veh, *internal_events_regex_)) {
      logging::Debug("ignoring 'U*' veh alarm event: " + event.Veh);
      continue;
    }
    SendEvent(stop, doc.Header, event);
  }
}

void EventMessageHandler::SendEvent(const async::StopSignal& /*stop*/, const Header& header,
                                    const Evt& event) {
  // Asked once per event, ahead of both sinks, so that the VT and shore copies follow the same
  // decision.
  if (tracker_->track(event) == Operation::kIgnore) {
    logging::Debug("ignoring operation", {{"event", FormatEvt(event)}});
    return;
  }
  // The number is taken when the event enters the outbox: the VT and shore
  // copies share it, and it advances once the event entered a stream.
  bool entered = false;
  // An error converts to true when something failed, so the negation means that the event entered
  // the stream.
  if (vt_enabled_) entered = !SendToVT(header, event);
  // The call stands left of the || on purpose: the other way round, a successful VT append would
  // skip the shore copy.
  if (amqp_enabled_) entered = !SendViaAMQP(header, event) || entered;
  // With number 7, one successful append is enough to move on to 8. If both fail, or both sinks
  // are off, the next event gets 7 again.
  if (entered) ++sequence_number_;
}

errors::Result<vm::EventsMessage> EventMessageHandler::TransformPriorityAlarmMessage(
    const Header& header, const Evt& event) const {
  const SysTime created = ParseOrNow(AddTimezoneMarker(header.CTs), kBadCTs, bad_c_ts_);
  auto hdr = vm::NewHeaderBuilder()
                 .WithDesignation(header.Veh)
                 .WithMessageType(vm::kTypeEvents)
                 .WithCreationTime(created)
                 .WithSequenceNumber(static_cast<std::uint64_t>(sequence_number_.load()))
                 .Build();
  if (!hdr.ok()) return hdr.error();
  // The version is asked for with each event, so a change in the source shows in the next
  // document; "0.0" stands in when there is no source.
  const std::string version = version_source_ ? version_source_->GetVersion().String() : "0.0";
  auto device =
      vm::NewDeviceBuilder().WithName(header.DType).WithSoftwareConfiguration(version).Build();
  if (!device.ok()) return device.error();
  const SysTime at = ParseOrNow(AddTimezoneMarker(event.Gts), kBadGTs, bad_g_ts_);
  auto builder = vm::NewEventsMessageBuilder();
  builder.WithHeader(*hdr)
      .WithDevice(*device)
      .WithEventCode(EventCode(event, vehicle_map_))
      .WithCategory(event.Lv);
  // The event has one time, and its state decides whether that is sent as the opening or the
  // closing time; the other stays unset.
  if (IsOpened(event)) {
    builder.WithEventOpenTimestamp(at);
  } else {
    builder.WithEventClosedTimestamp(at);
  }
  return builder.Build();
}

// Builds, serialises and appends in that order, and returns at the first failure, so the outbox
// never receives a partial document. The first two failures share one throttle and can silence
// each other.
errors::Error EventMessageHandler::SendToVT(const Header& header, const Evt& event) {
  auto msg = TransformPriorityAlarmMessage(header, event);
  if (!msg.ok()) {
    vt_message_failures_.Warning("Failed to create VT message for priority alarm",
                                 {{"error", msg.error()}});
    return msg.error();
  }
  auto json = msg->MarshalJSON();
  if (!json.ok()) {
    vt_message_failures_.Warning("Failed to create VT message for priority alarm",
                                 {{"error", json.error()}});
    return json.error();
  }
  errors::Error err =
      box_->Append(outbox::StreamId::kVTEvents, sequence_number_.load(),
                   outbox::EncodeVT({"PUT", vt_path_, vm::kTypeEvents, std::move(json).value()}));
  if (err) {
    vt_store_failures_.Error("failed to put priority alarm event for VT into the outbox",
                             {{"error", err}});
  }
  return err;
}

errors::Result<kdamqp::Message> EventMessageHandler::BuildAMQPMessage(const Header& header,
                                                                      const Evt& event) const {
  const SysTime created = ParseOrNow(AddTimezoneMarker(header.CTs), kBadCTs, bad_c_ts_);
  const SysTime at = ParseOrNow(AddTimezoneMarker(event.Gts), kBadGTs, bad_g_ts_);
  using std::chrono::system_clock;
  // Going from nanoseconds to a coarser clock tick is not an implicit conversion, hence the casts.
  // With a microsecond clock, 1.234567891 s becomes 1.234567 s.
  const auto created_tp = std::chrono::time_point_cast<system_clock::duration>(created);
  const auto at_tp = std::chrono::time_point_cast<system_clock::duration>(at);
  auto payload = ab::NewEventMessageBuilder();
  payload.WithEventCode(EventCode(event, vehicle_map_))
      .WithReportedBy("HMI")
      .WithCategory(event.Lv)
      .WithCreatedTimestamp(created_tp);
  if (IsOpened(event)) {
    payload.WithOpenedTimestamp(at_tp);
  } else {
    payload.WithClosedTimestamp(at_tp);
  }
  // The position is added only when its flag is exactly 1; otherwise the message goes out without
  // one. It is stamped with the time of the event.
  if (event.GPS.Val == 1) {
    payload.WithGNSS(ab::NewGNSSBuilder()
                         .WithLatitude(event.GPS.Lat)
                         .WithLongitude(event.GPS.Lon)
                         .WithMeasuredTimestamp(at_tp)
                         .Build());
  }
  // The message's creation time is the moment it is built, while the payload carries the creation
  // time of the alarm document.
  return kdamqp::NewMessageBuilder()
      .WithTo(amqp_address_)
      .WithSubject(amqp_address_)
      .WithCreationTimestamp(system_clock::now())
      .WithTTL(kEventsTTL)
      .WithPriority(ab::kNormalMessagePriority)
      .WithDurability(true)
      .WithProperty("x-generated-by", "dpx_ztr")
      .WithProperty("sequence", std::int64_t{sequence_number_.load()})
      .WithProperty("designation", ab::Designation(rolling_stock_number_))
      .WithProperty("dpx-message-type", "event")
      .WithPayload(payload.Build())
      .Build();
}

errors::Error EventMessageHandler::SendViaAMQP(const Header& header, const Evt& event) {
  auto msg = BuildAMQPMessage(header, event);
  if (!msg.ok()) {
    amqp_build_failures_.Error(
        fmt::format("failed to build AMQP payload for event: {}", FormatEvt(event)),
        {{"error", msg.error()}});
    return msg.error();
  }
  // Append runs only if the encoding succeeded. Either error ends up in `err`, so one log entry
  // below covers both.
  auto payload = outbox::EncodeAMQP(*msg);
  errors::Error err = payload.ok() ? box_->Append(outbox::StreamId::kShoreEvents,
                                                  sequence_number_.load(), std::move(*payload))
                                   : payload.error();
  if (err) {
    amqp_store_failures_.Error(
        fmt::format("failed to put event for the shore into the outbox: {}", FormatEvt(event)),
        {{"error", err}});
  }
  return err;
}

std::shared_ptr<EventMessageHandler> NewEventMessageHandler(
    std::shared_ptr<const baseline::VersionSource> version_source,
    std::shared_ptr<AlarmQueue> event_channel, std::string vt_path,
    std::string rolling_stock_number, std::shared_ptr<outbox::Outbox> box,
    std::shared_ptr<kdhttp::ReadinessCondition> readiness_condition, HandlerSettings settings,
    std::shared_ptr<const RE2> internal_events_regex, std::shared_ptr<Tracker> tracker) {
  return std::make_shared<EventMessageHandler>(
      std::move(version_source), std::move(event_channel), std::move(vt_path),
      std::move(rolling_stock_number), std::move(box), std::move(readiness_condition),
      std::move(settings), std::move(internal_events_regex), std::move(tracker));
}

// A stream whose client or connection is null gets no drainer here. Its sink should then be
// disabled in HandlerSettings as well, or the handler keeps appending entries that nothing started
// here sends.
void StartEventDrainers(async::Dispatcher& loop, const async::StopSignal& stop,
                        async::TaskCounter& tasks, const std::shared_ptr<outbox::Outbox>& box,
                        std::shared_ptr<vantor::client::VTClient> vt_client,
                        kdamqp::ConnectionPtr amqp_conn, const std::string& rolling_stock_number) {
  if (box == nullptr) return;
  if (vt_client != nullptr) {
    outbox::NewDrainer(box, outbox::StreamId::kVTEvents, outbox::NewVTSink(std::move(vt_client)))
        ->Start(loop, stop, tasks);
  }
  if (amqp_conn != nullptr) {
    // The address comes from the same function as the handler's amqp_address_, so both must be
    // given the same rolling stock number for link and messages to agree.
    outbox::NewDrainer(box, outbox::StreamId::kShoreEvents,
                       outbox::NewShoreSink(std::move(amqp_conn), kEventsLinkName,
                                            ab::GetEventsAddress(rolling_stock_number), "events"))
        ->Start(loop, stop, tasks);
  }
}

}  // namespace dpx::alarms
