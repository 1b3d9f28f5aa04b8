// The alarm handler: takes accepted priority-alarm documents from the alarm
// queue and puts every event of their history into the outbox, for VT
// (condition-monitoring event document, stream "vt_events") and for the shore
// (event message, stream "shore_events"), both with the same sequence number.
// The outbox's drainers (StartEventDrainers) send them on. Events of internal
// vehicles are dropped; the tracker suppresses repeats.
//
//   auto h = alarms::NewEventMessageHandler(versions, queue, kEventsPath, rsu, box,
//                                           condition, settings, internal_events, tracker);
//   h->Start(dispatcher, stop, tasks);  // documents are handled on the loop's workers
//   alarms::StartEventDrainers(dispatcher, stop, tasks, box, vt, amqp, rsu);
#pragma once

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "internal/alarms/alarms.h"
#include "internal/alarms/service.h"
#include "internal/alarms/tracker.h"
#include "internal/baseline/version.h"
#include "internal/outbox/outbox.h"
#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/error.h"
#include "pkg/kdamqp/interface.h"
#include "pkg/kdhttp/condition.h"
#include "pkg/logging/throttle.h"
#include "pkg/vantor/client/client.h"
#include "pkg/vantor/messages/messages.h"

namespace dpx::alarms {

inline constexpr const char* kEventsLinkName = "dpx-ztr-events";
inline constexpr std::chrono::hours kEventsTTL{24 * 7};

struct HandlerSettings {
  // Events go to the streams of the sinks that are enabled: VT, when there is
  // a VT client; the shore, when there is an AMQP connection.
  bool vtEnabled = true;                          // not features.vt_client_disabled
  bool amqpEnabled = true;                        // not features.amqp_client_disabled
  std::map<std::string, std::string> vehicleMap;  // events.uic559_mapping_config
};

class EventMessageHandler : public std::enable_shared_from_this<EventMessageHandler> {
 public:
  EventMessageHandler(std::shared_ptr<const baseline::VersionSource> version_source,
                      std::shared_ptr<AlarmQueue> event_channel, std::string vt_path,
                      std::string rolling_stock_number, std::shared_ptr<outbox::Outbox> box,
                      std::shared_ptr<kdhttp::ReadinessCondition> readiness_condition,
                      HandlerSettings settings, std::shared_ptr<const RE2> internal_events_regex,
                      std::shared_ptr<Tracker> tracker);

  // Handles the queue's documents, one at a time, in jobs on `dispatcher`'s
  // workers, and returns at once; counted in `tasks` until it has stopped.
  // Ready from now until the stop signal has stopped it: documents still
  // waiting then are dropped, and a document in progress ends before its
  // next event. Once.
  void Start(async::Dispatcher& dispatcher, const async::StopSignal& stop,
             async::TaskCounter& tasks);

  // One event, as the task forwards it (also for tests): into the streams of
  // the enabled sinks; the number advances when it entered at least one.
  void SendEvent(const async::StopSignal& stop, const Header& header, const Evt& event);

  // The VT document of one event, numbered with the current sequence number.
  errors::Result<vantor::messages::EventsMessage> TransformPriorityAlarmMessage(
      const Header& header, const Evt& event) const;
  // The shore message of one event, numbered with the current sequence number.
  errors::Result<kdamqp::Message> BuildAMQPMessage(const Header& header, const Evt& event) const;

  std::int64_t SequenceNumber() const { return sequence_number_.load(); }

 private:
  // Every event of one document, until the stop.
  void Handle(const DiagnosticDataTransmission& doc, const async::StopSignal& stop);
  errors::Error SendToVT(const Header& header, const Evt& event);
  errors::Error SendViaAMQP(const Header& header, const Evt& event);

  // Advanced by the handler's jobs only, one at a time; atomic so that it
  // can be read from elsewhere.
  std::atomic<std::int64_t> sequence_number_{1};
  std::shared_ptr<const baseline::VersionSource> version_source_;
  std::shared_ptr<AlarmQueue> event_channel_;
  std::string vt_path_;
  std::string rolling_stock_number_;
  std::shared_ptr<outbox::Outbox> box_;
  bool vt_enabled_;
  std::string amqp_address_;
  bool amqp_enabled_;
  std::shared_ptr<kdhttp::ReadinessCondition> readiness_condition_;
  std::map<std::string, std::string> vehicle_map_;
  std::shared_ptr<const RE2> internal_events_regex_;
  std::shared_ptr<Tracker> tracker_;
  // Every event of an upload can fail alike: one line a minute per kind.
  mutable logging::LogThrottle bad_c_ts_;
  mutable logging::LogThrottle bad_g_ts_;
  logging::LogThrottle vt_message_failures_;
  logging::LogThrottle amqp_build_failures_;
  logging::LogThrottle vt_store_failures_;
  logging::LogThrottle amqp_store_failures_;
};

std::shared_ptr<EventMessageHandler> NewEventMessageHandler(
    std::shared_ptr<const baseline::VersionSource> version_source,
    std::shared_ptr<AlarmQueue> event_channel, std::string vt_path,
    std::string rolling_stock_number, std::shared_ptr<outbox::Outbox> box,
    std::shared_ptr<kdhttp::ReadinessCondition> readiness_condition, HandlerSettings settings,
    std::shared_ptr<const RE2> internal_events_regex, std::shared_ptr<Tracker> tracker);

// The drainers of the events' streams: "vt_events" to VT when there is a
// client, "shore_events" to the shore on the link "dpx-ztr-events" when
// there is a connection (counted as "events_sent_ok" / "events_sent_nok").
// Each adds one to `tasks`, lives on `loop` and ends on `stop`.
void StartEventDrainers(async::Dispatcher& loop, const async::StopSignal& stop,
                        async::TaskCounter& tasks, const std::shared_ptr<outbox::Outbox>& box,
                        std::shared_ptr<vantor::client::VTClient> vt_client,
                        kdamqp::ConnectionPtr amqp_conn, const std::string& rolling_stock_number);

}  // namespace dpx::alarms
