/*
 * Turns the counters of the flow board and the outbox into the JSON of "/statusz" and serves it
 * together with the built-in page files. Sample stores timed copies of the raw counters in a
 * bounded history, and Statusz later derives rates from differences between those copies, so
 * nothing here keeps a running rate. The history is the one thing that samples and requests share
 * and change, and a mutex guards it; the options are fixed once the page is built. Call Start
 * before serving, or rates stay 0 and the charts empty. The rest prepares the options, hides
 * secrets and exports the readiness conditions as metrics.
 */
#include "internal/status/status.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/async/repeat.h"
#include "pkg/async/task_counter.h"
#include "pkg/kdhttp/json_escape.h"
#include "pkg/logging/logger.h"
#include "pkg/metrics/prometheus.h"

namespace dpx::status {

using Json = nlohmann::ordered_json;

namespace {

// The cast to milliseconds makes %S print three decimals, as in "12:00:05.250". The time is UTC,
// hence the fixed "Z", and the page script can read the result with Date.parse.
std::string TimeText(Clock::time_point t) {
  const auto ms = std::chrono::time_point_cast<std::chrono::milliseconds>(t);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", ms);
}

// An absent time becomes JSON null, which the page shows as "never" or as an empty cell.
Json OptionalTime(const std::optional<Clock::time_point>& t) {
  return t ? Json(TimeText(*t)) : Json(nullptr);
}

// Negative when `to` lies before `from`, which a wall clock set back can cause. Callers that show
// an age or the uptime clamp it to 0.
double SecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Per second between two counts; 0 when the time does not advance or the
// count went back (a destination that was not there yet).
double Rate(std::uint64_t before, std::uint64_t after, double seconds) {
  // The counts are unsigned, so without the second test a smaller `after` would wrap round to a
  // huge rate. From 100 to 150 in 5 s gives 10.
  if (seconds <= 0 || after < before) return 0;
  return static_cast<double>(after - before) / seconds;
}

// Two decimals, halves up, for values that are not negative: 1.237 becomes 123.7, then 124.2, is
// cut to 124 and gives 1.24.
double Round(double v) { return static_cast<double>(static_cast<long long>(v * 100 + 0.5)) / 100; }

// The length test must come first: with a longer suffix the subtraction would wrap and substr
// would throw.
bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

// Without "://" the host part is taken to begin at 0, so "user:pw@host:5672" gives "host:5672".
std::string URLWithoutCredentials(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  // The last '@' is the divider, so a password that itself holds an '@' is dropped whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  return std::string(url.substr(0, start)) + std::string(authority);
}

std::string RedactText(std::string_view text, const std::vector<std::string>& secrets) {
  std::string out(text);
  // User information of URLs: "scheme://anything@" up to the host.
  for (std::size_t pos = out.find("://"); pos != std::string::npos;
       pos = out.find("://", pos + 3)) {
    const std::size_t start = pos + 3;
    // The URL sits inside other text, so blanks, line ends and quotes end its host part too.
    const std::size_t end = out.find_first_of("/?# \t\r\n\"'", start);
    // The backward search can run past the start of this URL and find an '@' in earlier text,
    // which the test `at >= start` rejects.
    const std::size_t at = out.rfind('@', end == std::string::npos ? std::string::npos : end - 1);
    if (at != std::string::npos && at >= start && (end == std::string::npos || at < end)) {
      out.replace(start, at - start, "***");
    }
  }
  for (const auto& secret : secrets) {
    // An empty secret would match at each position and the loop below would insert asterisks
    // without end.
    if (secret.empty()) continue;
    // The search goes on after the three asterisks just written, so a secret made of asterisks
    // cannot match its own replacement for ever.
    for (std::size_t pos = out.find(secret); pos != std::string::npos;
         pos = out.find(secret, pos + 3)) {
      out.replace(pos, secret.size(), "***");
    }
  }
  return out;
}

// Shore destinations are recognised by their ending, so what stands before it may vary; VT must
// match its whole name.
bool StreamFeeds(outbox::StreamId stream, std::string_view destination) {
  switch (stream) {
    case outbox::StreamId::kShoreEvents:
      return EndsWith(destination, "/events.v1");
    case outbox::StreamId::kShoreJRU:
      return EndsWith(destination, "/jru-data.v1");
    case outbox::StreamId::kVTEvents:
      return destination == flowboard::kVT;
  }
  return false;
}

Page::Page(Options options) : options_(std::move(options)) {}

void Page::Start(async::Dispatcher& loop, const async::StopSignal& stop,
                 async::TaskCounter& tasks) {
  const async::TimeSource& time = loop.TimeSource();
  // This first sample is taken directly in the caller, so the history already holds a starting
  // point for rates when Start returns.
  Sample(time.SystemTime());
  // The repeated task keeps `this` and a reference to the time source, so both must live until it
  // has stopped.
  async::Repeat(loop, stop, tasks, kSampleInterval, [this, &time] { Sample(time.SystemTime()); });
}

Page::Point Page::Take(Clock::time_point now) const {
  Point p;
  p.at = now;
  const flowboard::Snapshot s = options_.board->Get();
  for (std::size_t i = 0; i < flowboard::kSourceCount; ++i) p.items[i] = s.sources[i].items;
  // Failed sends count as well, so the rate shows attempts: 7 sent and 3 failed give 10.
  for (const auto& d : s.destinations) p.sends[d.name] = d.sent + d.failed;
  if (options_.outbox != nullptr) {
    p.has_backlog = true;
    for (std::size_t i = 0; i < outbox::kStreamCount; ++i) {
      p.backlog[i] = options_.outbox->Stats(outbox::kStreams[i]).messages;
    }
  }
  return p;
}

void Page::Sample(Clock::time_point now) {
  Point p = Take(now);
  // Locked only after Take has finished, so a slow outbox does not hold up a request that wants to
  // copy the history.
  std::lock_guard lock(mu_);
  history_.push_back(std::move(p));
  // One more than the samples drawn: the first point's rate needs the one
  // before it.
  while (history_.size() > kHistorySamples + 1) history_.pop_front();
}

std::string Page::Redact(std::string_view text) const { return RedactText(text, options_.secrets); }

std::string Page::Statusz(Clock::time_point now) const {
  const Point current = Take(now);
  const flowboard::Snapshot board = options_.board->Get();
  std::deque<Point> history;
  {
    std::lock_guard lock(mu_);
    // Working on a copy keeps the lock short, and `base` below points into this copy, so a sample
    // that drops old points meanwhile cannot invalidate it.
    history = history_;
  }
  // The rate now: since the newest sample that is at least a second old (a
  // rate over a shorter time jumps about).
  const Point* base = nullptr;
  // Walks from newest to oldest. With samples 0.4 s and 5.4 s old it takes the second; if none is
  // old enough, `base` stays null and the current rates are 0.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (SecondsBetween(it->at, now) >= 1) {
      base = &*it;
      break;
    }
  }
  const double base_seconds = base ? SecondsBetween(base->at, now) : 0;

