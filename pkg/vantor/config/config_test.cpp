/*
 * Runs GetURL over a table of host and port pairs and compares either the URL or the exact error
 * text.
 */
#include "pkg/vantor/config/config.h"

#include <gtest/gtest.h>

namespace dpx::vantor::client {
namespace {

TEST(VtConfigGetURL, BuildsHttpBaseUrl) {
  struct Case {
    std::string host;
    int port;
    std::string want_url;
    std::string want_error;
  };
  const Case cases[] = {
      {"vt.train", 8080, "http://vt.train:8080", ""},
      {"10.0.0.5", 80, "http://10.0.0.5:80", ""},
      {"", 8080, "", "host cannot be empty"},
      {"", 0, "", "host cannot be empty"},
      {"vt.train", 0, "", "port cannot be zero"},
      {"vt train", 80, "", "invalid character \" \" in host name"},
      {"vt.train", -1, "", "invalid port \":-1\" after host"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.host = c.host;
    cfg.port = c.port;
    auto url = cfg.GetURL();
    if (c.want_error.empty()) {
      ASSERT_TRUE(url.ok()) << c.host << ": " << url.error().Message();
      EXPECT_EQ(*url, c.want_url);
    } else {
      ASSERT_FALSE(url.ok()) << c.host;
      EXPECT_EQ(url.error().Message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace dpx::vantor::client
