/*
 * Builds SDiag requests and carries them out over libcurl. NewRequestWithSdiagHeaderAndQueryParams
 * merges and re-encodes the query and sets the headers; Client::Do then opens a trace for the
 * path, borrows a handle from the idle pool, runs the transfer through Perform and turns the
 * outcome into a Response or an error. The pool is the only member of a Client that changes after
 * construction, and pool_mu_ guards it. A handle belongs to one call from Acquire until Release,
 * and one whose exchange was stopped or broke off after the status is destroyed instead of
 * returned.
 */
#include "internal/sdiag/sdiag_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "pkg/chainmonitoring/http/http_client.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/logging/logger.h"

namespace dpx::sdiag {

// Do returns this annotated with the method and URL, so callers recognise it with Is() and not by
// comparing the message.
const errors::Error ErrStopped = errors::New("request stopped");

namespace {

// Bounds the handles kept between calls, not the calls in flight: ten simultaneous exchanges
// create ten handles, of which at most eight are kept afterwards.
constexpr std::size_t kMaxIdleHandles = 8;

// libcurl's global set-up must come before any handle is made and must not run twice at once,
// hence the once_flag shared by all clients.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool EqualFold(const std::string& a, const std::string& b) {
  // The casts matter: std::tolower is undefined for a negative char, which a byte above 0x7F can
  // be.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping: "+" is a blank, "%XX" a byte.
errors::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two digits must follow the percent sign. In "a%4" the sign is at 1 and the size is 3, so 1
      // + 2 >= 3 refuses it before s[i + 2] is read.
      if (i + 2 >= s.size()) {
        return errors::Errorf("invalid URL escape \"{}\"", s.substr(i));
      }
      int hi = Unhex(s[i + 1]), lo = Unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return errors::Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
      // "%2F" gives 2 * 16 + 15 = 47, the byte "/".
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  // Works on bytes, not characters, so a two-byte UTF-8 "é" becomes "%C3%A9". The unsigned type
  // keeps isalnum defined and the hexadecimal form at two digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The parts of an absolute URL that the client needs.
struct ParsedURL {
  std::string without_query;  // scheme, authority and path
  std::string query;          // raw, without "?"
  std::string path;           // decoded
};

errors::Result<ParsedURL> ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  ParsedURL out;
  auto cleanup = [&] { curl_url_cleanup(u); };
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    cleanup();
    return errors::Errorf("parse \"{}\": {}", url, curl_url_strerror(rc));
  }
  char* q = nullptr;
  if (curl_url_get(u, CURLUPART_QUERY, &q, 0) == CURLUE_OK && q != nullptr) {
    out.query = q;
    curl_free(q);
  }
  char* p = nullptr;
  if (curl_url_get(u, CURLUPART_PATH, &p, CURLU_URLDECODE) == CURLUE_OK && p != nullptr) {
    out.path = p;
    curl_free(p);
  }
  // Removed only after the query has been copied above; what remains is read back as
  // without_query.
  curl_url_set(u, CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  char* whole = nullptr;
  if (curl_url_get(u, CURLUPART_URL, &whole, 0) == CURLUE_OK && whole != nullptr) {
    out.without_query = whole;
    curl_free(whole);
  }
  cleanup();
  return out;
}

std::string EffectivePath(CURL* easy) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    return "";
  }
  auto parsed = ParseURL(url);
  return parsed.ok() ? parsed->path : "";
}

struct BodySink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

// libcurl may call this many times per answer, so the limit applies to the sum so far. Returning
// less than it was given makes libcurl fail the transfer with a general write error; too_large
// lets Do tell this cause from others.
size_t WriteBody(char* data, size_t size, size_t nmemb, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t n = size * nmemb;
  if (sink->body->size() + n > sink->limit) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

}  // namespace