  Json out;
  out["service"] = {
      {"name", options_.service_name},
      {"type", Redact(options_.rsu_type)},
      {"number", Redact(options_.rsu_number)},
      {"version", options_.version},
      {"build_date", options_.build_date},
      {"started", TimeText(options_.started)},
      {"uptime_seconds", Round(std::max(0.0, SecondsBetween(options_.started, now)))},
  };
  out["now"] = TimeText(now);
  Json conditions = Json::object();
  // With no conditions set, or an empty list, the service counts as ready; one condition that does
  // not hold is enough to turn it off.
  bool ready = true;
  if (options_.conditions) {
    for (const auto& [name, state] : options_.conditions->States()) {
      conditions[name] = state;
      ready = ready && state;
    }
  }
  out["ready"] = ready;
  out["readiness_conditions"] = std::move(conditions);
  if (board.baseline) {
    out["baseline"] = {
        {"version", board.baseline->version},
        {"sender", board.baseline->sender.empty() ? std::string("bridge") : board.baseline->sender},
        {"detected_at", TimeText(board.baseline->detected_at)}};
  } else {
    out["baseline"] = nullptr;
  }
  out["frame_source"] = options_.frame_source;

  Json sources = Json::array();
  for (const auto& src : board.sources) {
    // The counts are looked up by enum value, while Take stored them by position in the snapshot.
    // The two agree as long as the board lists its sources in enum order.
    const auto i = static_cast<std::size_t>(src.source);
    const double rate = base ? Rate(base->items[i], current.items[i], base_seconds) : 0;
    sources.push_back({{"name", std::string(flowboard::SourceName(src.source))},
                       {"items", src.items},
                       {"rate_per_second", Round(rate)},
                       {"last_item", OptionalTime(src.last_item)},
                       {"failures", src.failures},
                       {"last_failure", OptionalTime(src.last_failure)},
                       {"last_failure_reason", Redact(src.last_failure_reason)}});
  }
  out["sources"] = std::move(sources);

