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

SysTime Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

SysTime ParseOrNow(std::string_view marked, const char* what, logging::LogThrottle& warnings) {
  auto t = ParseAnyFraction(marked);
  if (t) return *t;
  warnings.Warning(fmt::format(fmt::runtime(what), marked));
  return Now();
}

constexpr const char* kBadCTs = "Failed to parse cTs timestamp '{}' in the header";
constexpr const char* kBadGTs = "Failed to parse event timestamp '{}'";

}  // namespace

EventMessageHandler::EventMessageHandler(
    std::shared_ptr<const baseline::VersionSource> versionSource,
    std::shared_ptr<AlarmQueue> eventChannel, std::string vtPath, std::string rollingStockNumber,
    std::shared_ptr<outbox::Outbox> box,
    std::shared_ptr<kdhttp::ReadinessCondition> readinessCondition, HandlerSettings settings,
    std::shared_ptr<const RE2> internalEventsRegex, std::shared_ptr<Tracker> tracker)
    : versionSource_(std::move(versionSource)),
      eventChannel_(std::move(eventChannel)),
      vtPath_(std::move(vtPath)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      box_(std::move(box)),
      vtEnabled_(settings.vtEnabled && box_ != nullptr),
      amqpAddress_(ab::GetEventsAddress(rollingStockNumber_)),
      amqpEnabled_(settings.amqpEnabled && box_ != nullptr),
      readinessCondition_(std::move(readinessCondition)),
      vehicleMap_(std::move(settings.vehicleMap)),
      internalEventsRegex_(std::move(internalEventsRegex)),
      tracker_(std::move(tracker)) {}

void EventMessageHandler::Start(const async::StopSignal& stop) {
  if (readinessCondition_) readinessCondition_->SetConditionState(true);
  struct NotReadyOnExit {
    kdhttp::ReadinessCondition* c;
    ~NotReadyOnExit() {
      if (c) c->SetConditionState(false);
    }
  } not_ready{readinessCondition_.get()};
  while (true) {
    // Documents still waiting when the service stops are dropped, so that a
    // slow VT cannot hold the shutdown up for a whole queue.
    if (stop.IsStopped()) {
      logging::Debug("alarm event message handler shutdown");
      return;
    }
    auto [msg, status] = eventChannel_->Receive(stop);
    if (status == async::QueueStatus::kStopped) {
      logging::Debug("alarm event message handler shutdown");
      return;
    }
    if (status != async::QueueStatus::kOk) return;
    const DiagnosticDataTransmission& doc = msg->Message;
    for (const Evt& event : doc.History.Evt) {
      // A long document must not hold the shutdown up either: the stop is
      // looked at before every event, so that at most the event in hand is
      // finished.
      if (stop.IsStopped()) break;
      if (RE2::PartialMatch(event.Veh, *internalEventsRegex_)) {
        logging::Debug("ignoring 'U*' veh alarm event: " + event.Veh);
        continue;
      }
      sendEvent(stop, doc.Header, event);
    }
  }
}

void EventMessageHandler::sendEvent(const async::StopSignal& /*stop*/, const Header& header,
                                    const Evt& event) {
  if (tracker_->track(event) == operation::ignore) {
    logging::Debug("ignoring operation", {{"event", FormatEvt(event)}});
    return;
  }
  // The number is taken when the event enters the outbox: the VT and shore
  // copies share it, and it advances once the event entered a stream.
  bool entered = false;
  if (vtEnabled_) entered = !sendToVT(header, event);
  if (amqpEnabled_) entered = !sendViaAMQP(header, event) || entered;
  if (entered) ++sequenceNumber_;
}

errors::Result<vm::EventsMessage> EventMessageHandler::transformPriorityAlarmMessage(
    const Header& header, const Evt& event) const {
  const SysTime created = ParseOrNow(addTimezoneMarker(header.CTs), kBadCTs, badCTs_);
  auto hdr = vm::NewHeaderBuilder()
                 .WithDesignation(header.Veh)
                 .WithMessageType(vm::TypeEvents)
                 .WithCreationTime(created)
                 .WithSequenceNumber(static_cast<std::uint64_t>(sequenceNumber_.load()))
                 .Build();
  if (!hdr.ok()) return hdr.error();
  const std::string version = versionSource_ ? versionSource_->GetVersion().String() : "0.0";
  auto device =
      vm::NewDeviceBuilder().WithName(header.DType).WithSoftwareConfiguration(version).Build();
  if (!device.ok()) return device.error();
  const SysTime at = ParseOrNow(addTimezoneMarker(event.Gts), kBadGTs, badGTs_);
  auto builder = vm::NewEventsMessageBuilder();
  builder.WithHeader(*hdr)
      .WithDevice(*device)
      .WithEventCode(EventCode(event, vehicleMap_))
      .WithCategory(event.Lv);
  if (IsOpened(event)) {
    builder.WithEventOpenTimestamp(at);
  } else {
    builder.WithEventClosedTimestamp(at);
  }
  return builder.Build();
}

errors::Error EventMessageHandler::sendToVT(const Header& header, const Evt& event) {
  auto msg = transformPriorityAlarmMessage(header, event);
  if (!msg.ok()) {
    vtMessageFailures_.Warning("Failed to create VT message for priority alarm",
                               {{"error", msg.error()}});
    return msg.error();
  }
  auto json = msg->MarshalJSON();
  if (!json.ok()) {
    vtMessageFailures_.Warning("Failed to create VT message for priority alarm",
                               {{"error", json.error()}});
    return json.error();
  }
  errors::Error err =
      box_->Append(outbox::StreamId::kVTEvents, sequenceNumber_.load(),
                   outbox::EncodeVT({"PUT", vtPath_, vm::TypeEvents, std::move(json).value()}));
  if (err) {
    vtStoreFailures_.Error("failed to put priority alarm event for VT into the outbox",
                           {{"error", err}});
  }
  return err;
}

errors::Result<kdamqp::Message> EventMessageHandler::buildAMQPMessage(const Header& header,
                                                                      const Evt& event) const {
  const SysTime created = ParseOrNow(addTimezoneMarker(header.CTs), kBadCTs, badCTs_);
  const SysTime at = ParseOrNow(addTimezoneMarker(event.Gts), kBadGTs, badGTs_);
  using std::chrono::system_clock;
  const auto created_tp = std::chrono::time_point_cast<system_clock::duration>(created);
  const auto at_tp = std::chrono::time_point_cast<system_clock::duration>(at);
  auto payload = ab::NewEventMessageBuilder();
  payload.WithEventCode(EventCode(event, vehicleMap_))
      .WithReportedBy("HMI")
      .WithCategory(event.Lv)
      .WithCreatedTimestamp(created_tp);
  if (IsOpened(event)) {
    payload.WithOpenedTimestamp(at_tp);
  } else {
    payload.WithClosedTimestamp(at_tp);
  }
  if (event.GPS.Val == 1) {
    payload.WithGNSS(ab::NewGNSSBuilder()
                         .WithLatitude(event.GPS.Lat)
                         .WithLongitude(event.GPS.Lon)
                         .WithMeasuredTimestamp(at_tp)
                         .Build());
  }
  return kdamqp::NewMessageBuilder()
      .WithTo(amqpAddress_)
      .WithSubject(amqpAddress_)
      .WithCreationTimestamp(system_clock::now())
      .WithTTL(kEventsTTL)
      .WithPriority(ab::kNormalMessagePriority)
      .WithDurability(true)
      .WithProperty("x-generated-by", "dpx_ztr")
      .WithProperty("sequence", std::int64_t{sequenceNumber_.load()})
      .WithProperty("designation", ab::Designation(rollingStockNumber_))
      .WithProperty("dpx-message-type", "event")
      .WithPayload(payload.Build())
      .Build();
}

errors::Error EventMessageHandler::sendViaAMQP(const Header& header, const Evt& event) {
  auto msg = buildAMQPMessage(header, event);
  if (!msg.ok()) {
    amqpBuildFailures_.Error(
        fmt::format("failed to build AMQP payload for event: {}", FormatEvt(event)),
        {{"error", msg.error()}});
    return msg.error();
  }
  auto payload = outbox::EncodeAMQP(*msg);
  errors::Error err = payload.ok() ? box_->Append(outbox::StreamId::kShoreEvents,
                                                  sequenceNumber_.load(), std::move(*payload))
                                   : payload.error();
  if (err) {
    amqpStoreFailures_.Error(
        fmt::format("failed to put event for the shore into the outbox: {}", FormatEvt(event)),
        {{"error", err}});
  }
  return err;
}

std::shared_ptr<EventMessageHandler> NewEventMessageHandler(
    std::shared_ptr<const baseline::VersionSource> versionSource,
    std::shared_ptr<AlarmQueue> eventChannel, std::string vtPath, std::string rollingStockNumber,
    std::shared_ptr<outbox::Outbox> box,
    std::shared_ptr<kdhttp::ReadinessCondition> readinessCondition, HandlerSettings settings,
    std::shared_ptr<const RE2> internalEventsRegex, std::shared_ptr<Tracker> tracker) {
  return std::make_shared<EventMessageHandler>(
      std::move(versionSource), std::move(eventChannel), std::move(vtPath),
      std::move(rollingStockNumber), std::move(box), std::move(readinessCondition),
      std::move(settings), std::move(internalEventsRegex), std::move(tracker));
}

void StartEventDrainers(const async::StopSignal& stop, async::TaskCounter& tasks,
                        const std::shared_ptr<outbox::Outbox>& box,
                        std::shared_ptr<vantor::client::VTClient> vtClient,
                        kdamqp::ConnectionPtr amqpConn, const std::string& rollingStockNumber) {
  if (box == nullptr) return;
  if (vtClient != nullptr) {
    outbox::NewDrainer(box, outbox::StreamId::kVTEvents, outbox::NewVTSink(std::move(vtClient)))
        ->Start(stop, tasks);
  }
  if (amqpConn != nullptr) {
    outbox::NewDrainer(box, outbox::StreamId::kShoreEvents,
                       outbox::NewShoreSink(std::move(amqpConn), kEventsLinkName,
                                            ab::GetEventsAddress(rollingStockNumber), "events"))
        ->Start(stop, tasks);
  }
}

}  // namespace dpx::alarms
