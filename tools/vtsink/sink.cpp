/*
 * Runs a small HTTP server that takes JSON documents by PUT, writes each as a line and counts it.
 * Start opens the file, registers the handlers, binds and then serves on its own thread; each
 * handler checks the body, hands it to Record and answers with the current status. One mutex
 * guards the status, the count, the kept documents and the writing, and a condition variable wakes
 * WaitFor. Stop ends the server before it closes the file.
 */
#include "tools/vtsink/sink.h"

#include "pkg/vantor/pseudotime/pseudotime.h"

#include <fmt/format.h>
#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace dpx::vtsink {

const std::vector<std::string> kPaths = {
    "/v2/trainsystemsmonitoringdatameasurements",
    "/v2/trainsystemsmonitoringdataperformancecounters",
    "/v2/trainsystemsmonitoringdataconditionmonitoringevents",
    "/v1/trainsystemsmonitoringdataopenevents",
};

std::string FormatLine(const Document& doc) {
  const vantor::pseudotime::PseudoIso8601Time received(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(doc.received));
  // The body was checked to be JSON when it was accepted, so it is embedded as it is.
  return fmt::format(R"({{"received":{},"path":{},"document":{}}})", received.MarshalJSON(),
                     nlohmann::json(doc.path).dump(), doc.body);
}

// A body with a sequenceNumber of 7 in its header and an array of three items gives "seq=7
// items=3" after the kind.
std::string SummaryLine(const Document& doc) {
  const vantor::pseudotime::PseudoIso8601Time received(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(doc.received));
  // With exceptions off, a bad body gives a discarded value, which is no object, and the line
  // simply carries no details.
  const auto json = nlohmann::json::parse(doc.body, nullptr, false);
  // The kind is the last path segment. Without a slash, npos + 1 wraps to 0 and the whole path is
  // used.
  std::string kind = doc.path.substr(doc.path.rfind('/') + 1);
  std::string detail;
  if (json.is_object()) {
    const auto& header = json.value("header", nlohmann::json::object());
    if (header.contains("sequenceNumber")) {
      // dump() prints a number and a string alike, the string with its quotes.
      detail += fmt::format(" seq={}", header["sequenceNumber"].dump());
    }
    if (header.contains("rollingStockNumber")) {
      detail += fmt::format(" rsn={}", header["rollingStockNumber"].get<std::string>());
    }
    for (const auto& [key, value] : json.items()) {
      if (key == "header") continue;
      if (value.is_array()) {
        detail += fmt::format(" items={}", value.size());
        // Only the first item is asked for its software.
        if (!value.empty() && value[0].contains("device")) {
          detail +=
              fmt::format(" software={}", value[0]["device"].value("softwareConfiguration", ""));
        }
      } else if (value.is_object() && value.contains("counters")) {
        detail += fmt::format(" counters={}", value["counters"].size());
      } else if (value.is_object() && value.contains("eventCode")) {
        detail += fmt::format(" event={}", value["eventCode"].dump());
      }
    }
  }
  return fmt::format("{} {}{} ({} bytes)", received.String(), kind, detail, doc.body.size());
}

// status_ is a separate copy because SetStatus may change it, under the mutex, while requests are
// served.
Sink::Sink(Options options) : options_(std::move(options)), status_(options_.status) {}

Sink::~Sink() { Stop(); }

errors::Result<int> Sink::Start() {
  if (!options_.file.empty()) {
    file_ = std::fopen(options_.file.c_str(), "a");
    if (file_ == nullptr) {
      return errors::Errorf("cannot open {}: {}", options_.file, std::strerror(errno));
    }
  }
  server_ = std::make_unique<httplib::Server>();
  server_->set_tcp_nodelay(true);
  for (const auto& path : kPaths) {
    server_->Put(path, [this, path](const httplib::Request& req, httplib::Response& res) {
      // Must come before Record, since FormatLine embeds the body unchecked. A refused body is
      // neither written nor counted.
      if (!nlohmann::json::accept(req.body)) {
        std::fprintf(stderr, "vtsink: %s: body is not JSON (%zu bytes)\n", path.c_str(),
                     req.body.size());
        res.status = 400;
        return;
      }
      // Recorded before the answer is chosen, so a document also counts when the status is 500.
      // Record locks mu_ itself; taking the lock any earlier here would deadlock.
      Record({path, req.body, std::chrono::system_clock::now()});
      std::lock_guard lock(mu_);
      res.status = status_;
    });
  }
  int port = options_.port;
  if (port == 0) {
    port = server_->bind_to_any_port(options_.host);
  } else if (!server_->bind_to_port(options_.host, port)) {
    port = -1;
  }
  if (port < 0) {
    return errors::Errorf("cannot listen on {}:{}", options_.host, options_.port);
  }
  // The port is already bound, so a bind failure has been returned to the caller and not lost in
  // the thread.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the server runs would be lost (and the join would hang).
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return port;
}

// Handlers write to the file, so the server is stopped and joined first. The destructor calls this
// again after an explicit Stop, and each step then finds nothing to do.
void Sink::Stop() {
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

void Sink::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void Sink::Record(Document doc) {
  const std::string line = FormatLine(doc) + "\n";
  // The summary option affects the stream only; the file gets the full line either way.
  const std::string shown = options_.summary ? SummaryLine(doc) + "\n" : line;
  // Formatting is done before the lock. Holding it over both writes keeps lines from mixing and in
  // the same order in both places.
  std::lock_guard lock(mu_);
  if (options_.lines != nullptr) {
    std::fwrite(shown.data(), 1, shown.size(), options_.lines);
    std::fflush(options_.lines);
  }
  if (file_ != nullptr) {
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
  }
  // Goes up even when documents are not kept, so WaitFor works without them.
  ++count_;
  // Moves the document away, so it must follow all uses of it.
  if (options_.keep) documents_.push_back(std::move(doc));
  cv_.notify_all();
}

std::vector<Document> Sink::Documents() const {
  std::lock_guard lock(mu_);
  return documents_;
}

bool Sink::WaitFor(std::size_t count, std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts every document since construction, not since this call, and returns at once if enough
  // are there. It may return before the sender has its answer.
  return cv_.wait_for(lock, timeout, [&] { return count_ >= count; });
}

}  // namespace dpx::vtsink