  // Read once and used for both the destinations and the stream list, so the two show the same
  // figures within one answer.
  std::array<outbox::StreamStats, outbox::kStreamCount> stats{};
  if (options_.outbox != nullptr) {
    for (std::size_t i = 0; i < outbox::kStreamCount; ++i) {
      stats[i] = options_.outbox->Stats(outbox::kStreams[i]);
    }
  }
  auto backlog_of = [&](std::size_t i) {
    Json b = {{"stream", std::string(outbox::StreamName(outbox::kStreams[i]))},
              {"messages", stats[i].messages},
              {"bytes", stats[i].bytes},
              {"oldest_age_seconds",
               stats[i].oldest ? Json(Round(std::max(0.0, SecondsBetween(*stats[i].oldest, now))))
                               : Json(nullptr)},
              {"sent", stats[i].sent},
              {"dropped", stats[i].dropped_full + stats[i].dropped_refused}};
    return b;
  };

  Json destinations = Json::array();
  for (const auto& d : board.destinations) {
    double rate = 0;
    if (base) {
      // A destination missing from the base sample starts from 0: 20 sends since a base 5 s old
      // give 4 per second.
      auto it = base->sends.find(d.name);
      rate = Rate(it == base->sends.end() ? 0 : it->second, d.sent + d.failed, base_seconds);
    }
    // The latest outcome decides. A failure with no success yet counts as failing, and with equal
    // times the success wins.
    const bool failing = d.last_failure && (!d.last_success || *d.last_failure > *d.last_success);
    Json entry = {
        {"name", Redact(d.name)},
        {"target", d.name == flowboard::kVT ? Redact(URLWithoutCredentials(options_.vt_url))
                                            : Redact(URLWithoutCredentials(options_.broker_url))},
        {"sent", d.sent},
        {"failed", d.failed},
        {"rate_per_second", Round(rate)},
        {"failing", failing},
        {"last_success", OptionalTime(d.last_success)},
        {"last_failure", OptionalTime(d.last_failure)},
        {"last_failure_reason", Redact(d.last_failure_reason)},
        {"backlog", nullptr}};
    if (options_.outbox != nullptr) {
      for (std::size_t i = 0; i < outbox::kStreamCount; ++i) {
        if (StreamFeeds(outbox::kStreams[i], d.name)) entry["backlog"] = backlog_of(i);
      }
    }
    destinations.push_back(std::move(entry));
  }
  out["destinations"] = std::move(destinations);

  if (options_.outbox == nullptr) {
    out["outbox"] = {{"available", false}, {"streams", Json::array()}};
  } else {
    Json streams = Json::array();
    for (std::size_t i = 0; i < outbox::kStreamCount; ++i) streams.push_back(backlog_of(i));
    out["outbox"] = {{"available", true}, {"streams", std::move(streams)}};
  }

