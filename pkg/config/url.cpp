#include "pkg/config/url.h"

#include <cctype>

namespace dpx::config {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

errors::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return errors::Errorf("invalid URL escape \"{}\"", s.substr(i, 3));
    }
    out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
    i += 2;
  }
  return out;
}

bool ValidUserinfoChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  return kAllowed.find(c) != std::string_view::npos;
}

bool ValidHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // internationalised names
  if (IsAlpha(c) || IsDigit(c)) return true;
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"%";
  return kAllowed.find(c) != std::string_view::npos;
}

errors::Error CheckPort(std::string_view port_with_colon) {
  for (char c : port_with_colon.substr(1)) {
    if (!IsDigit(c)) return errors::Errorf("invalid port \"{}\" after host", port_with_colon);
  }
  return {};
}

errors::Error CheckHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return errors::New("missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return errors::Errorf("invalid port \"{}\" after host", rest);
      if (auto e = CheckPort(rest)) return e;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (auto e = CheckPort(host.substr(colon))) return e;
  }
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (!ValidHostChar(c)) {
      return errors::Errorf("invalid character \"{}\" in host name", std::string_view(&host[i], 1));
    }
    if (c == '%' && (i + 2 >= host.size() || !IsHex(host[i + 1]) || !IsHex(host[i + 2]))) {
      return errors::Errorf("invalid URL escape \"{}\"", host.substr(i, 3));
    }
  }
  return {};
}

}  // namespace

errors::Result<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return errors::New("invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "."; ends at ":".
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return errors::New("missing protocol scheme");
      for (std::size_t j = 0; j < i; ++j) {
        u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(rest[j]))));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      for (char c : userinfo) {
        if (!ValidUserinfoChar(c)) return errors::New("net/url: invalid userinfo");
      }
      std::string_view user = userinfo, password;
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        user = userinfo.substr(0, colon);
        password = userinfo.substr(colon + 1);
        u.has_password = true;
      }
      auto uu = Unescape(user);
      if (!uu.ok()) return uu.error();
      auto pp = Unescape(password);
      if (!pp.ok()) return errors::New("invalid URL escape in password");
      u.has_user = true;
      u.user = std::move(uu).value();
      u.password = std::move(pp).value();
    }
    if (auto e = CheckHost(authority)) return e;
    u.host = std::string(authority);
  } else if (u.scheme.empty()) {
    // A relative reference: a colon in its first segment would read as a scheme.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return errors::New("first path segment in URL cannot contain colon");
    }
  }
  if (auto p = Unescape(rest); !p.ok()) return p.error();
  u.path = std::string(rest);
  return u;
}

std::string EscapeUserinfo(std::string_view text) {
  static constexpr std::string_view kKeep = "-._~!$&'()*+,;=";
  std::string out;
  for (char c : text) {
    if (IsAlpha(c) || IsDigit(c) || kKeep.find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  return std::string(h.substr(0, h.rfind(':')));
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string_view::npos || close + 1 >= h.size() || h[close + 1] != ':') return {};
    return std::string(h.substr(close + 2));
  }
  auto colon = h.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

namespace {
std::string Assemble(const URL& u, std::string_view password) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.scheme.empty() || !u.host.empty() || u.has_user) {
    out += "//";
    if (u.has_user) {
      out += EscapeUserinfo(u.user);
      if (u.has_password) out += ":" + std::string(password);
      out += "@";
    }
    out += u.host;
  }
  out += u.path;
  if (!u.raw_query.empty()) out += "?" + u.raw_query;
  if (!u.fragment.empty()) out += "#" + u.fragment;
  return out;
}
}  // namespace

std::string URL::String() const { return Assemble(*this, EscapeUserinfo(password)); }

std::string URL::Redacted() const { return Assemble(*this, "xxxxx"); }

}  // namespace dpx::config
