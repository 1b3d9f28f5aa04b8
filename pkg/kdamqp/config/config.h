// The `amqp` section of the service configuration: the shore broker endpoint,
// how to authenticate, and the time limits of the connection.
//
// The credential and secret are never shown: the JSON form leaves them out
// and masks a password written into the URL, and MaskURL gives the endpoint
// as it may appear in logs and error texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace dpx::kdamqp {

// "SASL", "AZURESB", "ANONYMOUS" or empty (no SASL layer).
using AuthenticationType = std::string;
inline constexpr std::string_view kAuthenticationSASL = "SASL";
inline constexpr std::string_view kAuthenticationAzureSB = "AZURESB";
inline constexpr std::string_view kAuthenticationAnonymous = "ANONYMOUS";

struct Config {
  // Broker endpoint, scheme "amqp" (port 5672) or "amqps" (TLS, port 5671).
  std::string url;
  AuthenticationType authentication;
  std::string credential;  // user name for SASL and AZURESB
  std::string secret;      // password for SASL and AZURESB
  // Zero means not configured; the connection then uses its defaults
  // (5 s for sending and accepting).
  std::chrono::nanoseconds send_timeout{0};
  // Absent or zero: a receive waits until a message arrives or its caller
  // stops.
  std::optional<std::chrono::nanoseconds> receive_timeout;
  std::chrono::nanoseconds accept_message_timeout{0};
  // Read with the section; no behaviour depends on it.
  int max_failures_until_reconnect = 0;
  // Consecutive time-outs on one link that force a reconnection; 0: never.
  std::uint32_t max_timeouts_until_reconnect = 0;
  // AMQP container id when not empty.
  std::string identifier;

  // The first failure of: "missing url parameter", "invalid url",
  // "unsupported url scheme %s", "unsupported authentication method %s".
  errors::Error Validate() const;

  // {"Url", "Authentication", "SendTimeout", "ReceiveTimeout",
  //  "AcceptMessageTimeout", "MaxTimeoutsUntilReconnect", "Identifier"}, in
  // that order, durations as integer nanoseconds, the URL's password masked.
  std::string ToJSON() const;
};

// The URL with the password of its user information replaced by "xxxxx".
// A text that does not parse as a URL is masked between "//" and the last
// "@", so that no secret slips through a malformed setting.
std::string MaskURL(std::string_view url);

}  // namespace dpx::kdamqp
