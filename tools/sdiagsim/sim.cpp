/*
 * Plays an SDiag over HTTP with all its state in memory. Each handler first records the request,
 * then builds the normal answer and lets Misbehave delay or replace it; creating a vargroup asks
 * Misbehave first, so that a refused request stores nothing. Handlers run on server threads while
 * a test calls the setters and counters, so the shared maps are guarded by one mutex, and one
 * condition variable wakes both those who wait for requests and answers held back by a delay.
 * Start must succeed before BaseURL is of use.
 */
#include "tools/sdiagsim/sim.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "internal/alarms/pam559.h"

namespace dpx::sdiagsim {
namespace {

using alarms::pam559::XMLEscape;

const char* Name(Endpoint e) {
  switch (e) {
    case Endpoint::kList:
      return "vargroup-list";
    case Endpoint::kCreate:
      return "vargroup-create";
    case Endpoint::kValues:
      return "vargroup-values";
    case Endpoint::kOpenEvents:
      return "openevents";
  }
  // Reached only by a value that is no enumerator.
  return "?";
}

}  // namespace

// Only id, level, vehicle and start time vary; the other attributes and the speed value are fixed.
// The four texts are escaped because they may come from a test or a request. No events give an
// empty StatusInfo, still a complete document.
std::string Simulator::OpenEventsXML(const std::vector<OpenEvent>& events) {
  std::string doc =
      R"(<?xml version="1.0" encoding="UTF-8"?>)"
      R"(<DiagnosticDataTransmission xmlns="urn:uic:559" schemaVer="00.02"><StatusInfo>)";
  for (const auto& e : events) {
    doc += fmt::format(R"(<Status id="{}" lv="{}" tp="1" veh="{}" st="1" fTs="{}" nb="1">)"
                       R"(<EnvD id="ENV" ver="1"><Data id="speed" val="12"/></EnvD></Status>)",
                       XMLEscape(e.id), XMLEscape(e.lv), XMLEscape(e.veh), XMLEscape(e.fts));
  }
  doc += "</StatusInfo></DiagnosticDataTransmission>";
  return doc;
}

// The start time is taken once here, so generated open events keep the same time stamp from one
// request to the next.
Simulator::Simulator(Options options)
    : options_(std::move(options)), started_(std::chrono::system_clock::now()) {}

// Destroying a std::thread that is still joinable would terminate the process.
Simulator::~Simulator() { Stop(); }

std::string Simulator::BaseURL() const { return fmt::format("http://{}:{}", options_.host, port_); }

// Replaces the endpoint's earlier fault as a whole; a delay set before does not survive a new
// fault that has only a status.
void Simulator::SetFault(Endpoint endpoint, Fault fault) {
  std::lock_guard lock(mu_);
  faults_[endpoint] = std::move(fault);
}

// An answer already waiting out its delay works on its own copy of the fault and is not released
// by this.
void Simulator::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
  source_faults_.clear();
}

// Adds the group or replaces its variables, without the checks a POST goes through. The read count
// and fixed values of an existing group stay.
void Simulator::AddVargroup(const std::string& name, std::vector<std::string> variables) {
  std::lock_guard lock(mu_);
  vargroups_[name].variables = std::move(variables);
}

bool Simulator::HasVargroup(const std::string& name) const {
  std::lock_guard lock(mu_);
  return vargroups_.count(name) > 0;
}

// Creates the group when it is new, then with no variables in the list answer. From now on reads
// return these values instead of the counters.
void Simulator::SetValues(const std::string& name,
                          std::vector<std::pair<std::string, std::vector<std::uint64_t>>> values) {
  std::lock_guard lock(mu_);
  vargroups_[name].fixed = std::move(values);
}

void Simulator::SetOpenEventsFault(const std::string& source, Fault fault) {
  std::lock_guard lock(mu_);
  source_faults_[source] = std::move(fault);
}

// An empty list is an answer of its own, no open events; a source without an entry gets generated
// ones.
void Simulator::SetOpenEvents(const std::string& source, std::vector<OpenEvent> events) {
  std::lock_guard lock(mu_);
  open_events_[source] = std::move(events);
}

std::vector<Received> Simulator::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t Simulator::CountRequests(Endpoint endpoint) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(endpoint);
  return it == counts_.end() ? 0 : it->second;
}

// Counts from construction on, not from this call: after three requests, waiting for the next one
// means count 4. A request counts when it arrives, so its answer may still be on the way when this
// returns true.
bool Simulator::WaitForRequests(Endpoint endpoint, std::size_t count,
                                std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    auto it = counts_.find(endpoint);
    return it != counts_.end() && it->second >= count;
  });
}

