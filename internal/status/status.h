// The status page: what an operator looks at to see whether the train's data
// flows, from each source to each destination, and if not since when and what
// is waiting.
//
// "/" is one page (with its script, style and icon at "/status.js",
// "/status.css", "/favicon.ico", all built in: train networks are offline)
// that polls "/statusz" every 2 s and draws the last 15 minutes itself.
// "/statusz" is read-only JSON: identity, version, uptime, readiness, the
// baseline, the frame source, per source and per destination the counts,
// rates and times of the flow board, the outbox backlog, and the history the
// charts are drawn from. Every route is GET only and takes no body.
//
//   status::Options o{...};
//   o.outbox = box.get();      // may stay null: shown as "no outbox"
//   auto page = std::make_shared<status::Page>(std::move(o));
//   page->Start(loop, stop, tasks);  // samples the history every 5 s
//   if (auto err = status::RegisterRoutes(*router, page)) ...
//
// Secrets never leave: URLs are shown without their user information, and
// every text that goes out has the configured secrets replaced.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/service_config.h"
#include "internal/outbox/outbox.h"
#include "pkg/async/dispatcher.h"
#include "pkg/async/stop_signal.h"
#include "pkg/async/task_counter.h"
#include "pkg/async/time_source.h"
#include "pkg/errors/error.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/kdhttp/condition.h"
#include "pkg/kdhttp/router.h"

namespace dpx::status {

using Clock = std::chrono::system_clock;

inline constexpr std::chrono::seconds kSampleInterval{5};
// 15 minutes of samples.
inline constexpr std::size_t kHistorySamples = 180;
// "/statusz" never answers more than this; the history goes first.
inline constexpr std::size_t kMaxStatuszBytes = 256 * 1024;

struct Options {
  std::string service_name;
  std::string rsu_type;
  std::string rsu_number;
  std::string version;
  std::string build_date;
  Clock::time_point started = Clock::now();
  // "UDP" or "bridge".
  std::string frame_source;
  // Where VT and the broker are; shown without user information.
  std::string vt_url;
  std::string broker_url;
  // Texts that must never appear in an answer (the AMQP user and password).
  std::vector<std::string> secrets;
  std::shared_ptr<const kdhttp::ReadinessConditions> conditions;
  const flowboard::Board* board = &flowboard::Default();
  // The outbox whose backlog is shown; null: "no outbox".
  const outbox::Outbox* outbox = nullptr;
  // Where "/statusz" and a sample without a time read the wall clock.
  const async::TimeSource* time = &async::RealTimeSource();
};

class Page {
 public:
  explicit Page(Options options);

  // Takes a sample now and every kSampleInterval until the stop, on the
  // loop's workers (the outbox's figures may wait for its store), at the
  // loop's wall-clock time.
  void Start(async::Dispatcher& loop, const async::StopSignal& stop, async::TaskCounter& tasks);
  // One sample of the rates and the backlog, at `now` (by default the
  // options' time source).
  void Sample() { Sample(options_.time->SystemTime()); }
  void Sample(Clock::time_point now);

  // The body of "/statusz" at `now` (by default the options' time source).
  std::string Statusz() const { return Statusz(options_.time->SystemTime()); }
  std::string Statusz(Clock::time_point now) const;

  const Options& options() const { return options_; }

 private:
  struct Point {
    Clock::time_point at;
    std::array<std::uint64_t, flowboard::kSourceCount> items{};  // per source
    std::map<std::string, std::uint64_t> sends;                  // destination -> ok + nok
    std::array<std::uint64_t, outbox::kStreamCount> backlog{};
    bool has_backlog = false;
  };
  Point Take(Clock::time_point now) const;
  std::string Redact(std::string_view text) const;

  const Options options_;
  mutable std::mutex mu_;      // guards history_
  std::deque<Point> history_;  // oldest first, at most kHistorySamples + 1
};

// The URL without user information, path, query or fragment:
// "amqp://user:pw@host:5672/x?k=v" -> "amqp://host:5672".
std::string URLWithoutCredentials(std::string_view url);

// The text with every secret replaced by "***", and the user information of
// any URL in it removed.
std::string RedactText(std::string_view text, const std::vector<std::string>& secrets);

// Whether a destination is the one a stream drains into: shore_events to the
// shore's events address, shore_jru to its JRU address, vt_events to VT.
bool StreamFeeds(outbox::StreamId stream, std::string_view destination);

// The options of the service's page from its configuration: the frame
// source, VT's and the broker's addresses, and as secrets the AMQP user and
// password, also those written into the broker URL. The caller adds the
// readiness conditions and the outbox.
Options OptionsFromConfig(const config::ServiceConfig& cfg, std::string service_name,
                          std::string rsu_type, std::string rsu_number, std::string version,
                          std::string build_date);

// Exposes the readiness conditions to the default Prometheus registry as
// dpx_readiness_condition{condition} (1 ready, 0 not), read at every scrape.
errors::Error RegisterReadinessMetrics(
    std::shared_ptr<const kdhttp::ReadinessConditions> conditions);

// Adds "/", "/statusz", "/status.js", "/status.css" and "/favicon.ico"
// (GET, no body) to the router.
errors::Error RegisterRoutes(kdhttp::Router& router, std::shared_ptr<const Page> page);

// The built-in files of the page.
std::string_view PageHTML();
std::string_view PageScript();
std::string_view PageStyle();
std::string_view PageIcon();

}  // namespace dpx::status
