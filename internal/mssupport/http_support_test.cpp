#include "internal/mssupport/http_support.h"

#include <gtest/gtest.h>

namespace dpx::mssupport {
namespace {

TEST(ErrorResponseTest, BodyHeadersAndStatus) {
  kdhttp::Response res;
  ErrorResponse(res, 400, "bad file: a<b> & \"c\"");
  const std::string want = R"({"error":"[ERROR] bad file: a\u003cb\u003e \u0026 \"c\""})";
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, want);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  // Invalid UTF-8 in a client's text does not break the answer.
  EXPECT_EQ(ErrorBody("x\xff"), "{\"error\":\"[ERROR] x\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace dpx::mssupport