// One pass without building a tree. The depth is checked as each bracket opens, so with a limit of
// 32 the 33rd open bracket ends the scan. Whether brackets match is left to the parser.
errors::Error CheckJSONDepth(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return errors::Errorf("JSON nested deeper than {}", max_depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return {};
}

std::string Request::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void Request::SetHeader(const std::string& name, std::string value) {
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      // The first matching header keeps its place and the spelling of its name; only the value
      // changes.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(name, std::move(value));
}

std::string EncodeQuery(QueryParams params) {
  // Stable, so several values of one key stay in the order given. The parameter is a copy, which
  // leaves the caller's list unsorted.
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : params) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

std::string JoinURL(const std::string& base, const std::vector<std::string>& parts) {
  std::string out = base;
  while (!out.empty() && out.back() == '/') out.pop_back();
  for (const auto& part : parts) {
    std::string_view p = part;
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // A part that was empty or only slashes adds nothing, not even a separator.
    if (p.empty()) continue;
    out += '/';
    out += p;
  }
  return out;
}

// The URL's own parameters are decoded first and encoded again with the others, so nothing is
// escaped twice: "b=2+3" becomes "2 3" and then "2+3" again. A malformed escape in the URL refuses
// the request.
errors::Result<Request> NewRequestWithSdiagHeaderAndQueryParams(const std::string& method,
                                                                const std::string& url,
                                                                const std::string& accept,
                                                                const QueryParams& query,
                                                                std::string body) {
  auto parsed = ParseURL(url);
  if (!parsed.ok()) return parsed.error();
  QueryParams all;
  if (!parsed->query.empty()) {
    std::string_view rest = parsed->query;
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      if (pair.empty()) continue;
      auto eq = pair.find('=');
      auto key = QueryUnescape(pair.substr(0, eq));
      // A key without "=" gets an empty value, so "?x" is sent as "?x=".
      auto value = QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
      if (!key.ok()) return key.error();
      if (!value.ok()) return value.error();
      all.emplace_back(*key, *value);
    }
  }
  // Appended after the URL's own parameters; with the stable sort, the URL's values come first
  // when both use the same key.
  all.insert(all.end(), query.begin(), query.end());

  Request req;
  req.method = method;
  req.url = parsed->without_query;
  if (!all.empty()) req.url += "?" + EncodeQuery(std::move(all));
  if (method != "GET") req.body = std::move(body);
  req.SetHeader("Accept", accept.empty() ? kMediaType : accept);
  req.SetHeader("Accept-Language", "en_GB");
  req.SetHeader("Content-Type", "application/json");
  return req;
}

errors::Result<Request> NewRequestWithSdiagHeaders(const std::string& method,
                                                   const std::string& url,
                                                   const std::string& accept, std::string body) {
  return NewRequestWithSdiagHeaderAndQueryParams(method, url, accept, {}, std::move(body));
}

struct Client::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    // The easy handle goes first, since the multi handle holds the connections it used.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

