// The counters task: every cycle it reads the current values of the
// service's vargroup from SDiag and forwards them as a performance-counters
// document to VT and as an enumeration message to the shore, both with the
// same sequence number.
//
// It runs under the periodic-task runner ("counters"), gated by the vargroup
// manager, one cycle at a time, so its sequence number needs no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/service_config.h"
#include "internal/sdiag/sdiag_client.h"
#include "pkg/async/periodic_task.h"
#include "pkg/async/time_source.h"
#include "pkg/dpx_amqp/enumeration_files/enumeration_files.h"
#include "pkg/kdamqp/interface.h"
#include "pkg/logging/throttle.h"
#include "pkg/vantor/client/client.h"

namespace dpx::counters {

inline constexpr char kTaskName[] = "counters";
inline constexpr char kLinkName[] = "dpx-ztr-counters";
inline constexpr std::chrono::hours kTimeToLive{3};

extern const errors::Error ErrBadRequest;  // "there is an error in the request or an error
                                           // has occurred while processing the request"
extern const errors::Error ErrReadBody;    // "could not read body from received message"
extern const errors::Error ErrUnmarshal;   // "could not unmarshal received message"
extern const errors::Error ErrNoSource;    // "no source in vargroup values answer"

// One variable of the values answer.
struct Variable {
  std::string name;
  std::int64_t quality = 0;
  std::vector<std::uint32_t> value;  // exactly one element is expected
};

// What a cycle uses of the values answer: its first source.
struct CountersData {
  std::string source;
  std::string vargroup;
  std::vector<Variable> variables;
};

// Reads the values answer {"src":[{"source":..,"vargroup":{"name":..,
// "variables":[{"name":..,"quality":..,"value":[..]}]}}]}; members not named
// here are ignored, missing ones read as empty; an answer without any source
// fails with ErrNoSource.
errors::Result<CountersData> ParseVargroupValues(const std::string& body);

class RetrieveAndForwardCountersTask final : public async::Task {
 public:
  RetrieveAndForwardCountersTask(const config::ServiceConfig& cfg, std::string vt_path,
                                 std::string rolling_stock_number,
                                 std::shared_ptr<vantor::client::VTClient> vt_client,
                                 kdamqp::ConnectionPtr amqp_conn,
                                 dpx_amqp::enumeration_files::EnumerationList enumerations,
                                 sdiag::ClientPtr sdiag_client,
                                 const async::TimeSource& time = async::RealTimeSource());

  errors::Error Run(const async::StopSignal& stop) override;
  void Stop() override {}

  std::uint64_t SequenceNumber() const { return sequence_number_; }

 private:
  // The request ends at once, failing, when `stop` fires.
  errors::Result<CountersData> RetrieveCounters(const async::StopSignal& stop) const;
  bool SendVT(const CountersData& data, std::chrono::system_clock::time_point now);
  errors::Error SendAMQP(const async::StopSignal& stop, const CountersData& data,
                         std::chrono::system_clock::time_point now);

  const std::string sdiag_url_;
  const std::string vt_path_;
  const std::string rolling_stock_number_;
  const std::string vargroup_name_;
  const std::shared_ptr<vantor::client::VTClient> vt_client_;
  const bool vt_enabled_;
  const kdamqp::ConnectionPtr amqp_conn_;
  const std::string amqp_address_;
  const bool amqp_enabled_;
  const dpx_amqp::enumeration_files::EnumerationList enumerations_;  // the first file only
  std::uint64_t sequence_number_ = 1;
  const sdiag::ClientPtr sdiag_client_;
  const async::TimeSource& time_;
  // One answer can carry any number of variables with the wrong number of
  // values: one line a minute per kind.
  logging::LogThrottle multiple_values_;
  logging::LogThrottle no_value_;
};

// `enumerations` are the counters files of counters.specification_version;
// only the first is used.
std::shared_ptr<RetrieveAndForwardCountersTask> NewRetrieveAndForwardCountersTask(
    const config::ServiceConfig& cfg, std::string vt_path, std::string rolling_stock_number,
    std::shared_ptr<vantor::client::VTClient> vt_client, kdamqp::ConnectionPtr amqp_conn,
    const dpx_amqp::enumeration_files::EnumerationList& enumerations,
    sdiag::ClientPtr sdiag_client);

}  // namespace dpx::counters
