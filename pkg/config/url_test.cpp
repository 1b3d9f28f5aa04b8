#include "pkg/config/url.h"

#include <gtest/gtest.h>

namespace dpx::config {
namespace {

TEST(ParseURL, SplitsTheParts) {
  auto u = ParseURL("AMQPS://user%40x:p%3Ass@broker.example:5671/path?q=1#frag");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->scheme, "amqps");
  EXPECT_EQ(u->user, "user@x");
  EXPECT_TRUE(u->has_password);
  EXPECT_EQ(u->password, "p:ss");
  EXPECT_EQ(u->host, "broker.example:5671");
  EXPECT_EQ(u->Hostname(), "broker.example");
  EXPECT_EQ(u->Port(), "5671");
  EXPECT_EQ(u->path, "/path");
  EXPECT_EQ(u->raw_query, "q=1");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->String(), "amqps://user%40x:p%3Ass@broker.example:5671/path?q=1#frag");
  EXPECT_EQ(u->Redacted(), "amqps://user%40x:xxxxx@broker.example:5671/path?q=1#frag");
}

TEST(ParseURL, Ipv6AndNoPort) {
  auto u = ParseURL("http://[::1]:8080");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8080");
  auto v = ParseURL("amqp://broker");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->Port(), "");
  EXPECT_EQ(v->Redacted(), "amqp://broker");
}

TEST(ParseURL, LenientLikeTheStandardReader) {
  // These parse; later checks (scheme, host) judge them.
  for (const char* text : {"not a url", "", "http://:0", "localhost", "/only/path"}) {
    EXPECT_TRUE(ParseURL(text).ok()) << text;
  }
}

TEST(ParseURL, RefusesMalformedUrls) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"amqp://bro ker:5672", "invalid character \" \" in host name"},
      {"amqp://broker:56a2", "invalid port \":56a2\" after host"},
      {"http://host:-1", "invalid port \":-1\" after host"},
      {"amqp://broker\n", "invalid control character in URL"},
      {":nothing", "missing protocol scheme"},
      {"amqp://u:p%zz@broker", "invalid URL escape in password"},
      {"amqp://br%zzoker", "invalid URL escape \"%zz\""},
      {"amqp://[::1", "missing ']' in host"},
      {"1http://x", "first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u.ok()) << c.text;
    EXPECT_EQ(u.error().Message(), c.message) << c.text;
  }
}

TEST(EscapeUserinfo, EscapesReservedCharacters) {
  EXPECT_EQ(EscapeUserinfo("RootManageSharedAccessKey"), "RootManageSharedAccessKey");
  EXPECT_EQ(EscapeUserinfo("a/b:c@d e"), "a%2Fb%3Ac%40d%20e");
  auto u = ParseURL("amqps://" + EscapeUserinfo("k:y") + ":" + EscapeUserinfo("s/e@c=") + "@h");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->user, "k:y");
  EXPECT_EQ(u->password, "s/e@c=");
}

}  // namespace
}  // namespace dpx::config
