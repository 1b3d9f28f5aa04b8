/*
 * Builds the base URL from host and port; the parser serves only as a check, since the text
 * returned is the one formatted here.
 */
#include "pkg/vantor/config/config.h"

#include "pkg/config/url.h"

namespace dpx::vantor::client {

errors::Result<std::string> Config::GetURL() const {
  if (host.empty()) return errors::New("host cannot be empty");
  if (port == 0) return errors::New("port cannot be zero");
  std::string text = fmt::format("http://{}:{}", host, port);
  auto parsed = config::ParseURL(text);
  if (!parsed.ok()) return parsed.error();
  return text;
}

}  // namespace dpx::vantor::client
