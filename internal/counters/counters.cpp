/*
 * Fetches one JSON answer from SDiag, reduces it to the variables of its first source and sends
 * these on in two forms, a VT document and an AMQP message. Run drives a cycle: RetrieveCounters
 * makes the request and has ParseVargroupValues read the body, then SendVT and SendAMQP each apply
 * their own rule to variables without exactly one value. Both senders read the same sequence
 * number and get the same time stamp, and the number is raised only after both are through, so the
 * two messages of a cycle can be matched. ErrNoSource is compared against on the way up, because
 * an answer without counters is treated differently from an unreadable one.
 */
#include "internal/counters/counters.h"

#include <fmt/ranges.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "internal/common/amqp.h"
#include "pkg/dpx_amqp/builders/common.h"
#include "pkg/dpx_amqp/builders/counter_message_builder.h"
#include "pkg/dpx_amqp/enumeration_files/enumeration_list.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/kdamqp/message_builder.h"
#include "pkg/logging/logger.h"
#include "pkg/vantor/messages/builders.h"

namespace dpx::counters {

// A const at namespace scope is local to its file unless declared extern before; the declarations
// in counters.h give these four external linkage, so the header has to stay included here.
const errors::Error ErrBadRequest = errors::New(
    "there is an error in the request or an error has occurred while processing the request");
const errors::Error ErrReadBody = errors::New("could not read body from received message");
const errors::Error ErrUnmarshal = errors::New("could not unmarshal received message");
const errors::Error ErrNoSource = errors::New("no source in vargroup values answer");

namespace {

using TimePoint = std::chrono::system_clock::time_point;
namespace vm = vantor::messages;

// "[5 7]", as the log lines print a list of values.
std::string Values(const std::vector<std::uint32_t>& values) {
  return fmt::format("[{}]", fmt::join(values, " "));
}

// A member that is null counts as missing, so {"name":null} reads like {}. The pointer refers into
// `object` and is valid only as long as that document lives.
const nlohmann::json* Find(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The shapes the answer must have where it has the member at all.
errors::Error Expect(bool ok, std::string_view what) {
  // An empty Error tests as false, which lets callers write `if (auto err = Expect(...)) return
  // err;` and go on when the type fits.
  return ok ? errors::Error() : errors::Errorf("{} has the wrong type", what);
}

}  // namespace

errors::Result<CountersData> ParseVargroupValues(const std::string& body) {
  // Comes before the parser, so a body nested too deeply is turned away before any document is
  // built from it.
  if (auto err = sdiag::CheckJSONDepth(body)) return err;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Parse exceptions end here; callers only ever have to look at the Result.
    return errors::New(e.what());
  }
  if (auto err = Expect(doc.is_object(), "the answer")) return err;
  const auto* src = Find(doc, "src");
  if (src == nullptr) return ErrNoSource;
  if (auto err = Expect(src->is_array(), "\"src\"")) return err;
  // Has to precede the [0] below: indexing an empty const array is undefined.
  if (src->empty()) return ErrNoSource;
  const auto& first = (*src)[0];
  if (auto err = Expect(first.is_object(), "a source")) return err;
  CountersData out;
  if (const auto* s = Find(first, "source")) {
    if (auto err = Expect(s->is_string(), "\"source\"")) return err;
    out.source = s->get<std::string>();
  }
  const auto* group = Find(first, "vargroup");
  // A source without a vargroup is a success with no variables, not ErrNoSource:
  // {"src":[{"source":"S2"}]} gives source "S2" and an empty list.
  if (group == nullptr) return out;
  if (auto err = Expect(group->is_object(), "\"vargroup\"")) return err;
  if (const auto* n = Find(*group, "name")) {
    if (auto err = Expect(n->is_string(), "the vargroup's \"name\"")) return err;
    out.vargroup = n->get<std::string>();
  }
  const auto* vars = Find(*group, "variables");
  if (vars == nullptr) return out;
  if (auto err = Expect(vars->is_array(), "\"variables\"")) return err;
  for (const auto& v : *vars) {
    if (auto err = Expect(v.is_object(), "a variable")) return err;
    Variable var;
    if (const auto* n = Find(v, "name")) {
      if (auto err = Expect(n->is_string(), "a variable's \"name\"")) return err;
      var.name = n->get<std::string>();
    }
    if (const auto* q = Find(v, "quality")) {
      // Signed and unsigned integers both pass; a fraction such as 1.5 fails the whole answer.
      if (auto err = Expect(q->is_number_integer(), "\"quality\"")) return err;
      var.quality = q->get<std::int64_t>();
    }
    if (const auto* values = Find(v, "value")) {
      if (auto err = Expect(values->is_array(), "\"value\"")) return err;
      for (const auto& x : *values) {
        // The parser stores non-negative integers as unsigned, so -1, 1.5 and "x" fail the first
        // test, and the 64-bit read in the second happens only for a number it fits. 4294967295
        // passes, 4294967296 does not. A single bad value rejects the whole answer, so no cycle
        // sends part of a malformed one.
        if (!x.is_number_unsigned() ||
            x.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
          return errors::Errorf("value {} of variable {} is not an unsigned 32-bit integer",
                                x.dump(), var.name);
        }
        var.value.push_back(static_cast<std::uint32_t>(x.get<std::uint64_t>()));
      }
    }
    out.variables.push_back(std::move(var));
  }
  return out;
}

// Members are initialised in the order the header declares them, and amqp_address_ is computed
// from the member rolling_stock_number_ because the parameter has been moved from by then; keep
// that member declared first. The enumerations are cut to the first file, with the empty case
// split off because front() needs an element. `time` is kept as a reference, so the source must
// outlive the task.
RetrieveAndForwardCountersTask::RetrieveAndForwardCountersTask(
    const config::ServiceConfig& cfg, std::string vt_path, std::string rolling_stock_number,
    std::shared_ptr<vantor::client::VTClient> vt_client, kdamqp::ConnectionPtr amqp_conn,
    dpx_amqp::enumeration_files::EnumerationList enumerations, sdiag::ClientPtr sdiag_client,
    const async::TimeSource& time)
    : sdiag_url_(sdiag::JoinURL(cfg.sdiag.url, {cfg.counters.sdiag_endpoint})),
      vt_path_(std::move(vt_path)),
      rolling_stock_number_(std::move(rolling_stock_number)),
      vargroup_name_(cfg.counters.vargroup_name),
      vt_client_(std::move(vt_client)),
      vt_enabled_(!cfg.features.vt_client_disabled),
      amqp_conn_(std::move(amqp_conn)),
      amqp_address_(dpx_amqp::builders::GetCountersAddress(rolling_stock_number_)),
      amqp_enabled_(!cfg.features.amqp_client_disabled),
      enumerations_(enumerations.empty()
                        ? dpx_amqp::enumeration_files::EnumerationList{}
                        : dpx_amqp::enumeration_files::EnumerationList{enumerations.front()}),
      sdiag_client_(std::move(sdiag_client)),
      time_(time) {}

errors::Result<CountersData> RetrieveAndForwardCountersTask::RetrieveCounters(
    const async::StopSignal& stop) const {
  const std::string url = sdiag::JoinURL(sdiag_url_, {vargroup_name_});
  logging::Debug(fmt::format("Retrieving vargroup values from {}", url));
  auto req = sdiag::NewRequestWithSdiagHeaders("GET", url, sdiag::kMediaType, "");
  if (!req.ok()) return req.error();
  auto resp = sdiag_client_->Do(*req, stop);
  if (!resp.ok()) return resp.error();
  // Only 400 and 404 are decided by status. Any other status falls through to the body, so a 500
  // with a readable answer still yields counters. A 404 is reported as an unknown vargroup even if
  // its body could not be read, since the body is looked at later.
  if (resp->status == 400) return ErrBadRequest;
  if (resp->status == 404) {
    return errors::Errorf("specified vargroup '{}' has not been found", vargroup_name_);
  }
  if (resp->body_error) {
    logging::Warning("Could not read body from received message" + resp->body_error.Message(),
                     {{"error", resp->body_error}});
    return ErrReadBody;
  }
  auto data = ParseVargroupValues(resp->body);
  if (!data.ok()) {
    // An answer without a source is well-formed: it carries no counters.
    if (data.error() == ErrNoSource) return data.error();
    logging::Warning("Could not unmarshal received message" + data.error().Message(),
                     {{"error", data.error()}});
    // The parser's detail goes to the log line above only; the caller gets this fixed error.
    return ErrUnmarshal;
  }
  return data;
}

// True means the document was built and handed to the client; it says nothing about delivery.
// False leaves it to the shore step whether the sequence number rises.
bool RetrieveAndForwardCountersTask::SendVT(const CountersData& data, TimePoint now) {
  auto header = vm::NewHeaderBuilder()
                    .WithMessageType(vm::kTypeCounters)
                    .WithDesignation(rolling_stock_number_)
                    .WithSequenceNumber(sequence_number_)
                    .WithCreationTime(vm::Time(now))
                    .Build();
  auto device = vm::NewDeviceBuilder().WithName(data.source).Build();
  auto builder = vm::NewCountersMessageBuilder();
  // A header or device that failed to build is left out here, and builder.Build() below decides
  // what becomes of the document.
  if (header.ok()) builder.WithHeader(std::move(*header));
  if (device.ok()) builder.WithDevice(std::move(*device));
  builder.WithCounterTimestamp(vm::Time(now));
  for (const auto& v : data.variables) {
    // Several values still produce a counter, from the first one: {5, 7} is sent as 5 after the
    // warning. A variable without a value must be skipped, since front() on an empty vector is
    // undefined.
    if (v.value.size() > 1) {
      multiple_values_.Warning(
          fmt::format("expected exactly one value for variable '{}', but found "
                      "multiple: {}",
                      v.name, Values(v.value)));
    } else if (v.value.empty()) {
      no_value_.Warning(
          fmt::format("expected exactly one value for variable '{}', but found none", v.name));
      continue;
    }
    // A float holds every integer only up to 16777216 (2^24); larger ones are rounded, so
    // 4294967295 becomes 4294967296. The AMQP message carries the exact integer.
    builder.AddCounter({v.name, static_cast<float>(v.value.front())});
  }
  auto doc = builder.Build();
  if (!doc.ok()) {
    logging::Error("failed to build VT Counters message, not sending message to VT",
                   {{"error", doc.error()}});
    return false;
  }
  vt_client_->DoRequest(
      {vt_path_, "PUT", std::make_shared<const vm::CountersMessage>(std::move(*doc)), false});
  return true;
}

// Looks the values up by name, because the enumeration file and not the answer decides which
// counters are sent and in what order. An empty Error also covers the case that there was nothing
// to send.
errors::Error RetrieveAndForwardCountersTask::SendAMQP(const async::StopSignal& stop,
                                                       const CountersData& data, TimePoint now) {
  namespace b = dpx_amqp::builders;
  namespace ef = dpx_amqp::enumeration_files;
  std::map<std::string, std::uint32_t> table;
  for (const auto& v : data.variables) {
    // Stricter than SendVT: {5, 7} is left out here instead of being sent as 5. If a name occurs
    // twice with one value each, the later value wins.
    if (v.value.size() == 1) {
      table[v.name] = v.value.front();
    } else if (v.value.size() > 1) {
      logging::Debug(
          fmt::format("expected exactly one value for variable '{}', but found multiple: {}",
                      v.name, Values(v.value)));
    } else {
      logging::Debug(
          fmt::format("expected exactly one value for variable '{}', but found none", v.name));
    }
  }
  if (table.empty()) {
    logging::Debug("empty counters message ignored for amqp");
    // Run takes this for success, so the sequence number rises although nothing went out.
    return {};
  }
  std::vector<errors::Error> failures;
  for (const auto& file : enumerations_) {
    // A lambda so that each step can leave with a return while logging, collecting and rate
    // counting stay in one place below, and a failure does not end the loop.
    auto send = [&]() -> errors::Error {
      auto [list, err] = ef::MakeEnumerationList(
          [&](const std::string& name) -> errors::Result<proton::value> {
            // A name the answer lacks becomes an empty value that keeps its place: for the fields
            // A, B, C without a B, the list is [A, null, C]. Values whose names are not in the
            // file are never asked for.
            auto it = table.find(name);
            return it == table.end() ? proton::value() : proton::value(it->second);
          },
          file);
      // Tells a partial conversion from a total one: with an error and at least one value the
      // message still goes out, with an error and none the file fails. Without an error the list
      // is sent even if all its entries are empty.
      bool any = false;
      for (const auto& v : list) any = any || !v.empty();
      if (err && any) {
        logging::Warning("failed to convert some counters to AMQP payload, sending the rest",
                         {{"error", err}});
      } else if (err) {
        return errors::Annotate("failed to convert all counters to AMQP payload", err);
      }
      auto payload = b::NewCounterMessageBuilder()
                         .WithEnumeration(file.header.identifier)
                         .WithCreatedTimestamp(now)
                         .WithCountersList(list)
                         .Build();
      auto message = kdamqp::NewMessageBuilder()
                         .WithTo(amqp_address_)
                         .WithSubject(amqp_address_)
                         .WithCreationTimestamp(now)
                         .WithTTL(kTimeToLive)
                         .WithPriority(b::kNormalMessagePriority)
                         .WithProperty("x-generated-by", "dpx_ztr")
                         .WithProperty("sequence", static_cast<std::int64_t>(sequence_number_))
                         .WithProperty("designation", b::Designation(rolling_stock_number_))
                         .WithPayload(payload)
                         .Build();
      if (!message.ok()) return message.error();
      // Without a connection (none could be set up) the shore counts as
      // unavailable.
      if (!amqp_conn_) return kdamqp::ErrNoConnection;
      kdamqp::SenderOptions options;
      options.name = kLinkName;
      options.durability = kdamqp::Durability::kUnsettledState;
      options.target_durability = kdamqp::Durability::kUnsettledState;
      return amqp_conn_->Send(stop, kLinkName, amqp_address_, *message, options);
    };
    auto err = send();
    if (err) {
      logging::Warning(fmt::format("Failed to send counters for enumeration file '{}' via amqp",
                                   file.header.identifier),
                       {{"error", err}});
      failures.push_back(err);
    }
    common::AMQPIncrementRate(err ? "counters_sent_nok" : "counters_sent_ok");
  }
  return errors::Join(failures);
}

// Only a failed retrieval becomes the result of the run. Failed sends are logged where they
// happen, and the run still returns no error.
errors::Error RetrieveAndForwardCountersTask::Run(const async::StopSignal& stop) {
  logging::Debug("Requesting performance counter data from the sDIAG");
  auto data = RetrieveCounters(stop);
  if (!stop.IsStopped()) {  // an answer without a source still shows SDiag reachable
    flowboard::Default().Polled(flowboard::Source::kSDiagCounters,
                                data.error() == ErrNoSource ? errors::Error() : data.error());
  }
  // A request cut short by the shutdown is no failure worth a line.
  if (!data.ok() && stop.IsStopped()) return {};
  if (!data.ok()) {
    logging::Error("failed to retrieve counters data, not sending counters message",
                   {{"error", data.error()}});
    return data.error();
  }
  // Read once, so that both messages of the cycle carry the same time.
  const auto now = time_.SystemTime();
  bool sent = false;
  if (vt_enabled_ && vt_client_) sent = SendVT(*data, now);
  // The call stands left of ||, so the shore step runs even when VT has already succeeded; with
  // the operands swapped it would be skipped.
  if (amqp_enabled_) sent = !SendAMQP(stop, *data, now) || sent;
  // One successful step is enough. If neither succeeds, the next cycle uses the same number again;
  // if only VT does, the shore misses a number.
  if (sent) ++sequence_number_;
  return {};
}

// Leaves the time source at its default, real time; a caller that needs another clock uses the
// constructor.
std::shared_ptr<RetrieveAndForwardCountersTask> NewRetrieveAndForwardCountersTask(
    const config::ServiceConfig& cfg, std::string vt_path, std::string rolling_stock_number,
    std::shared_ptr<vantor::client::VTClient> vt_client, kdamqp::ConnectionPtr amqp_conn,
    const dpx_amqp::enumeration_files::EnumerationList& enumerations,
    sdiag::ClientPtr sdiag_client) {
  return std::make_shared<RetrieveAndForwardCountersTask>(
      cfg, std::move(vt_path), std::move(rolling_stock_number), std::move(vt_client),
      std::move(amqp_conn), enumerations, std::move(sdiag_client));
}

}  // namespace dpx::counters
