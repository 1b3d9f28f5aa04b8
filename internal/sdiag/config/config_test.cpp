#include "internal/sdiag/config/config.h"

#include <gtest/gtest.h>

namespace dpx::sdiag {
namespace {

TEST(SdiagConfig, ValidateAndFillURL) {
  struct Case {
    std::string host;
    int port;
    std::string want_url;
    std::string want_error;
  };
  const Case cases[] = {
      {"sdiag", 8080, "http://sdiag:8080", ""},
      {"127.0.0.1", 80, "http://127.0.0.1:80", ""},
      // Neither key is required: an empty host and port still make a URL.
      {"", 0, "http://:0", ""},
      {"sd iag", 80, "", "cannot parse sdiag base url: invalid character \" \" in host name"},
      {"sdiag", -5, "", "cannot parse sdiag base url: invalid port \":-5\" after host"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.host = c.host;
    cfg.port = c.port;
    auto err = cfg.ValidateAndFillURL();
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(cfg.url, c.want_url);
    } else {
      EXPECT_EQ(err.Message(), c.want_error);
      EXPECT_EQ(cfg.url, "");
    }
  }
}

}  // namespace
}  // namespace dpx::sdiag
