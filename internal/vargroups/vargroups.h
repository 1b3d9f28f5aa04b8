// The vargroup manager: makes sure that the service's variable group
// ("vargroup") exists on SDiag before the counters task reads its values.
//
//   auto manager = vargroups::NewVargroupManager(cfg.sdiag.url, cfg.counters.sdiag_endpoint,
//                                                cfg.counters.vargroup_name, names,
//                                                cfg.counters.max_vargroup_creation_attempts,
//                                                sdiag_client);
//   (*manager)->Start(loop, service_stop, tasks, [&] { counters->OpenGate(); });
//
// The manager lists the vargroups, creates the service's one when it is
// missing, and retries every 20 s during the first `maxRetries` × 20 s, then
// every 30 minutes. It calls `done` when the vargroup is known to exist or
// the stop signal fires, whichever comes first; its waits and its SDiag
// requests end at once on stop, so that a silent SDiag cannot hold up a
// shutdown.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/sdiag/sdiag_client.h"
#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/errors/result.h"

namespace dpx::vargroups {

// Waits between passes: during the fast retry window, and after it.
inline constexpr std::chrono::seconds kInitialVgCreationWait{20};
inline constexpr std::chrono::seconds kErrorVgCreationWait{1800};

// Results of the conversations.
extern const errors::Error ErrVargroupRetrieve;   // "vargroup retrieve failed"
extern const errors::Error ErrCreateRequest;      // "create request failed"
extern const errors::Error ErrVariableNotExists;  // "variable doesn't exist"

struct Vargroup {
  std::string name;
  std::vector<std::string> variables;
};

struct VargroupSource {
  std::string source;
  std::vector<Vargroup> vargroups;
};

// The list answer {"src":[{"source":..,"vargroups":[..]}]}; members not named
// here are ignored and missing ones read as empty.
errors::Result<std::vector<VargroupSource>> ParseVargroupList(const std::string& body);

class VargroupManager : public std::enable_shared_from_this<VargroupManager> {
 public:
  VargroupManager(std::string sdiag_vargroup_url, Vargroup vargroup_config, int max_retries,
                  sdiag::ClientPtr sdiag_client);

  // Each pass (list, then create when missing) runs on a worker of `loop`;
  // the waits between passes are loop timers that follow the loop's time.
  // `done` runs once, on the loop; the manager counts in `tasks` until then.
  void Start(async::Dispatcher& loop, const async::StopSignal& stop, async::TaskCounter& tasks,
             std::function<void()> done);

  // The waits between passes (tests shorten them).
  void SetWaits(std::chrono::nanoseconds initial, std::chrono::nanoseconds error) {
    initial_wait_ = initial;
    error_wait_ = error;
  }

  // One conversation each; exposed for tests. A request still open when
  // `stop` fires is abandoned at once and fails without a warning.
  errors::Result<std::vector<VargroupSource>> RetrieveVargroupList(
      const async::StopSignal& stop = async::Never()) const;
  bool FindVargroupByName(const std::vector<VargroupSource>& sources) const;
  errors::Error SendCreateVargroupRequest(const std::string& name,
                                          const std::vector<std::string>& variables,
                                          const async::StopSignal& stop = async::Never()) const;

  const std::string& URL() const { return sdiag_vargroup_url_; }

  // One pass (list, then create when missing); true when the vargroup
  // exists. Blocks for the SDiag requests.
  bool Pass(const async::StopSignal& stop) const;

 private:
  const std::string sdiag_vargroup_url_;
  const Vargroup vargroup_config_;
  const int max_retries_;
  const sdiag::ClientPtr sdiag_client_;
  std::chrono::nanoseconds initial_wait_ = kInitialVgCreationWait;
  std::chrono::nanoseconds error_wait_ = kErrorVgCreationWait;
};

// Checks the vargroup (a non-empty name, at least one variable) and joins the
// SDiag base URL with the endpoint path.
errors::Result<std::shared_ptr<VargroupManager>> NewVargroupManager(
    const std::string& sdiag_base_url, const std::string& endpoint, const std::string& name,
    std::vector<std::string> variables, int max_retries, sdiag::ClientPtr sdiag_client);

}  // namespace dpx::vargroups
