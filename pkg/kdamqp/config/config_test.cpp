#include "pkg/kdamqp/config/config.h"

#include <gtest/gtest.h>

namespace dpx::kdamqp {
namespace {

using namespace std::chrono_literals;

TEST(AmqpConfigValidate, FirstFailureWins) {
  struct Case {
    std::string url;
    std::string auth;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"", "", "missing url parameter"},
      {"", "PLAIN", "missing url parameter"},
      {"amqp://bro ker", "", "invalid url"},
      {"amqp://broker:port", "", "invalid url"},
      {"http://broker", "", "unsupported url scheme http"},
      {"broker:5672", "", "unsupported url scheme broker"},
      {"just-a-host", "", "unsupported url scheme "},
      {"amqp://broker", "PLAIN", "unsupported authentication method PLAIN"},
      {"amqp://broker", "sasl", "unsupported authentication method sasl"},
      {"amqp://broker", "", ""},
      {"amqps://broker:5671", "SASL", ""},
      {"AMQPS://broker", "AZURESB", ""},
      {"amqp://u:p@broker", "ANONYMOUS", ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.url = c.url;
    cfg.authentication = c.auth;
    auto err = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.url << " " << c.auth << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.url << " " << c.auth;
    }
  }
}

TEST(AmqpConfigValidate, ErrorsNeverCarryTheSecret) {
  Config cfg;
  cfg.url = "ftp://user:TOPSECRET@broker";
  cfg.secret = "TOPSECRET";
  auto err = cfg.Validate();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("TOPSECRET"), std::string::npos);
  cfg.url = "amqp://user:TOP SECRET@bro ker";
  err = cfg.Validate();
  EXPECT_EQ(err.Message(), "invalid url");
}

TEST(AmqpConfigJSON, OmitsCredentialsAndMasksUrlPassword) {
  Config cfg;
  cfg.url = "amqps://key:TOPSECRET@ns.servicebus.example:5671";
  cfg.authentication = "AZURESB";
  cfg.credential = "RootManageSharedAccessKey";
  cfg.secret = "TOPSECRET";
  cfg.send_timeout = 5s;
  cfg.receive_timeout = 250ms;
  cfg.max_failures_until_reconnect = 7;
  cfg.max_timeouts_until_reconnect = 3;
  cfg.identifier = "dpx-ztr";
  EXPECT_EQ(
      cfg.ToJSON(),
      "{\"Url\":\"amqps://key:xxxxx@ns.servicebus.example:5671\",\"Authentication\":"
      "\"AZURESB\",\"SendTimeout\":5000000000,\"ReceiveTimeout\":250000000,"
      "\"AcceptMessageTimeout\":0,\"MaxTimeoutsUntilReconnect\":3,\"Identifier\":\"dpx-ztr\"}");
}

TEST(MaskURL, HidesPasswords) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"amqp://broker:5672", "amqp://broker:5672"},
      {"amqp://user@broker", "amqp://user@broker"},
      {"amqps://user:pa%2Fss@broker:5671/x", "amqps://user:xxxxx@broker:5671/x"},
      {"amqp://user:pa ss@bro ker", "amqp://xxxxx@bro ker"},  // does not parse: masked anyway
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURL(c.url), c.want) << c.url;
}

}  // namespace
}  // namespace dpx::kdamqp