// The line is written before the request is counted, so whoever WaitForRequests wakes finds it in
// the log already.
void Simulator::Record(Endpoint endpoint, Received r) {
  if (options_.log != nullptr) {
    std::string line = fmt::format("{} {} {}", Name(endpoint), r.method, r.path);
    for (const auto& [k, v] : r.query) line += fmt::format(" {}={}", k, v);
    std::fprintf(options_.log, "%s\n", line.c_str());
    std::fflush(options_.log);
  }
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
  ++counts_[endpoint];
  cv_.notify_all();
}

// On entry the references hold the normal answer, and a fault overwrites only what it sets. The
// result is true only when the body was replaced; a fault with just a status returns false, so
// callers must look at `status` too.
bool Simulator::Misbehave(Endpoint endpoint, std::string& body, int& status,
                          std::string& content_type, const std::string& source) {
  // A copy, because the wait below releases the lock and the maps may change meanwhile.
  Fault fault;
  {
    std::unique_lock lock(mu_);
    auto by_source = source_faults_.find(source);
    auto it = faults_.find(endpoint);
    // A fault of the source wins over one of the endpoint; the two are not merged.
    if (!source.empty() && by_source != source_faults_.end()) {
      fault = by_source->second;
    } else if (it != faults_.end()) {
      fault = it->second;
    } else {
      return false;
    }
    if (fault.delay.count() > 0) {
      // Waits on the condition variable rather than sleeping so that Stop can cut the delay short.
      // Wake-ups by other requests leave `stopping_` false and do not end it.
      cv_.wait_for(lock, fault.delay, [&] { return stopping_; });
    }
  }
  if (fault.status == 0 && !fault.body) return false;
  if (fault.status != 0) status = fault.status;
  if (fault.body) {
    body = *fault.body;
    content_type = "text/plain";
  }
  return fault.body.has_value();
}

