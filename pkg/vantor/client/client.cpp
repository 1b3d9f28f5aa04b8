/*
 * Sends an envelope to VT as one HTTP request through libcurl and sorts the outcome into taken,
 * refused or retry. Deliver validates and marshals the envelope, hands it to Send and passes the
 * outcome to RecordOutcome; DoRequest and DoRequestWithResult are thin wrappers around it. Send
 * borrows a curl handle from a pool, which keeps connections open between requests without two
 * threads sharing a handle. pool_mu_ guards the pool and lock_ the state of the failure log;
 * neither is held during a transfer.
 */
#include "pkg/vantor/client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "pkg/chainmonitoring/http/http_client.h"
#include "pkg/chainmonitoring/tsb/tsb.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/logging/logger.h"

namespace dpx::vantor::client {

const errors::Error ErrInvalidEnvelope = errors::New("invalid envelope");
const errors::Error ErrMarshalMessage = errors::New("failed to marshal message content");
const errors::Error ErrSendRequest = errors::New("failed to send request to VT");

namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(1);
// Limits the handles kept, not the requests in flight: a 17th concurrent request still gets a
// handle, which is destroyed on release if 16 are already idle.
constexpr std::size_t kMaxIdleHandles = 16;
constexpr int kServiceMaxLogLines = 5;

// libcurl's global set-up must precede the first handle and may not be thread-safe, so it runs
// once however many clients are built.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reporting every byte as consumed keeps the transfer going; a smaller number would make curl fail
// it with a write error. Without a callback curl would write the body to standard output.
size_t DiscardBody(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// path.Clean of a rooted path, keeping one trailing slash when there was one.
std::string CleanPath(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // `<=` also admits the empty segment after a final slash. The loop ends because the last segment
  // sets `start` to one past the size.
  while (start <= path.size()) {
    std::size_t at = path.find('/', start);
    if (at == std::string::npos) at = path.size();
    std::string seg = path.substr(start, at - start);
    if (seg == "..") {
      // A ".." at the root is dropped, so the result cannot climb above it: "/v2/../v1/x/./y"
      // gives "/v1/x/y".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    start = at + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) return "/";
  if (path.size() > 1 && path.back() == '/') out += "/";
  return out;
}

// Percent-encodes what may not stand in a URL path as it is.
std::string EscapePath(const std::string& path) {
  // '?' and '#' are not in the set, since they would start a query or a fragment. Neither is '%',
  // so a path that is already encoded gets encoded again: "%20" becomes "%2520".
  static const std::string allowed = "-._~!$&'()*+,;=:@/";
  std::string out;
  // Read as unsigned, because std::isalnum is undefined for negative values other than EOF, which
  // bytes from 0x80 up can be as plain char.
  for (unsigned char c : path) {
    if (std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Turns "PUT" into "Put", the form used in the error text of a failed request.
std::string MethodTitle(const std::string& method) {
  std::string out = method;
  for (std::size_t i = 1; i < out.size(); ++i) {
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  }
  return out;
}

// The decoded path of the URL curl last used, or "" when it cannot be read. `url` belongs to the
// handle, so this must run before the handle is released; `p` belongs to the caller and is freed
// here.
std::string EffectivePath(CURL* easy) {
  char* url = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
    return "";
  }
  std::string path;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_PATH, &p, CURLU_URLDECODE) == CURLUE_OK && p != nullptr) {
      path = p;
      curl_free(p);
    }
  }
  curl_url_cleanup(u);
  return path;
}

}  // namespace

// One curl handle together with the header list and error buffer it points into. curl does not
// copy either, so they must live as long as `easy`.
struct HTTPVTClient::Handle {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};

  ~Handle() {
    // The easy handle goes first, since it still refers to the header list.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

// timeout_ms_ is computed from config_, not from the moved-from parameter, so config_ must stay
// declared before it. Rounding is upwards: 1.5 ms gives 2, and an absent timeout gives 1000.
HTTPVTClient::HTTPVTClient(Config config, std::string base_url, int max_log_lines)
    : config_(std::move(config)),
      base_url_(std::move(base_url)),
      // libcurl reads 0 as "no limit": anything below a millisecond becomes one.
      timeout_ms_(std::max<long>(
          1,
          static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(
                                config_.timeout.value_or(std::chrono::nanoseconds(kDefaultTimeout)))
                                .count()))),
      max_log_lines_(max_log_lines),
      trace_title_(chainmonitoring::tsb::GetName(chainmonitoring::tsb::Prefix::kToQuil, "VT")) {
  GlobalInit();
}

// Defined here because destroying the pool needs the complete Handle type, which the header only
// declares.
HTTPVTClient::~HTTPVTClient() = default;

std::string HTTPVTClient::TargetURL(const std::string& path) const {
  return base_url_ + EscapePath(CleanPath(path));
}

// Takes the handle released last, or sets up a new one outside the lock. Options set here stay on
// the handle for its whole life; Send sets only those that change with each request. Returns null
// when curl cannot create a handle.
std::unique_ptr<HTTPVTClient::Handle> HTTPVTClient::Acquire() const {
  {
    std::lock_guard lock(pool_mu_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  if (h->easy == nullptr) return nullptr;
  // No other header: curl's own Accept and Expect are left out.
  h->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // A header name with nothing after the colon tells curl to leave that header out.
  h->headers = curl_slist_append(h->headers, "Expect:");
  h->headers = curl_slist_append(h->headers, "Accept:");
  CURL* e = h->easy;
  // Keeps curl from using signals for its time-outs, which would not work in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, h->headers);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms_);
  // Redirects are not followed: the body would go, again, to wherever the
  // answer points. A 3xx answer is a failed request.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, DiscardBody);
  // The buffer lies inside the heap-allocated Handle, so its address stays the same when the
  // unique_ptr moves in and out of the pool.
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->error);
  return h;
}

void HTTPVTClient::Release(std::unique_ptr<Handle> handle) const {
  std::lock_guard lock(pool_mu_);
  if (idle_.size() < kMaxIdleHandles) idle_.push_back(std::move(handle));
}

// Returns an empty error for 200 and 204 only. `*status` stays 0 until an answer has arrived, and
// Deliver relies on that.
errors::Error HTTPVTClient::Send(const std::string& method, const std::string& url,
                                 const std::string& body, long* status) const {
  *status = 0;
  if (logging::Enabled(logging::Level::kTrace)) {
    logging::Trace(fmt::format("request. httpclient=&{{timeout:{}ms}}, url={}", timeout_ms_, url));
  }
  // The path as the trace sees it: the URL path, rooted.
  std::string path = url.substr(base_url_.size());
  {
    CURLU* u = curl_url();
    char* p = nullptr;
    // If the URL cannot be parsed, `path` keeps the text after the base URL, still
    // percent-encoded.
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PATH, &p, CURLU_URLDECODE) == CURLUE_OK && p != nullptr) {
      path = p;
      curl_free(p);
    }
    curl_url_cleanup(u);
  }
  if (path.empty()) return errors::New("path is empty");
  if (path[0] != '/') path = "/" + path;

  auto handle = Acquire();
  if (!handle) {
    return errors::Annotate("failed to create HTTP request", errors::New("cannot create handle"));
  }
  CURL* e = handle->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Replaces only the method word. POSTFIELDS below is what makes curl send a body, for PUT as
  // well as POST.
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  // curl keeps the pointer without copying, so `body` must outlive the transfer. A reused handle
  // still holds the pointer of its last request until this line replaces it.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));

  // Started before the transfer, so a path the trace rejects fails without a request being sent.
  auto trace = chainmonitoring::http::WithPathClientTrace(trace_title_, path);
  if (!trace.ok()) {
    Release(std::move(handle));
    return errors::Annotate("failed to start client trace", trace.error());
  }

  // A reused handle may still hold the text of an earlier failure, and curl does not fill the
  // buffer for every error.
  handle->error[0] = '\0';
  auto started = chainmonitoring::http::HttpClientTrace::Clock::now();
  CURLcode rc = curl_easy_perform(e);
  if (rc != CURLE_OK) {
    // Copied before Release, after which another thread may take the handle and overwrite the
    // buffer.
    std::string reason = handle->error[0] != '\0' ? handle->error : curl_easy_strerror(rc);
    Release(std::move(handle));
    return errors::Annotate("failed to do request",
                            errors::Errorf("{} \"{}\": {}", MethodTitle(method), url, reason));
  }
  (*trace)->RecordCurlTimings(e, started);
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  *status = code;
  std::string effective_path = EffectivePath(e);
  Release(std::move(handle));

  // The trace rejects some codes itself, 304 among them, and those never reach the check below.
  // `*status` is already set by then, so Deliver still sees the code.
  if (auto err = (*trace)->End({static_cast<int>(code), effective_path})) {
    return errors::Annotate("failed to end client trace", err);
  }
  if (code != 200 && code != 204) {
    return errors::Errorf("failed to send request: response code {}", code);
  }
  logging::Trace(fmt::format("request. resp.StatusCode={}", code));
  return {};
}

// Makes at most one request. The chain stops at the first step that fails, and each step wraps its
// cause in its own category, which errors::Is can find later.
Result HTTPVTClient::Deliver(const Envelope& envelope) {
  if (envelope.Retry) logging::Warning("VT Envelop used Retry, which is deprecated.");
  Result result;
  if (auto invalid = envelope.Validate()) {
    result.err = errors::Wrap(ErrInvalidEnvelope, invalid);
  } else if (auto body = envelope.Marshal(); !body.ok()) {
    result.err = errors::Wrap(ErrMarshalMessage, body.error());
  } else if (auto failed = Send(envelope.Method, TargetURL(envelope.Path), *body, &result.status)) {
    result.err = errors::Wrap(ErrSendRequest, failed);
  }
  // Called on success too, because a success ends the run of failures.
  RecordOutcome(result.err, envelope.Path);
  if (!result.err) {
    result.answer = Answer::kTaken;
  } else if (result.status == 0 && errors::Is(result.err, ErrSendRequest)) {
    // No answer: VT is down, unreachable or slow.
    result.answer = Answer::kRetry;
  } else if (result.status >= 500 && result.status <= 599) {
    // A server error may pass, so 503 gives kRetry, while 404 falls through to kRefused.
    result.answer = Answer::kRetry;
  } else {
    // A 4xx, any other answer that is no success, or an envelope that
    // cannot be sent: the same request would get the same.
    result.answer = Answer::kRefused;
  }
  return result;
}

errors::Error HTTPVTClient::DoRequestWithResult(const Envelope& envelope) {
  return Deliver(envelope).err;
}

void HTTPVTClient::DoRequest(const Envelope& envelope) { (void)Deliver(envelope); }

// Counts runs of failures by category, not by text: a 500 followed by a time-out is one run, as
// both are ErrSendRequest. With a limit of 5, failures one to five are warnings and the sixth is a
// debug line.
void HTTPVTClient::RecordOutcome(const errors::Error& err, const std::string& path) {
  flowboard::Default().Sent(flowboard::kVT, err);
  std::lock_guard lock(lock_);
  if (!err) {
    previous_err_ = {};
    log_counter_ = 0;
    return;
  }
  errors::Error category = err;
  for (const auto& known : {ErrInvalidEnvelope, ErrMarshalMessage, ErrSendRequest}) {
    if (errors::Is(err, known)) {
      category = known;
      break;
    }
  }
  logging::Fields fields = {{"error", err}, {"path", path}};
  if (previous_err_ && category == previous_err_) {
    if (log_counter_ < max_log_lines_) {
      logging::Warning("failed to send message to VT", fields);
      ++log_counter_;
    } else {
      logging::Debug("failed to send message to VT", fields);
    }
    return;
  }
  // The first failure of a run is a warning whatever the limit, and counts as the first line.
  logging::Warning("failed to send message to VT", fields);
  previous_err_ = category;
  log_counter_ = 1;
}

errors::Result<std::shared_ptr<HTTPVTClient>> NewVTClient(const Config& config, int max_log_lines) {
  auto url = config.GetURL();
  if (!url.ok()) return url.error();
  return std::make_shared<HTTPVTClient>(config, *url, max_log_lines);
}

// Makes no connection: "VT" ready means that the client exists, not that VT answers. The condition
// is registered before the client is built, so after a failure it remains registered without
// having been set ready here.
errors::Result<VTClientSetup> SetupVTClient(bool disabled, const Config& config,
                                            kdhttp::ReadinessConditionRegistry& registry) {
  if (disabled) return VTClientSetup{nullptr, [] {}};
  auto condition = registry.NewReadinessCondition("VT");
  auto client = NewVTClient(config, kServiceMaxLogLines);
  if (!client.ok()) return client.error();
  condition->SetConditionState(true);
  return VTClientSetup{*client, [condition] { condition->SetConditionState(false); }};
}

}  // namespace dpx::vantor::client
