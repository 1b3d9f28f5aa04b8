/*
 * Table tests for the configuration checks. Each table row pairs an input with the expected
 * result, and an empty want_error marks an input that must be accepted. The URL test compares
 * whole messages, while the path test looks for a part of the message.
 */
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
      // A refused host or port must leave url empty, so that a half-built address cannot be used
      // by mistake.
      EXPECT_EQ(cfg.url, "");
    }
  }
}

}  // namespace
}  // namespace dpx::sdiag

namespace dpx::sdiag {
namespace {

TEST(SdiagConfig, PathsMustBePathPatterns) {
  struct Case {
    std::string path;
    std::string want_error;
  };
  const Case cases[] = {
      {"/sdiag/vargroups", ""},
      {"/api/v1/open_events/", ""},
      {"/", ""},
      {"/sdiag-api/vargroups",
       "counters.sdiag_endpoint: \"/sdiag-api/vargroups\" is not a valid SDiag path: cannot add "
       "invalid path pattern '/sdiag-api/vargroups'"},
      {"/api/v1.0/x", "is not a valid SDiag path"},
      {"sdiag/vargroups", "is not a valid SDiag path"},
      {"/a b", "is not a valid SDiag path"},
      {"/a?b=1", "is not a valid SDiag path"},
  };
  // Accepted paths are made of letters, digits and "_" between slashes, with or without a trailing
  // slash; a hyphen, a dot, a blank, a query or a missing leading slash is refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto err = ValidatePath("counters.sdiag_endpoint", c.path);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      // Searched for rather than compared, because most rows give only the common middle of the
      // message.
      EXPECT_NE(err.Message().find(c.want_error), std::string::npos) << err.Message();
    }
  }
  EXPECT_FALSE(ValidateVargroupName("counters.vargroup_name", "dpx_ztr_Counters1"));
  EXPECT_EQ(ValidateVargroupName("counters.vargroup_name", "dpx-ztr").Message(),
            "counters.vargroup_name: \"dpx-ztr\" cannot be a segment of an SDiag path (letters, "
            "digits and \"_\" only)");
  // A slash would split the name into two path segments.
  EXPECT_TRUE(ValidateVargroupName("counters.vargroup_name", "a/b"));
}

}  // namespace
}  // namespace dpx::sdiag
