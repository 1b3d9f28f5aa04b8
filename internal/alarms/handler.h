// The alarm handler: takes accepted priority-alarm documents from the alarm
// queue and puts every event of their history into the outbox, for VT
// (condition-monitoring event document, stream "vt_events") and for the shore
// (event message, stream "shore_events"), both with the same sequence number.
// The outbox's drainers (StartEventDrainers) send them on. Events of internal
// vehicles are dropped; the tracker suppresses repeats.
//
//   auto h = alarms::NewEventMessageHandler(versions, queue, kEventsPath, rsu, box,
//                                           condition, settings, internal_events, tracker);
//   async::Go([h, stop] { h->Start(stop); }, &tasks);
//   alarms::StartEventDrainers(stop, tasks, box, vt, amqp, rsu);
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

class EventMessageHandler {
 public:
  EventMessageHandler(std::shared_ptr<const baseline::VersionSource> versionSource,
                      std::shared_ptr<AlarmQueue> eventChannel, std::string vtPath,
                      std::string rollingStockNumber, std::shared_ptr<outbox::Outbox> box,
                      std::shared_ptr<kdhttp::ReadinessCondition> readinessCondition,
                      HandlerSettings settings, std::shared_ptr<const RE2> internalEventsRegex,
                      std::shared_ptr<Tracker> tracker);

  // The handler task: ready while it runs; returns on the stop signal or when
  // the queue is closed.
  void Start(const async::StopSignal& stop);

  // One event, as the task forwards it (also for tests): into the streams of
  // the enabled sinks; the number advances when it entered at least one.
  void sendEvent(const async::StopSignal& stop, const Header& header, const Evt& event);

  // The VT document of one event, numbered with the current sequence number.
  errors::Result<vantor::messages::EventsMessage> transformPriorityAlarmMessage(
      const Header& header, const Evt& event) const;
  // The shore message of one event, numbered with the current sequence number.
  errors::Result<kdamqp::Message> buildAMQPMessage(const Header& header, const Evt& event) const;

  std::int64_t sequenceNumber() const { return sequenceNumber_.load(); }

 private:
  errors::Error sendToVT(const Header& header, const Evt& event);
  errors::Error sendViaAMQP(const Header& header, const Evt& event);

  // Advanced by the handler's task only; atomic so that it can be read from
  // elsewhere.
  std::atomic<std::int64_t> sequenceNumber_{1};
  std::shared_ptr<const baseline::VersionSource> versionSource_;
  std::shared_ptr<AlarmQueue> eventChannel_;
  std::string vtPath_;
  std::string rollingStockNumber_;
  std::shared_ptr<outbox::Outbox> box_;
  bool vtEnabled_;
  std::string amqpAddress_;
  bool amqpEnabled_;
  std::shared_ptr<kdhttp::ReadinessCondition> readinessCondition_;
  std::map<std::string, std::string> vehicleMap_;
  std::shared_ptr<const RE2> internalEventsRegex_;
  std::shared_ptr<Tracker> tracker_;
  // Every event of an upload can fail alike: one line a minute per kind.
  mutable logging::LogThrottle badCTs_;
  mutable logging::LogThrottle badGTs_;
  logging::LogThrottle vtMessageFailures_;
  logging::LogThrottle amqpBuildFailures_;
  logging::LogThrottle vtStoreFailures_;
  logging::LogThrottle amqpStoreFailures_;
};

std::shared_ptr<EventMessageHandler> NewEventMessageHandler(
    std::shared_ptr<const baseline::VersionSource> versionSource,
    std::shared_ptr<AlarmQueue> eventChannel, std::string vtPath, std::string rollingStockNumber,
    std::shared_ptr<outbox::Outbox> box,
    std::shared_ptr<kdhttp::ReadinessCondition> readinessCondition, HandlerSettings settings,
    std::shared_ptr<const RE2> internalEventsRegex, std::shared_ptr<Tracker> tracker);

// The drainers of the events' streams: "vt_events" to VT when there is a
// client, "shore_events" to the shore on the link "dpx-ztr-events" when
// there is a connection (counted as "events_sent_ok" / "events_sent_nok").
// Each adds one to `tasks` and ends on `stop`.
void StartEventDrainers(const async::StopSignal& stop, async::TaskCounter& tasks,
                        const std::shared_ptr<outbox::Outbox>& box,
                        std::shared_ptr<vantor::client::VTClient> vtClient,
                        kdamqp::ConnectionPtr amqpConn, const std::string& rollingStockNumber);

}  // namespace dpx::alarms
