#include "internal/alarms/handler.h"

#include <fmt/format.h>

#include "internal/common/amqp.h"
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
    std::shared_ptr<vantor::client::VTClient> vtClient, kdamqp::ConnectionPtr amqpConn,
    std::shared_ptr<kdhttp::ReadinessCondition> readinessCondition, HandlerSettings settings,
    std::shared_ptr<const RE2> internalEventsRegex, std::shared_ptr<Tracker> tracker)
    : versionSource_(std::move(versionSource)),
      eventChannel_(std::move(eventChannel)),
      vtPath_(std::move(vtPath)),
      rollingStockNumber_(std::move(rollingStockNumber)),
      vtClient_(std::move(vtClient)),
      vtEnabled_(settings.vtEnabled && vtClient_ != nullptr),
      amqpConn_(std::move(amqpConn)),
      amqpAddress_(ab::GetEventsAddress(rollingStockNumber_)),
      amqpEnabled_(settings.amqpEnabled),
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
      // looked at before every event, so that at most the event in hand
      // (bounded by the VT and AMQP time limits) is finished.
      if (stop.IsStopped()) break;
      if (RE2::PartialMatch(event.Veh, *internalEventsRegex_)) {
        logging::Debug("ignoring 'U*' veh alarm event: " + event.Veh);
        continue;
      }
      sendEvent(stop, doc.Header, event);
    }
  }
}

void EventMessageHandler::sendEvent(const async::StopSignal& stop, const Header& header,
                                    const Evt& event) {
  if (tracker_->track(event) == operation::ignore) {
    logging::Debug("ignoring operation", {{"event", FormatEvt(event)}});
    return;
  }
  bool sent = false;
  if (vtEnabled_) sent = !sendToVT(header, event);
  if (amqpEnabled_) sent = !sendViaAMQP(stop, header, event) || sent;
  if (sent) ++sequenceNumber_;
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
  vtClient_->DoRequest(vantor::client::Envelope{
      vtPath_, "PUT", std::make_shared<vm::EventsMessage>(std::move(msg).value()), false});
  return {};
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

errors::Error EventMessageHandler::sendViaAMQP(const async::StopSignal& stop, const Header& header,
                                               const Evt& event) {
  static const errors::Error kNoConnection =
      errors::New("no AMQP connection: priority alarm event not sent to the shore");
  if (amqpConn_ == nullptr) {
    // Set-up failed and the connection will not come: say so once, count
    // every event that is not sent.
    if (!warnedNoConnection_) {
      logging::Warning(
          "AMQP connection unavailable, priority alarm events are not sent to the shore");
      warnedNoConnection_ = true;
    }
    common::AMQPIncrementRate(std::string_view("events_sent_nok"));
    return kNoConnection;
  }
  auto msg = buildAMQPMessage(header, event);
  if (!msg.ok()) {
    amqpBuildFailures_.Error(
        fmt::format("failed to build AMQP payload for event: {}", FormatEvt(event)),
        {{"error", msg.error()}});
    return msg.error();
  }
  kdamqp::SenderOptions opts;
  opts.name = kEventsLinkName;
  opts.durability = kdamqp::Durability::kUnsettledState;
  opts.target_durability = kdamqp::Durability::kUnsettledState;
  errors::Error err = amqpConn_->SendWithOpts(stop, kEventsLinkName, amqpAddress_, *msg, opts);
  if (err) {
    amqpSendFailures_.Error(fmt::format("failed to send event via AMQP: {}", FormatEvt(event)),
                            {{"error", err}});
    common::AMQPIncrementRate(std::string_view("events_sent_nok"));
  } else {
    common::AMQPIncrementRate(std::string_view("events_sent_ok"));
  }
  return err;
}

std::shared_ptr<EventMessageHandler> NewEventMessageHandler(
    std::shared_ptr<const baseline::VersionSource> versionSource,
    std::shared_ptr<AlarmQueue> eventChannel, std::string vtPath, std::string rollingStockNumber,
    std::shared_ptr<vantor::client::VTClient> vtClient, kdamqp::ConnectionPtr amqpConn,
    std::shared_ptr<kdhttp::ReadinessCondition> readinessCondition, HandlerSettings settings,
    std::shared_ptr<const RE2> internalEventsRegex, std::shared_ptr<Tracker> tracker) {
  return std::make_shared<EventMessageHandler>(std::move(versionSource), std::move(eventChannel),
                                               std::move(vtPath), std::move(rollingStockNumber),
                                               std::move(vtClient), std::move(amqpConn),
                                               std::move(readinessCondition), std::move(settings),
                                               std::move(internalEventsRegex), std::move(tracker));
}

}  // namespace dpx::alarms