namespace {

// Runs the transfer of `easy` on `multi` until it completes or `stop` fires.
// The stop wakes the poll at once; a stopped transfer is reported as
// CURLE_ABORTED_BY_CALLBACK.
CURLcode Perform(CURLM* multi, CURL* easy, const async::StopSignal& stop) {
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode rc = CURLE_OK;
  {
    // A wake-up sent before the poll begins makes that poll return at once, so a stop that fires
    // between the IsStopped check and the poll is not lost.
    async::OnStop wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (bool done = false; !done;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
          // The result of the transfer itself arrives here; curl_multi_perform only reports
          // failures of the multi handle.
          rc = msg->data.result;
          done = true;
        }
      }
      if (done) break;
      // Checked after the completion test, so an exchange that has already finished keeps its
      // result even if the stop fired meanwhile.
      if (stop.IsStopped()) {
        rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // The time-out of the easy handle ends the transfer on its own; the
      // poll's own limit only bounds a missed wake-up.
      if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  // Needed on every way out of the loop: the easy handle must be detached before it is added again
  // or cleaned up. The connection stays in the multi handle's cache.
  curl_multi_remove_handle(multi, easy);
  return rc;
}

}  // namespace

Client::Client(Config config, std::chrono::milliseconds timeout, std::size_t max_body_bytes)
    : config_(std::move(config)),
      timeout_ms_(static_cast<long>(timeout.count())),
      max_body_bytes_(max_body_bytes),
      trace_title_(chainmonitoring::tsb::GetName(chainmonitoring::tsb::Prefix::kToRS, "SDiag")) {
  GlobalInit();
}

// Defined here because destroying idle_ needs the complete Handle type, which the header only
// declares.
Client::~Client() = default;

std::unique_ptr<Client::Handle> Client::Acquire() const {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      // Takes the handle returned last, whose connection is the most likely to be still open.
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  // If only one of the two was created, the destructor of `h` frees it.
  if (h->easy == nullptr || h->multi == nullptr) return nullptr;
  return h;
}

void Client::Release(std::unique_ptr<Handle> handle) const {
  std::lock_guard lock(pool_mu_);
  // With the pool full the handle is destroyed, which closes its connections.
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

errors::Result<Response> Client::Do(const Request& request) const {
  return Do(request, async::Never());
}

errors::Result<Response> Client::Do(const Request& request, const async::StopSignal& stop) const {
  auto parsed = ParseURL(request.url);
  if (!parsed.ok()) return parsed.error();
  std::string path = parsed->path.empty() ? "/" : parsed->path;
  // A request that cannot be timed is not sent (the configuration check
  // refuses such paths, so this is only reached with a bad vargroup name or a
  // caller's mistake).
  auto trace = chainmonitoring::http::WithPathClientTrace(trace_title_, path);
  if (!trace.ok()) return errors::Annotate("cannot trace SDiag request", trace.error());

  auto handle = Acquire();
  if (!handle) return errors::New("cannot create HTTP request handle");
  CURL* e = handle->easy;
  // Clears the options of the previous request, including pointers to data that no longer exists,
  // but keeps live connections.
  curl_easy_reset(e);
  // The empty value stops libcurl from sending "Expect: 100-continue" and waiting for an interim
  // answer before a larger body.
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  for (const auto& [k, v] : request.headers) {
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  Response resp;
  // libcurl keeps plain pointers to the sink, the header list and the request body, so all of them
  // must outlive Perform.
  BodySink sink{&resp.body, max_body_bytes_};
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms_);
  // Redirects are not followed: the body would go, again, to wherever the
  // answer points. A 3xx answer is a failed request.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body_bytes_));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, handle->error);
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // POSTFIELDS alone would send a POST; CUSTOMREQUEST puts the request's own method in its
    // place. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  // The buffer belongs to the pooled handle and may still hold the text of an earlier failure.
  handle->error[0] = '\0';
  logging::Trace(fmt::format("sdiag request. method={}, url={}", request.method, request.url));
  auto started = chainmonitoring::http::HttpClientTrace::Clock::now();
  CURLcode rc = Perform(handle->multi, e, stop);
  curl_slist_free_all(headers);
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    // Abandoned in the middle of the exchange: its connection is not reused.
    return errors::Annotate(fmt::format("{} \"{}\"", request.method, request.url), ErrStopped);
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  // Copied while this call still owns the handle; after Release another thread may overwrite the
  // buffer.
  std::string reason = handle->error[0] != '\0' ? handle->error : curl_easy_strerror(rc);
  // A code of 0 means that no status arrived, so there is no answer to hand over. With a status, a
  // failure below becomes body_error and the Result stays ok.
  if (rc != CURLE_OK && code == 0) {
    Release(std::move(handle));
    return errors::Errorf("{} \"{}\": {}", request.method, request.url, reason);
  }
  (*trace)->RecordCurlTimings(e, started);
  std::string effective_path = EffectivePath(e);
  if (rc != CURLE_OK) {
    // An announced length above the limit gives CURLE_FILESIZE_EXCEEDED; a body without an
    // announced length is caught by WriteBody.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
      resp.body_error = errors::Errorf("response body larger than {} bytes", max_body_bytes_);
    } else {
      resp.body_error = errors::New(reason);
    }
    // Drops the part already read, so that a truncated body cannot pass for a whole one.
    resp.body.clear();
    // A connection broken off in the middle of an answer is not reused.
    handle.reset();
  } else {
    Release(std::move(handle));
  }
  resp.status = static_cast<int>(code);
  // A failure here costs only the measurement: it is logged and the answer is still returned.
  if (auto err = (*trace)->End({resp.status, effective_path.empty() ? "/" : effective_path})) {
    logging::Debug(fmt::format("Cannot end HTTP client trace for request to {}", request.url),
                   {{"error", err}});
  }
  return resp;
}

}  // namespace dpx::sdiag
