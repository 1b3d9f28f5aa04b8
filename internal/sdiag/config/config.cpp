#include "internal/sdiag/config/config.h"

#include "pkg/config/url.h"

namespace dpx::sdiag {

errors::Error Config::ValidateAndFillURL() {
  std::string text = fmt::format("http://{}:{}", host, port);
  auto parsed = config::ParseURL(text);
  if (!parsed.ok()) return errors::Annotate("cannot parse sdiag base url", parsed.error());
  url = std::move(text);
  return {};
}

}  // namespace dpx::sdiag
