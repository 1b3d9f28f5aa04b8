/*
 * Checks SDiag settings by building and parsing the base URL and by testing paths and vargroup
 * names, returning an empty Error when the value is accepted.
 */
#include "internal/sdiag/config/config.h"

#include <cctype>

#include "pkg/chainmonitoring/http/http_client.h"
#include "pkg/config/url.h"

namespace dpx::sdiag {

errors::Error Config::ValidateAndFillURL() {
  std::string text = fmt::format("http://{}:{}", host, port);
  auto parsed = config::ParseURL(text);
  if (!parsed.ok()) return errors::Annotate("cannot parse sdiag base url", parsed.error());
  // Assigned only after the parse succeeded, so a failure leaves the previous url as it was.
  url = std::move(text);
  return {};
}

errors::Error ValidatePath(std::string_view key, const std::string& path) {
  // A fresh matcher for each call keeps one path's check independent of paths checked earlier.
  auto matcher = chainmonitoring::http::NewPathPatternMatcher();
  if (auto err = matcher->AddPattern(path)) {
    return errors::Annotate(fmt::format("{}: \"{}\" is not a valid SDiag path", key, path), err);
  }
  return {};
}

errors::Error ValidateVargroupName(std::string_view key, const std::string& name) {
  // The bytes are read as unsigned char because std::isalnum is undefined for negative values
  // other than EOF, which bytes above 127 become where char is signed.
  for (unsigned char c : name) {
    if (!(std::isalnum(c) || c == '_')) {
      return errors::Errorf(
          "{}: \"{}\" cannot be a segment of an SDiag path (letters, digits and \"_\" only)", key,
          name);
    }
  }
  return {};
}

}  // namespace dpx::sdiag
