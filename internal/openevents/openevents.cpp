/*
 * Polls the configured SDiag sources in turn, merges their answers, filters and converts them, and
 * hands the same list to two outputs. Run drives it all: RetrieveSource fetches and decodes,
 * filter and prepare reduce the events to code, category and open time, then SendVT and SendAMQP
 * each build their own message. A source that fails ends the cycle before anything is sent, so a
 * partial set never goes out. Both outputs share one timestamp and one sequence number, which Run
 * advances only after both have been tried.
 */
#include "internal/openevents/openevents.h"

#include <optional>

#include "internal/common/amqp.h"
#include "pkg/dpx_amqp/builders/common.h"
#include "pkg/dpx_amqp/builders/openevents_message_builder.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/kdamqp/message_builder.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/throttle.h"
#include "pkg/vantor/messages/builders.h"

namespace dpx::openevents {

// The header's extern declarations give these constants external linkage; a const at namespace
// scope would otherwise be local to its file.
const errors::Error ErrBadRequest = errors::New(
    "there is an error in the request or an error has occurred while processing the request");
const errors::Error ErrTooManyEvents = errors::New("too many open events");

namespace {

using TimePoint = std::chrono::system_clock::time_point;
namespace vm = vantor::messages;

// SDiag writes fTs in UTC, without a zone designator or, in some versions,
// with "Z".
std::optional<vm::Time> OpenTime(const std::string& fts) {
  // "2024-03-07T04:06:07" gets a "Z" appended, while a text that already ends in "Z" is parsed as
  // it is. The empty check comes first because back() on an empty string is undefined.
  auto t = vm::Time::Parse(!fts.empty() && fts.back() == 'Z' ? fts : fts + "Z");
  if (!t.ok()) return std::nullopt;
  return *t;
}

bool StartsWith(const std::string& s, std::string_view prefix) {
  // compare() clamps the length to what the string has, so "IN" against "INT" is simply unequal
  // and needs no length check.
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// With CAB2 mapped to 12, id E5 gives "E5_12"; without an entry it gives "E5_CAB2". An entry that
// exists but is empty counts as found and gives "E5_". The debug line shows an empty mapping code
// in both the missing and the empty case.
std::string MapEventCode(const std::string& id, const std::string& veh,
                         const std::map<std::string, std::string>& mapping) {
  auto it = mapping.find(veh);
  const std::string entry = it == mapping.end() ? "" : it->second;
  const std::string code = fmt::format("{}_{}", id, it == mapping.end() ? veh : entry);
  logging::Debug(fmt::format("Event ID: {} - Vehicle Code: {} - Mapping code: {} - Event Code: {}",
                             id, veh, entry, code));
  return code;
}

// The shore address is computed from the member rolling_stock_number_, since the parameter has
// been moved from by then. This depends on the header declaring that member before amqp_address_.
// The time source is kept by reference and must outlive the task.
RetrieveAndForwardOpenEventsTask::RetrieveAndForwardOpenEventsTask(
    const config::ServiceConfig& cfg, std::string vt_path, std::string rolling_stock_number,
    std::shared_ptr<vantor::client::VTClient> vt_client, kdamqp::ConnectionPtr amqp_conn,
    sdiag::ClientPtr sdiag_client, std::shared_ptr<const RE2> internal_events_regex,
    const async::TimeSource& time)
    : sdiag_url_(sdiag::JoinURL(cfg.sdiag.url, {cfg.open_events.sdiag_endpoint})),
      vt_path_(std::move(vt_path)),
      rolling_stock_number_(std::move(rolling_stock_number)),
      vt_client_(std::move(vt_client)),
      vt_enabled_(!cfg.features.vt_client_disabled),
      amqp_conn_(std::move(amqp_conn)),
      amqp_address_(dpx_amqp::builders::GetEventsAddress(rolling_stock_number_)),
      amqp_enabled_(!cfg.features.amqp_client_disabled),
      uic559_mapping_config_(cfg.events.uic559_mapping_config),
      internal_events_regex_(std::move(internal_events_regex)),
      sdiag_client_(std::move(sdiag_client)),
      sources_(cfg.open_events.sources),
      time_(time) {}

errors::Result<std::vector<alarms::Status>> RetrieveAndForwardOpenEventsTask::RetrieveSource(
    const std::string& source, const async::StopSignal& stop) const {
  auto req = sdiag::NewRequestWithSdiagHeaderAndQueryParams("GET", sdiag_url_, "application/xml",
                                                            {{"src", source}}, "");
  if (!req.ok()) return req.error();
  auto resp = sdiag_client_->Do(*req, stop);
  if (!resp.ok()) return resp.error();
  // Returned as the shared constant, without the URL or status that the other refused responses
  // report.
  if (resp->status == 400) return ErrBadRequest;
  if (resp->status != 200 && resp->status != 204) {
    return errors::Errorf("response code {} on {} request to {}", resp->status, req->method,
                          req->url);
  }
  // A good status says nothing about the body, so a failure while reading it is checked before the
  // text is decoded.
  if (resp->body_error) return resp->body_error;
  auto doc = alarms::XMLDecode(resp->body);
  if (!doc.ok()) return doc.error();
  return std::move(doc->StatusInfo.Status);
}

std::vector<alarms::Status> RetrieveAndForwardOpenEventsTask::filter(
    std::vector<alarms::Status> events) const {
  std::vector<alarms::Status> kept;
  kept.reserve(events.size());
  for (auto& e : events) {
    // Matches the start of the id and is case-sensitive, so an id such as "INT12" is dropped
    // whatever its vehicle.
    if (StartsWith(e.Id, "INT") || StartsWith(e.Id, "INF")) continue;
    // A null expression turns the vehicle check off. PartialMatch finds the pattern anywhere in
    // the text, so one meant for the start of the code must bring its own "^".
    if (internal_events_regex_ && RE2::PartialMatch(e.Veh, *internal_events_regex_)) {
      logging::Debug(fmt::format("ignoring 'U*' veh alarm open event: {}", e.Veh));
      continue;
    }
    kept.push_back(std::move(e));
  }
  return kept;
}

std::vector<RetrieveAndForwardOpenEventsTask::OpenEvent> RetrieveAndForwardOpenEventsTask::prepare(
    const std::vector<alarms::Status>& events) {
  std::vector<OpenEvent> out;
  out.reserve(events.size());
  for (const auto& e : events) {
    auto opened = OpenTime(e.Fts);
    if (!opened) {
      // The event is missing from both messages, but the others still go out. Logging through the
      // throttle changes a member, which is why this method is not const.
      unreadable_open_times_.Warning(fmt::format("failed to parse eventOpenTimestamp '{}'", e.Fts));
      continue;
    }
    out.push_back({MapEventCode(e.Id, e.Veh, uic559_mapping_config_), e.Lv, *opened});
  }
  return out;
}

// Returns true once the request has been handed to the client; the outcome of DoRequest is not
// looked at. An empty list is no special case: the document is then built without events.
bool RetrieveAndForwardOpenEventsTask::SendVT(const std::vector<OpenEvent>& events, TimePoint now) {
  if (!vt_enabled_ || !vt_client_) return false;
  auto header = vm::NewHeaderBuilder()
                    .WithMessageType(vm::kTypeOpenEvents)
                    .WithDesignation(rolling_stock_number_)
                    .WithSequenceNumber(sequence_number_)
                    .WithCreationTime(vm::Time(now))
                    .Build();
  if (!header.ok()) return false;
  auto device = vm::NewOpenEventsBuilder();
  device.WithDeviceName(kReportedBy).WithEventTimestamp(vm::Time(now));
  for (const auto& e : events) {
    auto event = vm::NewOpenEventBuilder()
                     .WithEventCode(e.code)
                     .WithCategory(e.category)
                     .WithEventOpenTimestamp(e.opened)
                     .Build();
    // One event that cannot be built gives up the whole document, so VT is not sent an incomplete
    // set.
    if (!event.ok()) return false;
    device.AddOpenEvent(std::move(*event));
  }
  auto built = device.Build();
  if (!built.ok()) return false;
  auto doc = vm::NewOpenEventsMessageBuilder()
                 .WithHeader(std::move(*header))
                 .AddOpenEvents(std::move(*built))
                 .Build();
  if (!doc.ok()) return false;
  vt_client_->DoRequest(
      {vt_path_, "PUT", std::make_shared<const vm::OpenEventsMessage>(std::move(*doc)), false});
  return true;
}

bool RetrieveAndForwardOpenEventsTask::SendAMQP(const async::StopSignal& stop,
                                                const std::vector<OpenEvent>& events,
                                                TimePoint now) {
  namespace b = dpx_amqp::builders;
  // Stays false unless Send reports no error, so a missing connection and a message that cannot be
  // built both count as not sent.
  bool ok = false;
  auto payload = b::NewOpenEventMessageBuilder();
  payload.WithCreatedTimestamp(now).WithReportedBy(kReportedBy);
  for (const auto& e : events) {
    // The two clocks' durations may differ in resolution, so the time is converted explicitly to
    // that of the system clock.
    payload.AddOpenEvent(e.code, TimePoint(std::chrono::duration_cast<TimePoint::duration>(
                                     e.opened.Time().time_since_epoch())));
  }
  if (amqp_conn_) {
    auto message = kdamqp::NewMessageBuilder()
                       .WithTo(amqp_address_)
                       .WithSubject(amqp_address_)
                       .WithCreationTimestamp(now)
                       .WithTTL(kTimeToLive)
                       .WithPriority(b::kNormalMessagePriority)
                       .WithDurability(true)
                       .WithProperty("x-generated-by", "dpx_ztr")
                       .WithProperty("sequence", static_cast<std::int64_t>(sequence_number_))
                       .WithProperty("designation", b::Designation(rolling_stock_number_))
                       .WithProperty("dpx-message-type", "openevents")
                       .WithPayload(payload.Build())
                       .Build();
    if (message.ok()) {
      kdamqp::SenderOptions options;
      options.name = kLinkName;
      options.durability = kdamqp::Durability::kUnsettledState;
      options.target_durability = kdamqp::Durability::kUnsettledState;
      // Send returns an error that is true on failure, hence the negation.
      ok = !amqp_conn_->Send(stop, kLinkName, amqp_address_, *message, options);
    }
  }
  // Without a connection (none could be set up) the shore counts as
  // unavailable: the send fails like any other.
  common::AMQPIncrementRate(ok ? "openevents_sent_ok" : "openevents_sent_nok");
  return ok;
}

// Failed sends do not show in the result: the errors returned here come from retrieval or from the
// event limit.
errors::Error RetrieveAndForwardOpenEventsTask::Run(const async::StopSignal& stop) {
  std::vector<alarms::Status> all;
  for (const auto& source : sources_) {
    logging::Debug(fmt::format("Requesting pending alarms data from the {}", source));
    auto events = RetrieveSource(source, stop);
    // A poll broken off by the shutdown says nothing about SDiag, so it is not reported to the
    // flow board.
    if (!stop.IsStopped())
      flowboard::Default().Polled(flowboard::Source::kSDiagOpenEvents, events.error());
    // A request cut short by the shutdown is no failure worth a line.
    if (!events.ok()) return stop.IsStopped() ? errors::Error{} : events.error();
    // Checked before the events are merged and before filtering, so internal events count too.
    // Exactly 10,000 pass; 9,900 plus 200 end the cycle with nothing sent.
    if (all.size() + events->size() > kMaxOpenEvents) {
      return errors::Wrap(ErrTooManyEvents,
                          errors::Errorf("more than {} in one cycle", kMaxOpenEvents));
    }
    all.insert(all.end(), std::make_move_iterator(events->begin()),
               std::make_move_iterator(events->end()));
  }
  const auto kept = prepare(filter(std::move(all)));
  const auto now = time_.SystemTime();
  bool sent = SendVT(kept, now);
  // SendAMQP stands on the left of the "||" so that it runs even when VT has already accepted the
  // document; the other way round, the shore would be skipped.
  if (amqp_enabled_) sent = SendAMQP(stop, kept, now) || sent;
  // One successful output is enough to advance. If VT takes number 5 and the shore send fails,
  // both get 6 next and the shore misses 5; if both fail, 5 is used again.
  if (sent) ++sequence_number_;
  return {};
}

// Leaves out the time source, so the task runs on the real clock; a test that needs another one
// calls the constructor.
std::shared_ptr<RetrieveAndForwardOpenEventsTask> NewRetrieveAndForwardOpenEventsTask(
    const config::ServiceConfig& cfg, std::string vt_path, std::string rolling_stock_number,
    std::shared_ptr<vantor::client::VTClient> vt_client, kdamqp::ConnectionPtr amqp_conn,
    sdiag::ClientPtr sdiag_client, std::shared_ptr<const RE2> internal_events_regex) {
  return std::make_shared<RetrieveAndForwardOpenEventsTask>(
      cfg, std::move(vt_path), std::move(rolling_stock_number), std::move(vt_client),
      std::move(amqp_conn), std::move(sdiag_client), std::move(internal_events_regex));
}

}  // namespace dpx::openevents
