#include "pkg/kdamqp/config/config.h"

#include <nlohmann/json.hpp>

#include "pkg/config/url.h"

namespace dpx::kdamqp {

errors::Error Config::Validate() const {
  if (url.empty()) return errors::New("missing url parameter");
  auto parsed = config::ParseURL(url);
  if (!parsed.ok()) return errors::New("invalid url");
  if (parsed->scheme != "amqp" && parsed->scheme != "amqps") {
    return errors::Errorf("unsupported url scheme {}", parsed->scheme);
  }
  if (!authentication.empty() && authentication != kAuthenticationSASL &&
      authentication != kAuthenticationAzureSB && authentication != kAuthenticationAnonymous) {
    return errors::Errorf("unsupported authentication method {}", authentication);
  }
  return {};
}

std::string Config::ToJSON() const {
  nlohmann::ordered_json j;
  j["Url"] = MaskURL(url);
  j["Authentication"] = authentication;
  j["SendTimeout"] = send_timeout.count();
  j["ReceiveTimeout"] = receive_timeout.value_or(std::chrono::nanoseconds{0}).count();
  j["AcceptMessageTimeout"] = accept_message_timeout.count();
  j["MaxTimeoutsUntilReconnect"] = max_timeouts_until_reconnect;
  j["Identifier"] = identifier;
  return j.dump();
}

std::string MaskURL(std::string_view url) {
  auto parsed = config::ParseURL(url);
  if (parsed.ok()) return parsed->Redacted();
  auto start = url.find("//");
  auto at = url.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos || at < start) {
    return std::string(url);
  }
  return std::string(url.substr(0, start + 2)) + "xxxxx" + std::string(url.substr(at));
}

}  // namespace dpx::kdamqp
