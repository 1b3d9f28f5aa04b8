// A minimal URL reader for the URLs of the configuration (broker, VT and
// SDiag endpoints): scheme://[user[:password]@]host[:port][/path][?query][#fragment].
//
// It refuses what a network library would misread: control characters, bad
// percent escapes, characters that have no place in a host name and ports
// that are not decimal. The scheme is lower-cased; everything else stays as
// written.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/result.h"

namespace dpx::config {

struct URL {
  std::string scheme;  // lower case, empty for a relative reference
  bool has_user = false;
  std::string user;  // unescaped
  bool has_password = false;
  std::string password;   // unescaped
  std::string host;       // host and port as written ("broker:5671", "[::1]:80")
  std::string path;       // as written, with its leading "/"
  std::string raw_query;  // after "?", without it
  std::string fragment;   // after "#", without it

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text after the host, empty when none was written.
  std::string Port() const;

  // The URL as text, user information escaped again.
  std::string String() const;
  // String() with the password replaced by "xxxxx": safe for logs and errors.
  std::string Redacted() const;
};

errors::Result<URL> ParseURL(std::string_view text);

// Percent-escapes a user name or password for the user-information part.
std::string EscapeUserinfo(std::string_view text);

}  // namespace dpx::config
