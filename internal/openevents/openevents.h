// The open-events task: every cycle it asks SDiag for the events open right
// now on each configured source (UIC 559 XML), drops the service-internal
// ones, gives each a train-wide event code and forwards the whole set as one
// open-events document to VT and one open-events message to the shore, both
// with the same sequence number.
//
// It runs under the periodic-task runner ("openevents"), one cycle at a time,
// so its sequence number needs no lock.
#pragma once

#include <re2/re2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/alarms/uic50405/uic50405.h"
#include "internal/config/service_config.h"
#include "internal/sdiag/sdiag_client.h"
#include "pkg/async/periodic_task.h"
#include "pkg/async/time_source.h"
#include "pkg/kdamqp/interface.h"
#include "pkg/logging/throttle.h"
#include "pkg/vantor/client/client.h"
#include "pkg/vantor/messages/messages.h"

namespace dpx::openevents {

inline constexpr char kTaskName[] = "openevents";
// The device name of the VT document and "reported_by" of the shore message.
inline constexpr char kReportedBy[] = "HMI,SDIAG";
inline constexpr char kLinkName[] = "dpx-ztr-openevents";
inline constexpr std::chrono::hours kTimeToLive{3};
// More open events than this in one cycle (all sources together) end the
// cycle with an error: the train has a few hundred at most.
inline constexpr std::size_t kMaxOpenEvents = 10'000;

extern const errors::Error ErrBadRequest;     // "there is an error in the request or an error
                                              // has occurred while processing the request"
extern const errors::Error ErrTooManyEvents;  // "too many open events"

// `id` + "_" + the mapped vehicle code (`veh` itself when the table has none).
std::string MapEventCode(const std::string& id, const std::string& veh,
                         const std::map<std::string, std::string>& mapping);

class RetrieveAndForwardOpenEventsTask final : public async::Task {
 public:
  RetrieveAndForwardOpenEventsTask(const config::ServiceConfig& cfg, std::string vt_path,
                                   std::string rolling_stock_number,
                                   std::shared_ptr<vantor::client::VTClient> vt_client,
                                   kdamqp::ConnectionPtr amqp_conn, sdiag::ClientPtr sdiag_client,
                                   std::shared_ptr<const RE2> internal_events_regex,
                                   const async::TimeSource& time = async::RealTimeSource());

  errors::Error Run(const async::StopSignal& stop) override;
  void Stop() override {}

  std::uint64_t SequenceNumber() const { return sequence_number_; }

 private:
  // An event that passed the filter, as both messages carry it.
  struct OpenEvent {
    std::string code;
    std::string category;
    vantor::messages::Time opened;
  };

  // The request ends at once, failing, when `stop` fires.
  errors::Result<std::vector<alarms::Status>> RetrieveSource(const std::string& source,
                                                             const async::StopSignal& stop) const;
  std::vector<alarms::Status> filter(std::vector<alarms::Status> events) const;
  // The events with their codes and open times; one whose open time cannot
  // be read is left out.
  std::vector<OpenEvent> prepare(const std::vector<alarms::Status>& events);
  bool SendVT(const std::vector<OpenEvent>& events, std::chrono::system_clock::time_point now);
  bool SendAMQP(const async::StopSignal& stop, const std::vector<OpenEvent>& events,
                std::chrono::system_clock::time_point now);

  const std::string sdiag_url_;
  const std::string vt_path_;
  const std::string rolling_stock_number_;
  const std::shared_ptr<vantor::client::VTClient> vt_client_;
  const bool vt_enabled_;
  const kdamqp::ConnectionPtr amqp_conn_;
  const std::string amqp_address_;
  const bool amqp_enabled_;
  const std::map<std::string, std::string> uic559_mapping_config_;
  const std::shared_ptr<const RE2> internal_events_regex_;
  std::uint64_t sequence_number_ = 1;
  const sdiag::ClientPtr sdiag_client_;
  const std::vector<std::string> sources_;
  const async::TimeSource& time_;
  // Every open event can carry an unreadable time: one line a minute.
  logging::LogThrottle unreadable_open_times_;
};

std::shared_ptr<RetrieveAndForwardOpenEventsTask> NewRetrieveAndForwardOpenEventsTask(
    const config::ServiceConfig& cfg, std::string vt_path, std::string rolling_stock_number,
    std::shared_ptr<vantor::client::VTClient> vt_client, kdamqp::ConnectionPtr amqp_conn,
    sdiag::ClientPtr sdiag_client, std::shared_ptr<const RE2> internal_events_regex);

}  // namespace dpx::openevents
