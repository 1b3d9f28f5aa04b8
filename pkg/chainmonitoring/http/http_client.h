// Timing of outgoing HTTP requests as chain-monitoring histograms.
//
// A client starts a trace for each request, feeds it the instants of the
// transfer and ends it with the response:
//
//   auto trace = http::WithPathClientTrace(tsb::GetName(tsb::Prefix::kToQuil, "VT"), path);
//   if (!trace.ok()) ...;                       // nothing is sent
//   auto started = http::HttpClientTrace::Clock::now();
//   curl_easy_perform(easy);                    // no response: no End, nothing recorded
//   (*trace)->RecordCurlTimings(easy, started);
//   if (auto err = (*trace)->End({status, effective_path})) ...;
//
// The metric title is the title prefix, the matched path pattern with its
// separators turned into "_" and the status class:
// "ToQUIL_VT_v2_trainsystemsmonitoringdatameasurements_2xx".
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/result.h"

namespace dpx::chainmonitoring::http {

// A set of URL path patterns: constant segments of letters, digits and "_",
// and parameters written ":id" or "{id}" (stored as ":id").
class PathPatternMatcher {
 public:
  errors::Error AddPattern(const std::string& pattern);
  // The greatest pattern (in byte order) that matches the path.
  errors::Result<std::string> GetMatch(const std::string& path) const;
  const std::vector<std::string>& Patterns() const { return patterns_; }

 private:
  std::vector<std::string> patterns_;  // sorted ascending
};

std::shared_ptr<PathPatternMatcher> NewPathPatternMatcher();

// What End needs of a received response.
struct ResponseInfo {
  int status_code = 0;
  // URL path of the request that produced the response (after redirects).
  std::string request_path;
};

class HttpClientTrace {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  HttpClientTrace(std::string title, std::shared_ptr<const PathPatternMatcher> pm)
      : title_(std::move(title)), pm_(std::move(pm)) {}

  // The hooks of one request, in the order a fresh connection calls them.
  void DNSStart(TimePoint t) { t0_ = t; }
  void DNSDone(TimePoint t) { t1_ = t; }
  void ConnectStart(TimePoint t) {
    if (!t1_) t1_ = t;
  }
  void ConnectDone(TimePoint t) { t2_ = t; }
  void GotConn(TimePoint t) { t3_ = t; }

  // Calls the hooks from libcurl's timing of the transfer just finished on
  // `easy`, which started at `started`: a new connection gets its lookup (not
  // for a literal address) and connect instants, a reused one only the
  // moment it was handed over.
  void RecordCurlTimings(CURL* easy, TimePoint started);

  // Completes the trace with the response and records its duration.
  errors::Error End(const ResponseInfo& response);
  // Same, ending at `end` instead of now.
  errors::Error EndAt(const ResponseInfo& response, TimePoint end);

  errors::Result<std::chrono::nanoseconds> GetDuration() const;
  bool IsSuccess() const { return success_; }

  const std::string& Title() const { return title_; }
  std::optional<TimePoint> DNSStartTime() const { return t0_; }
  std::optional<TimePoint> DNSDoneTime() const { return t1_; }
  std::optional<TimePoint> ConnectDoneTime() const { return t2_; }
  std::optional<TimePoint> GotConnTime() const { return t3_; }

 private:
  const std::string title_;
  const std::shared_ptr<const PathPatternMatcher> pm_;
  std::optional<TimePoint> t0_;  // DNS lookup started
  std::optional<TimePoint> t1_;  // DNS lookup done, else connecting started
  std::optional<TimePoint> t2_;  // connection established
  std::optional<TimePoint> t3_;  // connection handed to the request
  std::optional<TimePoint> t7_;  // response received
  bool success_ = false;
};

// A trace whose only pattern is `path` (which must be a valid pattern).
errors::Result<std::shared_ptr<HttpClientTrace>> WithPathClientTrace(const std::string& title,
                                                                     const std::string& path);
errors::Result<std::shared_ptr<HttpClientTrace>> WithPatternMatchingClientTrace(
    const std::string& title, std::shared_ptr<const PathPatternMatcher> pm);

}  // namespace dpx::chainmonitoring::http