errors::Result<int> Simulator::Start() {
  server_ = std::make_unique<httplib::Server>();
  server_->set_tcp_nodelay(true);
  auto received = [](const httplib::Request& req) {
    Received r{req.method, req.path, {}, {}, req.body};
    for (const auto& [k, v] : req.params) r.query.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      // Header names are case-insensitive in HTTP; in lower case a test can look them up one way.
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      r.headers.emplace(name, v);
    }
    return r;
  };
  auto answer = [](httplib::Response& res, int status, const std::string& body,
                   const std::string& type) {
    res.status = status;
    res.set_content(body, type);
  };

  // The handlers copy `received` and `answer`, which are locals of Start and gone once it returns.
  server_->Get(
      options_.vargroup_path, [=, this](const httplib::Request& req, httplib::Response& res) {
        Record(Endpoint::kList, received(req));
        nlohmann::json groups = nlohmann::json::array();
        {
          // The lock ends with this block because Misbehave takes it again and may wait.
          std::lock_guard lock(mu_);
          for (const auto& [name, g] : vargroups_) {
            groups.push_back({{"name", name}, {"variables", g.variables}});
          }
        }
        nlohmann::json doc = {{"src", {{{"source", options_.source}, {"vargroups", groups}}}}};
        std::string body = doc.dump(), type = "application/vnd.cafpasdiag.v1+json";
        int status = 200;
        Misbehave(Endpoint::kList, body, status, type);
        answer(res, status, body, type);
      });

  server_->Post(
      options_.vargroup_path, [=, this](const httplib::Request& req, httplib::Response& res) {
        Record(Endpoint::kCreate, received(req));
        std::string body, type = "text/plain";
        int status = 201;
        // A status fault such as 500 skips the whole creation and answers with an empty body. A
        // fault that only delays lets it go on afterwards.
        if (!Misbehave(Endpoint::kCreate, body, status, type) && status == 201) {
          // With exceptions off, malformed JSON gives a discarded value, which is no object and so
          // ends in the 400 below.
          auto json = nlohmann::json::parse(req.body, nullptr, false);
          if (!json.is_object() || !json.contains("name") || !json["name"].is_string() ||
              !json.contains("variables") || !json["variables"].is_array()) {
            status = 400;
            body = "invalid vargroup definition";
          } else {
            std::string name = json["name"];
            std::vector<std::string> variables;
            for (const auto& v : json["variables"]) {
              if (v.is_string()) variables.push_back(v);
            }
            // Held from the checks to the insertion, so that of two requests with the same name
            // only one can create the group.
            std::lock_guard lock(mu_);
            auto unknown = std::find_if(variables.begin(), variables.end(), [&](const auto& v) {
              // An empty set of known variables accepts every name.
              return !options_.known_variables.empty() && options_.known_variables.count(v) == 0;
            });
            if (vargroups_.count(name) > 0) {
              status = 400;
              body = fmt::format("vargroup already exist: {}", name);
            } else if (unknown != variables.end()) {
              status = 400;
              body = fmt::format("{} does not exists", *unknown);
            } else {
              vargroups_[name].variables = std::move(variables);
              body = "created";
            }
          }
        }
        answer(res, status, body, type);
      });

  // The pattern takes exactly one more path segment, the group's name, so the plain path still
  // goes to the list handler.
  server_->Get(options_.vargroup_path + R"(/([^/]+))", [=, this](const httplib::Request& req,
                                                                 httplib::Response& res) {
    Record(Endpoint::kValues, received(req));
    const std::string name = req.matches[1];
    int status = 200;
    std::string body, type = "application/vnd.cafpasdiag.v1+json";
    {
      std::lock_guard lock(mu_);
      auto it = vargroups_.find(name);
      if (it == vargroups_.end()) {
        status = 404;
        body = "vargroup not found";
        type = "text/plain";
      } else {
        auto& g = it->second;
        // Counted before any fault is applied: a read answered with an error still moves the
        // counters on.
        ++g.reads;
        nlohmann::json vars = nlohmann::json::array();
        if (g.fixed) {
          for (const auto& [v, values] : *g.fixed) {
            vars.push_back({{"name", v}, {"quality", 0}, {"value", values}});
          }
        } else {
          // Counters that grow with every read, each at its own pace.
          for (std::size_t i = 0; i < g.variables.size(); ++i) {
            // The third read of a group with two variables returns 3 and 6.
            std::uint64_t value = g.reads * (i + 1);
            vars.push_back({{"name", g.variables[i]}, {"quality", 0}, {"value", {value}}});
          }
        }
        nlohmann::json doc = {
            {"src",
             {{{"source", options_.source}, {"vargroup", {{"name", name}, {"variables", vars}}}}}}};
        body = doc.dump();
      }
    }
    Misbehave(Endpoint::kValues, body, status, type);
    answer(res, status, body, type);
  });

  server_->Get(options_.openevents_path,
               [=, this](const httplib::Request& req, httplib::Response& res) {
                 Record(Endpoint::kOpenEvents, received(req));
                 int status = 200;
                 std::string body, type = "application/xml";
                 if (!req.has_param("src")) {
                   status = 400;
                   body = "missing src";
                   type = "text/plain";
                 } else {
                   const std::string source = req.get_param_value("src");
                   std::vector<OpenEvent> events;
                   {
                     std::lock_guard lock(mu_);
                     auto it = open_events_.find(source);
                     if (it != open_events_.end()) {
                       events = it->second;
                     } else {
                       auto opened = std::chrono::floor<std::chrono::seconds>(started_);
                       for (int i = 1; i <= options_.events_per_source; ++i) {
                         // For a six-letter source the first events are E601 with level 1 in CAB2
                         // and E602 with level 2 in CAB1. Sources of equal length get the same
                         // ids.
                         events.push_back({fmt::format("E{}{:02}", source.size() % 10, i),
                                           std::to_string(i % 4), fmt::format("CAB{}", i % 2 + 1),
                                           fmt::format("{:%Y-%m-%dT%H:%M:%S}", opened)});
                       }
                     }
                   }
                   body = OpenEventsXML(events);
                 }
                 Misbehave(Endpoint::kOpenEvents, body, status, type,
                           req.has_param("src") ? req.get_param_value("src") : "");
                 answer(res, status, body, type);
               });

  int port = options_.port;
  if (port == 0) {
    // Port 0 lets the system choose; the port returned is the real one.
    port = server_->bind_to_any_port(options_.host);
  } else if (!server_->bind_to_port(options_.host, port)) {
    port = -1;
  }
  if (port < 0) return errors::Errorf("cannot listen on {}:{}", options_.host, options_.port);
  port_ = port;
  // Binding was done on the calling thread, so a port in use is reported as an error and no thread
  // is started.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the server runs would be lost (and the join would hang).
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

void Simulator::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set before the server stops and with the lock released again, so that delayed answers wake
    // and finish; otherwise the join would last until their delays ran out.
    stopping_ = true;
    cv_.notify_all();
  }
  if (server_) server_->stop();
  // A second call, as from the destructor after an explicit Stop, finds nothing left to join.
  if (thread_.joinable()) thread_.join();
}

}  // namespace dpx::sdiagsim