  // The history: one point per sample, rates between neighbouring samples.
  Json times = Json::array();
  Json frames = Json::array();
  std::map<std::string, Json> sends;
  // The series follow the destinations on the board now. One that older samples lack gets zeros
  // there, so each series stays as long as the list of times.
  for (const auto& d : board.destinations) sends[d.name] = Json::array();
  std::array<Json, outbox::kStreamCount> backlog;
  for (auto& b : backlog) b = Json::array();
  // Starts at 1 because a rate needs the sample before it: 181 stored samples give 180 points.
  for (std::size_t k = 1; k < history.size(); ++k) {
    const Point& a = history[k - 1];
    const Point& b = history[k];
    const double secs = SecondsBetween(a.at, b.at);
    // Made negative because the chart adds it to its right edge: a sample 10 s old is sent as -10
    // and drawn at x = 296.7.
    times.push_back(Round(SecondsBetween(b.at, now)) * -1);
    constexpr auto kFrames = static_cast<std::size_t>(flowboard::Source::kFrames);
    frames.push_back(Round(Rate(a.items[kFrames], b.items[kFrames], secs)));
    for (auto& [name, series] : sends) {
      auto ia = a.sends.find(name);
      auto ib = b.sends.find(name);
      series.push_back(Round(
          Rate(ia == a.sends.end() ? 0 : ia->second, ib == b.sends.end() ? 0 : ib->second, secs)));
    }
    // The backlog is a level and not a rate, so the later sample's value is taken as it is.
    for (std::size_t i = 0; i < outbox::kStreamCount; ++i) backlog[i].push_back(b.backlog[i]);
  }
  Json sends_out = Json::object();
  for (auto& [name, series] : sends) sends_out[Redact(name)] = std::move(series);
  Json backlog_out = Json::object();
  if (options_.outbox != nullptr) {
    for (std::size_t i = 0; i < outbox::kStreamCount; ++i) {
      backlog_out[std::string(outbox::StreamName(outbox::kStreams[i]))] = std::move(backlog[i]);
    }
  }
  out["history"] = {{"interval_seconds", kSampleInterval.count()},
                    {"seconds_ago", std::move(times)},
                    {"frames_per_second", std::move(frames)},
                    {"sends_per_second", std::move(sends_out)},
                    {"backlog", std::move(backlog_out)}};

  auto dump = [](const Json& j) {
    // Compact output with UTF-8 left unescaped. The replace handler swaps invalid bytes for the
    // replacement character; the default handler would throw, and one bad failure reason would
    // cost the whole answer.
    return kdhttp::EscapeJSONText(j.dump(-1, ' ', false, Json::error_handler_t::replace));
  };
  std::string body = dump(out);
  // The size is measured on the finished text, after escaping. The history keys stay, with empty
  // values, because the page script reads them without checking and then simply draws empty
  // charts.
  if (body.size() > kMaxStatuszBytes) {
    out["history"] = {{"interval_seconds", kSampleInterval.count()},
                      {"seconds_ago", Json::array()},
                      {"frames_per_second", Json::array()},
                      {"sends_per_second", Json::object()},
                      {"backlog", Json::object()}};
    body = dump(out);
  }
  return body;
}

