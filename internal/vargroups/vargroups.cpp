#include "internal/vargroups/vargroups.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "pkg/logging/logger.h"

namespace dpx::vargroups {

const errors::Error ErrVargroupRetrieve = errors::New("vargroup retrieve failed");
const errors::Error ErrCreateRequest = errors::New("create request failed");
const errors::Error ErrVariableNotExists = errors::New("variable doesn't exist");

namespace {

// A member read as its type, or empty when missing or null; any other type
// fails the whole answer.
template <typename T>
T Member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return T{};
  return it->get<T>();
}

bool EndsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

errors::Result<std::vector<VargroupSource>> ParseVargroupList(const std::string& body) {
  if (auto err = sdiag::CheckJSONDepth(body)) return err;
  try {
    auto doc = nlohmann::json::parse(body);
    if (!doc.is_object()) return errors::New("the answer is not a JSON object");
    std::vector<VargroupSource> out;
    auto src = doc.find("src");
    if (src == doc.end() || src->is_null()) return out;
    if (!src->is_array()) return errors::New("\"src\" is not an array");
    for (const auto& s : *src) {
      if (!s.is_object()) return errors::New("a source is not an object");
      VargroupSource vs;
      vs.source = Member<std::string>(s, "source");
      auto groups = s.find("vargroups");
      if (groups != s.end() && !groups->is_null()) {
        if (!groups->is_array()) return errors::New("\"vargroups\" is not an array");
        for (const auto& g : *groups) {
          if (!g.is_object()) return errors::New("a vargroup is not an object");
          vs.vargroups.push_back(
              {Member<std::string>(g, "name"), Member<std::vector<std::string>>(g, "variables")});
        }
      }
      out.push_back(std::move(vs));
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return errors::New(e.what());
  }
}

VargroupManager::VargroupManager(std::string sdiag_vargroup_url, Vargroup vargroup_config,
                                 int max_retries, sdiag::ClientPtr sdiag_client)
    : sdiag_vargroup_url_(std::move(sdiag_vargroup_url)),
      vargroup_config_(std::move(vargroup_config)),
      max_retries_(max_retries),
      sdiag_client_(std::move(sdiag_client)) {}

errors::Result<std::vector<VargroupSource>> VargroupManager::RetrieveVargroupList(
    const async::StopSignal& stop) const {
  logging::Debug(fmt::format("Retrieving vargroups from {}", sdiag_vargroup_url_));
  auto req = sdiag::NewRequestWithSdiagHeaders("GET", sdiag_vargroup_url_, sdiag::kMediaType, "");
  errors::Result<sdiag::Response> resp =
      req.ok() ? sdiag_client_->Do(*req, stop) : errors::Result<sdiag::Response>(req.error());
  if (!resp.ok() && resp.error().Is(sdiag::ErrStopped)) return ErrVargroupRetrieve;
  if (!resp.ok()) {
    logging::Warning("Could not get vargroup from sdiag" + resp.error().Message(),
                     {{"error", resp.error()}});
    return ErrVargroupRetrieve;
  }
  if (resp->body_error) {
    logging::Warning("Could not read body from received message" + resp->body_error.Message(),
                     {{"error", resp->body_error}});
    return ErrVargroupRetrieve;
  }
  auto list = ParseVargroupList(resp->body);
  if (!list.ok()) {
    logging::Warning("Could not unmarshal received message" + list.error().Message(),
                     {{"error", list.error()}});
    return ErrVargroupRetrieve;
  }
  return list;
}

bool VargroupManager::FindVargroupByName(const std::vector<VargroupSource>& sources) const {
  for (const auto& s : sources) {
    for (const auto& g : s.vargroups) {
      if (g.name == vargroup_config_.name) {
        logging::Debug(fmt::format("Found vargroup {} in source {}", g.name, s.source));
        return true;
      }
    }
  }
  return false;
}

errors::Error VargroupManager::SendCreateVargroupRequest(const std::string& name,
                                                         const std::vector<std::string>& variables,
                                                         const async::StopSignal& stop) const {
  std::string body;
  try {
    body = nlohmann::json{{"name", name}, {"variables", variables}}.dump();
  } catch (const nlohmann::json::exception& e) {
    logging::Warning("Could not marshal vargroup create request", {{"error", e.what()}});
    return ErrCreateRequest;
  }
  auto req = sdiag::NewRequestWithSdiagHeaders("POST", sdiag_vargroup_url_, sdiag::kMediaType,
                                               std::move(body));
  if (!req.ok()) {
    logging::Error("Could not create vargroup creation request", {{"error", req.error()}});
    return ErrCreateRequest;
  }
  req->SetHeader("Content-Type", "application/json; charset=utf-8");
  auto resp = sdiag_client_->Do(*req, stop);
  if (!resp.ok() && resp.error().Is(sdiag::ErrStopped)) return ErrCreateRequest;
  if (!resp.ok()) {
    logging::Warning("Vargroup creation request unsuccessful", {{"error", resp.error()}});
    return ErrCreateRequest;
  }
  if (resp->body_error) {
    logging::Warning("Could not read vargroup creation response", {{"error", resp->body_error}});
    return ErrCreateRequest;
  }
  if (resp->status >= 200 && resp->status <= 299) return {};
  if (resp->status == 400) {
    const std::string& text = resp->body;
    if (text.find("vargroup already exist") != std::string::npos) return {};
    if (EndsWith(text, "not exists")) {
      std::string variable = text.substr(0, text.find(' '));
      logging::Warning(
          fmt::format("A variable {} in the vargroup definition does not exist", variable));
      return ErrVariableNotExists;
    }
    logging::Warning(fmt::format("server returned BadRequest with error: {}", text));
    return ErrCreateRequest;
  }
  return ErrCreateRequest;
}

bool VargroupManager::Pass(const async::StopSignal& stop) const {
  auto list = RetrieveVargroupList(stop);
  if (stop.IsStopped()) return false;
  std::vector<VargroupSource> sources;
  if (!list.ok()) {
    logging::Warning("Failed to retrieve vargroup list", {{"error", list.error()}});
  } else {
    sources = std::move(*list);
  }
  if (FindVargroupByName(sources)) {
    logging::Debug(fmt::format("Vargroup {} exists on the sdiag", vargroup_config_.name));
    return true;
  }
  logging::Info(fmt::format("Vargroup doesn't exist on the sdiag, attemping create {}",
                            vargroup_config_.name));
  errors::Error created =
      SendCreateVargroupRequest(vargroup_config_.name, vargroup_config_.variables, stop);
  if (stop.IsStopped()) return false;
  if (!created) {
    logging::Debug(fmt::format("Vargroup {} created on the sdiag", vargroup_config_.name));
    return true;
  }
  return false;
}

namespace {

// One management run: passes on the workers, waits on the loop, until the
// vargroup exists or the stop. Touched on the loop only, apart from the
// stop callback, which only posts.
struct Management : std::enable_shared_from_this<Management> {
  std::shared_ptr<const VargroupManager> manager;
  async::Dispatcher* loop = nullptr;
  async::StopSignal stop;
  async::TaskCounter* tasks = nullptr;
  std::function<void()> done;
  std::chrono::nanoseconds initial_wait{}, error_wait{};
  std::chrono::steady_clock::time_point deadline{};
  std::optional<async::OnStop> on_stop;
  std::shared_ptr<Management> self;
  async::TimerPtr wait;
  bool running = false;
  bool structural_logged = false;
  bool finished = false;

  void Begin() {
    self = shared_from_this();
    tasks->Add(1);
    loop->Post([this] { NextPass(); });
    // The callback may come while the loop lets go of the last reference.
    on_stop.emplace(stop, [this, weak = std::weak_ptr<Management>(self)] {
      loop->Post([weak] {
        if (auto s = weak.lock()) s->Stopped();
      });
    });
  }

  void NextPass() {
    if (finished) return;
    if (stop.IsStopped()) return Finish(false);
    running = true;
    auto exists = std::make_shared<bool>(false);
    loop->RunBlocking([s = self, exists] { *exists = s->manager->Pass(s->stop); },
                      [s = self, exists] { s->PassDone(*exists); });
  }

  void PassDone(bool exists) {
    running = false;
    if (exists) return Finish(true);
    if (stop.IsStopped()) return Finish(false);
    std::chrono::nanoseconds next = initial_wait;
    if (loop->TimeSource().MonotonicTime() >= deadline) {
      if (!structural_logged) {
        logging::Error("Structural error creating vargroup, increasing check interval");
        structural_logged = true;
      }
      next = error_wait;
    }
    if (!wait) wait = loop->CreateTimer([this] { NextPass(); });
    wait->EnableAfter(next);
  }

  // The stop ends a wait at once; a pass in progress ends by itself, its
  // requests cut short.
  void Stopped() {
    if (!running) Finish(false);
  }

  void Finish(bool exists) {
    if (finished) return;
    finished = true;
    wait.reset();
    if (!exists) logging::Debug("management of vargroup exiting early");
    done();
    tasks->Done();
    self.reset();  // the posted call that got here still holds one
  }
};

}  // namespace

void VargroupManager::Start(async::Dispatcher& loop, const async::StopSignal& stop,
                            async::TaskCounter& tasks, std::function<void()> done) {
  auto m = std::make_shared<Management>();
  m->manager = shared_from_this();
  m->loop = &loop;
  m->stop = stop;
  m->tasks = &tasks;
  m->done = std::move(done);
  m->initial_wait = initial_wait_;
  m->error_wait = error_wait_;
  m->deadline = loop.TimeSource().MonotonicTime() + max_retries_ * initial_wait_;
  m->Begin();
}

errors::Result<std::shared_ptr<VargroupManager>> NewVargroupManager(
    const std::string& sdiag_base_url, const std::string& endpoint, const std::string& name,
    std::vector<std::string> variables, int max_retries, sdiag::ClientPtr sdiag_client) {
  if (name.empty()) {
    return errors::New(
        "need a vargroup configuration to work: vargroup name invalid, must be a non-empty "
        "string");
  }
  if (variables.empty()) {
    return errors::New(
        "need a vargroup configuration to work: not enough vargroup variables specified, must be "
        "one or more");
  }
  return std::make_shared<VargroupManager>(sdiag::JoinURL(sdiag_base_url, {endpoint}),
                                           Vargroup{name, std::move(variables)}, max_retries,
                                           std::move(sdiag_client));
}

}  // namespace dpx::vargroups
