/*
 * Turns the timing of one HTTP request into a sample of a histogram named after the path pattern
 * and the status class. The factories check title and pattern, RecordCurlTimings or direct hook
 * calls fill in the instants, and EndAt computes the duration, builds the title and appends the
 * value. The instants must be set before the trace ends: without a start, EndAt returns an error
 * and records nothing. Neither the matcher nor the trace has a lock.
 */
#include "pkg/chainmonitoring/http/http_client.h"

#include <arpa/inet.h>
#include <re2/re2.h>

#include <algorithm>

#include "pkg/chainmonitoring/chainmonitoring.h"
#include "pkg/chainmonitoring/metrics.h"

namespace dpx::chainmonitoring::http {
namespace {

// Each segment needs a slash and at least one word character, so "/a//b" and "/a-b" fail. The
// empty text would pass, which is why AddPattern refuses it separately.
const RE2& PatternGrammar() {
  static const RE2 re(R"(^(?:\/(?:\:?\w+|\{\w+\}))*(?:\/?)$)");
  return re;
}

// Empty parts are kept, so a trailing slash counts: "/a" gives "", "a" and "/a/" gives "", "a",
// "".
std::vector<std::string> SplitSlash(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find('/', start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool Matches(const std::string& pattern, const std::string& path) {
  auto p = SplitSlash(pattern);
  auto q = SplitSlash(path);
  if (p.size() != q.size()) return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!p[i].empty() && p[i][0] == ':') continue;
    if (p[i] != q[i]) return false;
  }
  return true;
}

// "/v2/a:b" -> "v2_a_b": invalid runs and "_" runs become one "_", without
// one leading and one trailing "_".
std::string SanitizeMatch(const std::string& match) {
  std::string replaced = ReplaceInvalidCharacters(match, "_");
  std::string out;
  for (char c : replaced) {
    if (c == '_' && !out.empty() && out.back() == '_') continue;
    out += c;
  }
  if (!out.empty() && out.front() == '_') out.erase(0, 1);
  // The pattern "/" is already empty here, because its only "_" went in the step before, so
  // emptiness is tested again.
  if (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

bool IsLiteralAddress(const std::string& host) {
  std::string h = host;
  // URLs write IPv6 hosts in brackets, as in "[::1]", which inet_pton does not accept.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::string HostOf(CURL* easy) {
  char* url = nullptr;
  // The URL belongs to the curl handle and must not be freed, unlike the host text below.
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    return "";
  }
  CURLU* u = curl_url();
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  return host;
}

}  // namespace

errors::Error PathPatternMatcher::AddPattern(const std::string& pattern) {
  if (pattern.empty()) return errors::New("cannot add empty path pattern");
  if (!RE2::FullMatch(pattern, PatternGrammar())) {
    return errors::Errorf("cannot add invalid path pattern '{}'", pattern);
  }
  std::string stored = pattern;
  static const RE2 braces(R"(\/\{(\w+)\})");
  // Both spellings of a parameter end up as ":id", so Matches has one form to handle.
  RE2::GlobalReplace(&stored, braces, R"(/:\1)");
  patterns_.push_back(std::move(stored));
  std::sort(patterns_.begin(), patterns_.end());
  return {};
}

errors::Result<std::string> PathPatternMatcher::GetMatch(const std::string& path) const {
  // ':' sorts before letters, so going backwards tries "/a/b" before "/a/:x" and the constant
  // segment wins.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (Matches(*it, path)) return *it;
  }
  return errors::Errorf("path \"{}\" cannot be matched to a pattern", path);
}

std::shared_ptr<PathPatternMatcher> NewPathPatternMatcher() {
  return std::make_shared<PathPatternMatcher>();
}

void HttpClientTrace::RecordCurlTimings(CURL* easy, TimePoint started) {
  long connects = 0;
  curl_off_t lookup = 0, connect = 0, appconnect = 0, pretransfer = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connect);
  curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &appconnect);
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  // libcurl counts these times in microseconds from the start of the transfer, so adding them to
  // `started` gives instants on the trace's clock.
  auto at = [started](curl_off_t us) { return started + std::chrono::microseconds(us); };
  if (connects > 0) {
    if (!IsLiteralAddress(HostOf(easy))) {
      DNSStart(started);
      DNSDone(at(lookup));
    }
    // After a lookup this changes nothing, as DNSDone has already set the same instant; for a
    // literal address it provides the start of the duration.
    ConnectStart(at(lookup));
    // The appconnect time stays 0 without TLS; with TLS the connection counts as established only
    // after the handshake.
    ConnectDone(at(appconnect > 0 ? appconnect : connect));
  }
  GotConn(at(pretransfer));
}

errors::Result<std::chrono::nanoseconds> HttpClientTrace::GetDuration() const {
  if (!t7_) return errors::New("cannot calculate duration from zero end time");
  // The earliest known instant wins: lookup start, then connect start, then the handover of a
  // reused connection.
  if (t0_) return *t7_ - *t0_;
  if (t1_) return *t7_ - *t1_;
  if (t3_) return *t7_ - *t3_;
  // No hook ran: there is no start to measure from.
  return errors::New("cannot calculate duration without a start time");
}

errors::Error HttpClientTrace::End(const ResponseInfo& response) {
  return EndAt(response, Clock::now());
}

errors::Error HttpClientTrace::EndAt(const ResponseInfo& response, TimePoint end) {
  // The end and the success flag are stored before any check, so they are set even when an error
  // is returned below.
  t7_ = end;
  success_ = response.status_code < 300;
  auto duration = GetDuration();
  if (!duration.ok()) return duration.error();

  std::string title = title_;
  if (pm_) {
    auto match = pm_->GetMatch(response.request_path);
    if (!match.ok()) return match.error();
    std::string middle = SanitizeMatch(*match);
    if (!middle.empty()) title += "_" + middle;
  }
  int code = response.status_code;
  const char* status_class = nullptr;
  if (code >= 200 && code <= 299) {
    status_class = "2xx";
  } else if (code >= 400 && code <= 499) {
    status_class = "4xx";
  } else if (code >= 500 && code <= 599) {
    status_class = "5xx";
  } else {
    return errors::Errorf("not interested in response code {}", code);
  }
  title += "_";
  title += status_class;

  auto histogram = Histogram(title);
  if (!histogram) return {};
  histogram->WithUnit(Unit::kMilliseconds);
  // The cast drops fractions, so 1.5 ms is recorded as 1 and anything under 1 ms as 0.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*duration).count();
  histogram->Append(static_cast<double>(ms));
  return {};
}

errors::Result<std::shared_ptr<HttpClientTrace>> WithPathClientTrace(const std::string& title,
                                                                     const std::string& path) {
  auto pm = NewPathPatternMatcher();
  if (auto err = pm->AddPattern(path)) return err;
  return WithPatternMatchingClientTrace(title, pm);
}

// A null matcher is accepted; EndAt then leaves the path out of the title.
errors::Result<std::shared_ptr<HttpClientTrace>> WithPatternMatchingClientTrace(
    const std::string& title, std::shared_ptr<const PathPatternMatcher> pm) {
  if (title.empty() || !IsValidName(title)) {
    return errors::Errorf("invalid title name '{}', contains spaces or special characters", title);
  }
  return std::make_shared<HttpClientTrace>(title, std::move(pm));
}

}  // namespace dpx::chainmonitoring::http
