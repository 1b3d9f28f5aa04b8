/*
 * Builds the upload handler, the middlewares that wrap it and the address matching behind the
 * client check. Each middleware takes the next handler and returns a wrapper around it; the CORS
 * and network wrappers can answer a request without calling it. Settings and log throttles sit
 * behind shared pointers, so copies of a handler use the same ones. Addresses and networks are
 * both brought to 16 bytes first, so one masked comparison serves IPv4 and IPv6.
 */
#include "internal/api/http.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

#include "internal/api/form.h"
#include "internal/mssupport/http_support.h"
#include "pkg/flowboard/flowboard.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/throttle.h"

namespace dpx::api {

namespace {

constexpr std::string_view kMultipart = "multipart/form-data";

std::string Upper(std::string s) {
  // The lambda takes an unsigned char because toupper is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

}  // namespace

kdhttp::HandlerFunc SendAlarmMessage(std::shared_ptr<alarms::AlarmSender> alarm_service) {
  // One throttle for all requests of this handler, so a client that repeats a bad upload does not
  // flood the log.
  auto unreadable = std::make_shared<logging::LogThrottle>();
  return [alarm_service, unreadable](kdhttp::Request& req, kdhttp::Response& res) {
    // The CORS layer may have set it already; browsers refuse it twice.
    if (!res.has_header("Access-Control-Allow-Origin")) {
      res.set_header("Access-Control-Allow-Origin", "*");
    }
    // Ends here with the header set and no body, before the content-type check could turn it into
    // a 400.
    if (req.Method() == "OPTIONS") return;
    const std::string type = req.http.get_header_value("Content-Type");
    // Only the prefix is compared, since the boundary parameter follows the type in the same
    // header.
    if (!type.starts_with(kMultipart)) {
      mssupport::ErrorResponse(res, 400, "Invalid content-type");
      return;
    }
    auto form = ReadForm(type, req.http.body, {.max_parts = kMaxFormParts});
    const FormPart* part = nullptr;
    if (form.ok()) {
      // "file" wins when a form has both parts; "data" is looked up only when it is missing.
      part = form->File("file");
      if (part == nullptr) part = form->File("data");
    }
    // Reached both when the form could not be read and when it has neither part. The client gets
    // the same 400 either way; the log line tells the two apart.
    if (part == nullptr) {
      unreadable->Warning(
          "Failed to extract file from body",
          {{"error",
            form.ok() ? errors::New("form has no file \"file\" nor \"data\"") : form.error()}});
      mssupport::ErrorResponse(res, 400, "unable to parse content");
      return;
    }
    // The part points into the form, so the form has to stay alive until this call returns.
    errors::Error err = alarm_service->SendAlarmMessage(part->content, {part->filename});
    if (!err) flowboard::Default().Item(flowboard::Source::kUploads);
    if (!err) return;
    if (err.Is(alarms::ErrBusy)) {
      res.set_header("Retry-After", std::to_string(kRetryAfterSeconds));
      mssupport::ErrorResponse(res, 503, err.Message());
      return;
    }
    // Bad file content is the client's error and gives 400; a failure that is neither this nor a
    // full service gives 500.
    mssupport::ErrorResponse(res, err.Is(alarms::ErrBadFileContent) ? 400 : 500, err.Message());
  };
}

kdhttp::Middleware CORSMiddleware(std::vector<std::string> allowed_methods) {
  auto methods = std::make_shared<const std::vector<std::string>>(std::move(allowed_methods));
  return [methods](kdhttp::HandlerFunc next) -> kdhttp::HandlerFunc {
    return [methods, next = std::move(next)](kdhttp::Request& req, kdhttp::Response& res) {
      const bool has_origin = req.http.has_header("Origin");
      if (req.Method() == "OPTIONS" && has_origin &&
          req.http.has_header("Access-Control-Request-Method")) {
        res.set_header("Vary",
                       "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
        // The requested method is put in upper case before the lookup, so the allowed methods have
        // to be given in upper case: "put" matches "PUT".
        const std::string wanted =
            Upper(req.http.get_header_value("Access-Control-Request-Method"));
        if (std::find(methods->begin(), methods->end(), wanted) != methods->end()) {
          res.set_header("Access-Control-Allow-Origin", "*");
          res.set_header("Access-Control-Allow-Methods", wanted);
        }
        // A method that is not allowed also gets 200, but without the allow headers, which makes
        // the browser refuse the real request.
        res.status = 200;
        return;
      }
      if (has_origin) {
        res.set_header("Vary", "Origin");
        if (std::find(methods->begin(), methods->end(), req.Method()) != methods->end()) {
          res.set_header("Access-Control-Allow-Origin", "*");
        }
      }
      // The headers are set before the next handler runs, so that SendAlarmMessage finds the
      // origin header and does not add a second one.
      next(req, res);
    };
  };
}

kdhttp::Middleware StatsMiddleware(std::map<std::string, std::string> known_endpoints,
                                   std::string source, std::string title_source,
                                   metrics::Facade& facade) {
  struct Settings {
    std::map<std::string, std::string> known;
    std::string source;
    std::string title_source;
    // Held by plain pointer: the facade must outlive every handler wrapped here.
    metrics::Facade* facade;
  };
  auto s = std::make_shared<const Settings>(
      Settings{std::move(known_endpoints), std::move(source), std::move(title_source), &facade});
  return [s](kdhttp::HandlerFunc next) -> kdhttp::HandlerFunc {
    return [s, next = std::move(next)](kdhttp::Request& req, kdhttp::Response& res) {
      const auto start = std::chrono::steady_clock::now();
      // The target as the client sent it: a query makes it unknown.
      const std::string& key = req.http.target.empty() ? req.Path() : req.http.target;
      auto it = s->known.find(key);
      const std::string& path = it == s->known.end() ? metrics::kUnknownPath : it->second;
      next(req, res);
      // A negative status means that no handler set one; it is recorded as 200.
      const int status = res.status < 0 ? 200 : res.status;
      s->facade->RecordHTTPMetrics(path, req.Method(), s->source, s->title_source,
                                   std::to_string(status), start);
    };
  };
}

bool Network::Contains(const std::array<std::uint8_t, 16>& a) const {
  int bits = prefix;
  for (std::size_t i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (address[i] & mask)) return false;
  }
  return true;
}

errors::Result<std::array<std::uint8_t, 16>> ParseAddress(std::string_view address) {
  std::string text(address);
  // A scope ("fe80::1%eth0") does not take part in the comparison.
  if (auto pct = text.find('%'); pct != std::string::npos) text.resize(pct);
  std::array<std::uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    out[10] = 0xff;
    out[11] = 0xff;
    std::memcpy(&out[12], &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, text.c_str(), out.data()) == 1) return out;
  return errors::Errorf("invalid IP address {:?}", text);
}

errors::Result<Network> ParseNetwork(std::string_view cidr) {
  const auto slash = cidr.find('/');
  const std::string_view host = cidr.substr(0, slash);
  auto addr = ParseAddress(host);
  if (!addr.ok()) return errors::Errorf("invalid network {:?}", cidr);
  // The host has parsed by now, so the lack of a colon is enough to tell IPv4.
  const bool v4 = host.find(':') == std::string_view::npos;
  const int max = v4 ? 32 : 128;
  int prefix = max;
  if (slash != std::string_view::npos) {
    const std::string_view bits = cidr.substr(slash + 1);
    // One to three digits only, so std::stoi can neither throw nor see a sign or a space.
    if (bits.empty() || bits.size() > 3 ||
        !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return errors::Errorf("invalid network {:?}", cidr);
    }
    prefix = std::stoi(std::string(bits));
    if (prefix > max) return errors::Errorf("invalid network {:?}", cidr);
  }
  return Network{*addr, v4 ? prefix + 96 : prefix};
}

kdhttp::Middleware AllowedNetworksMiddleware(std::vector<Network> networks) {
  auto admits = AdmitsFunc(std::move(networks));
  auto refused = std::make_shared<logging::LogThrottle>();
  return [admits, refused](kdhttp::HandlerFunc next) -> kdhttp::HandlerFunc {
    // An empty function means no restriction, so the next handler is returned without a wrapper.
    if (!admits) return next;
    return [admits, refused, next = std::move(next)](kdhttp::Request& req, kdhttp::Response& res) {
      if (!admits(req.http.remote_addr)) {
        refused->Warning("upload refused from a client outside the allowed networks",
                         {{"address", req.http.remote_addr}});
        mssupport::ErrorResponse(res, 403, "forbidden");
        return;
      }
      next(req, res);
    };
  };
}

std::function<bool(std::string_view)> AdmitsFunc(std::vector<Network> networks) {
  // Callers must test the result before calling it, as calling an empty std::function throws.
  if (networks.empty()) return nullptr;
  auto nets = std::make_shared<const std::vector<Network>>(std::move(networks));
  return [nets](std::string_view address) {
    auto addr = ParseAddress(address);
    // An address that does not parse is refused.
    return addr.ok() && std::any_of(nets->begin(), nets->end(),
                                    [&](const Network& n) { return n.Contains(*addr); });
  };
}

}  // namespace dpx::api
