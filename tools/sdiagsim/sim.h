// A small stand-in for SDiag, the train's diagnostic server, for tests and
// for running the service on a development machine.
//
// It serves the conversations the service holds with SDiag:
//   GET  <vargroup path>          the vargroup list {"src":[{"source":..,"vargroups":[..]}]}
//   POST <vargroup path>          create a vargroup {"name":..,"variables":[..]}
//   GET  <vargroup path>/<name>   the vargroup's values, which change with every request
//   GET  <open events path>?src=S the events open on source S as UIC 559 XML
// and lets a test (or the command line) make each of them fail: another
// status, a body that is not what the service expects, or a slow answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/result.h"

namespace httplib {
class Server;
}

namespace dpx::sdiagsim {

enum class Endpoint { kList, kCreate, kValues, kOpenEvents };

// How an endpoint misbehaves; the default is not at all.
struct Fault {
  int status = 0;                      // answer with this status (0: the normal one)
  std::optional<std::string> body;     // answer with this body instead of the normal one
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

struct OpenEvent {
  std::string id;
  std::string lv;
  std::string veh;
  std::string fts;  // UTC without zone designator, e.g. 2024-03-07T04:06:07
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string vargroup_path = "/sdiag/vargroups";
  std::string openevents_path = "/sdiag/openevents";
  std::string source = "SDIAG";  // the source device of the vargroups
  // Variables SDiag knows; a vargroup naming another one is refused as SDiag
  // does ("<name> does not exists"). Empty: every name is known.
  std::set<std::string> known_variables;
  // Generated open events per source asked for (until SetOpenEvents).
  int events_per_source = 3;
  std::FILE* log = nullptr;  // one line per request; not owned
};

// One request as received.
struct Received {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class Simulator {
 public:
  explicit Simulator(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds and serves in a thread of its own; gives the bound port.
  errors::Result<int> Start();
  void Stop();
  std::string BaseURL() const;

  void SetFault(Endpoint endpoint, Fault fault);
  void ClearFaults();
  // A vargroup that exists already.
  void AddVargroup(const std::string& name, std::vector<std::string> variables);
  bool HasVargroup(const std::string& name) const;
  // Fixed values of a vargroup's variables instead of changing ones; a
  // variable may get no value or several.
  void SetValues(const std::string& name,
                 std::vector<std::pair<std::string, std::vector<std::uint64_t>>> values);
  void SetOpenEvents(const std::string& source, std::vector<OpenEvent> events);
  // A fault of the open events of one source only (before the endpoint's).
  void SetOpenEventsFault(const std::string& source, Fault fault);

  std::vector<Received> Requests() const;
  std::size_t CountRequests(Endpoint endpoint) const;
  // Waits until at least `count` requests reached the endpoint.
  bool WaitForRequests(Endpoint endpoint, std::size_t count,
                       std::chrono::nanoseconds timeout) const;

  // The UIC 559 document of open events (also used by tests and benchmarks).
  static std::string OpenEventsXML(const std::vector<OpenEvent>& events);

 private:
  struct Vargroup {
    std::vector<std::string> variables;
    std::optional<std::vector<std::pair<std::string, std::vector<std::uint64_t>>>> fixed;
    std::uint64_t reads = 0;
  };
  // Applies the endpoint's fault; true when it answered instead.
  bool Misbehave(Endpoint endpoint, std::string& body, int& status, std::string& content_type,
                 const std::string& source = "");
  void Record(Endpoint endpoint, Received r);

  Options options_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  const std::chrono::system_clock::time_point started_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<Endpoint, Fault> faults_;
  std::map<std::string, Fault> source_faults_;
  std::map<std::string, Vargroup> vargroups_;
  std::map<std::string, std::vector<OpenEvent>> open_events_;
  std::vector<Received> requests_;
  std::map<Endpoint, std::size_t> counts_;
};

}  // namespace dpx::sdiagsim