namespace {

void SetSafetyHeaders(kdhttp::Response& res) {
  // Limits scripts, styles and requests to the service's own origin and blocks inline ones, so
  // anything new on the page must be served from a route here.
  res.set_header("Content-Security-Policy", "default-src 'self'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
}

kdhttp::HandlerFunc Static(std::string_view body, std::string content_type) {
  // The handler keeps just the view, not the bytes, so `body` must outlive the router, as string
  // literals do. The content type is copied.
  return [body, content_type](kdhttp::Request&, kdhttp::Response& res) {
    SetSafetyHeaders(res);
    res.status = 200;
    res.set_content(std::string(body), content_type);
  };
}

}  // namespace

Options OptionsFromConfig(const config::ServiceConfig& cfg, std::string service_name,
                          std::string rsu_type, std::string rsu_number, std::string version,
                          std::string build_date) {
  Options o;
  o.service_name = std::move(service_name);
  o.rsu_type = std::move(rsu_type);
  o.rsu_number = std::move(rsu_number);
  o.version = std::move(version);
  o.build_date = std::move(build_date);
  o.frame_source = cfg.features.multicast_bridge_disabled ? "UDP" : "bridge";
  // If the VT address cannot be had, vt_url stays empty and VT's target is shown empty; the page
  // still works.
  if (auto url = cfg.vt.GetURL(); url.ok()) o.vt_url = *url;
  o.broker_url = cfg.amqp.url;
  o.secrets = {cfg.amqp.secret, cfg.amqp.credential};
  // User information of the broker URL, whole and in its parts.
  const std::string_view url = cfg.amqp.url;
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  const std::string_view authority = url.substr(start, end - start);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    o.secrets.emplace_back(info);
    if (auto colon = info.find(':'); colon != std::string_view::npos) {
      o.secrets.emplace_back(info.substr(0, colon));
      o.secrets.emplace_back(info.substr(colon + 1));
    }
  }
  // Longest first, so that a secret holding another is replaced whole.
  std::erase_if(o.secrets, [](const std::string& s) { return s.empty(); });
  // With "ab" ahead of "abc", the text "abc" would come out as "***c" and show part of the longer
  // secret.
  std::sort(o.secrets.begin(), o.secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return o;
}

namespace {

// Holds no values of its own: Collect asks the conditions for their states at that moment. Shared
// ownership keeps them alive for as long as the registry has the collector.
class ReadinessCollector final : public metrics::prometheus::Collector {
 public:
  explicit ReadinessCollector(std::shared_ptr<const kdhttp::ReadinessConditions> conditions)
      : conditions_(std::move(conditions)) {}
  std::vector<std::string> Names() const override { return {"dpx_readiness_condition"}; }
  void Collect(std::vector<metrics::prometheus::MetricFamily>& out) const override {
    metrics::prometheus::MetricFamily f{"dpx_readiness_condition",
                                        "Whether each readiness condition holds (1) or not (0).",
                                        metrics::prometheus::MetricKind::kGauge,
                                        {}};
    for (const auto& [name, ready] : conditions_->States()) {
      f.samples.push_back({f.name, {{"condition", name}}, ready ? 1.0 : 0.0});
    }
    // With no conditions the family is left out instead of being exported without samples.
    if (!f.samples.empty()) out.push_back(std::move(f));
  }

 private:
  std::shared_ptr<const kdhttp::ReadinessConditions> conditions_;
};

}  // namespace

errors::Error RegisterReadinessMetrics(
    std::shared_ptr<const kdhttp::ReadinessConditions> conditions) {
  return metrics::prometheus::DefaultRegistry().Register(
      std::make_shared<ReadinessCollector>(std::move(conditions)));
}

errors::Error RegisterRoutes(kdhttp::Router& router, std::shared_ptr<const Page> page) {
  auto group = kdhttp::NewRouteGroup();
  group->WithHandlerFunc("/", "GET", "status", Static(PageHTML(), "text/html; charset=utf-8"));
  group->WithHandlerFunc("/status.js", "GET", "status_js",
                         Static(PageScript(), "text/javascript; charset=utf-8"));
  group->WithHandlerFunc("/status.css", "GET", "status_css",
                         Static(PageStyle(), "text/css; charset=utf-8"));
  group->WithHandlerFunc("/favicon.ico", "GET", "favicon", Static(PageIcon(), "image/svg+xml"));
  group->WithHandlerFunc("/statusz", "GET", "statusz",
                         [page](kdhttp::Request&, kdhttp::Response& res) {
                           SetSafetyHeaders(res);
                           res.status = 200;
                           res.set_content(page->Statusz(), "application/json");
                         });
  // This list repeats the paths registered above; a route added there needs its path here as well
  // to get the limit of no request body.
  for (const char* path : {"/", "/status.js", "/status.css", "/favicon.ico", "/statusz"}) {
    group->WithRouteOptions(path, "GET", {.max_body_bytes = 0});
  }
  return router.RegisterGroup(group);
}

}  // namespace dpx::status
