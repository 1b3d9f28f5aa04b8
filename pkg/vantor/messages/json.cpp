/*
 * Appends single JSON values to a string owned by the caller, behind whatever it already holds, so
 * that a document can grow piece by piece. Strings are scanned once: unchanged stretches are
 * copied in blocks, with escapes written between them, and bytes outside ASCII are checked by
 * ValidSequence. Floats are formatted by std::to_chars and then respelled. Only AppendFloat32 can
 * fail, and it does so before writing, so the output is unchanged after an error.
 */
#include "pkg/vantor/messages/json.h"

#include <charconv>
#include <cmath>

namespace dpx::vantor::messages::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t ValidSequence(std::string_view s, std::size_t i, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Gives the low six bits of a continuation byte (10xxxxxx), or -1 for any other byte and past
  // the end, so a sequence cut short is never read beyond the input.
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  // 0xC0 and 0xC1 could only begin overlong forms, so starting at 0xC2 makes a later range check
  // needless here.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 < 0) return 0;
    rune = static_cast<char32_t>(((b0 & 0x1F) << 6) | c1);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2);
    if (c1 < 0 || c2 < 0) return 0;
    rune = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
    // Values below 0x800 fit into two bytes and are overlong here. ED A0 80 decodes to 0xD800, a
    // surrogate, and is refused as well.
    if (rune < 0x800 || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = c1 < 0 ? -1 : cont(2), c3 = c2 < 0 ? -1 : cont(3);
    if (c1 < 0 || c2 < 0 || c3 < 0) return 0;
    rune = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
    // F0 can still begin an overlong form and F4 can still exceed U+10FFFF, so both ends are
    // checked after decoding.
    if (rune < 0x10000 || rune > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      // The pending run has to go out before the escape to keep the input order.
      out.append(s.data() + start, i - start);
      out.push_back('\\');
      switch (b) {
        case '"':
        case '\\':
          out.push_back(static_cast<char>(b));
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    char32_t rune = 0;
    const std::size_t n = ValidSequence(s, i, rune);
    if (n == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Other valid characters only advance i, which leaves them in the pending run to be copied
    // unchanged.
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + n;
    }
    i += n;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

errors::Error AppendFloat32(std::string& out, float value) {
  if (std::isnan(value)) return errors::New("json: unsupported value: NaN");
  if (std::isinf(value)) {
    return errors::New(value > 0 ? "json: unsupported value: +Inf"
                                 : "json: unsupported value: -Inf");
  }
  const float abs = std::fabs(value);
  // Zero is below 1e-6 too and has to be kept out of the exponent form.
  const bool exponent = abs != 0 && (abs < 1e-6F || abs >= 1e21F);
  // The shortest digits that read back as the same float, in scientific form.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  if (ec != std::errc()) return errors::New("json: cannot format number");
  std::size_t n = static_cast<std::size_t>(end - buf);
  // Positive exponents are at least 21 here, so only negative ones can have a leading zero to
  // drop.
  if (exponent) {
    // Two-digit negative exponents are written with one digit: 1e-07 -> 1e-7.
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return {};
  }
  // Re-place the decimal point of "-d.ddde+XX", padding with zeros: the low
  // digits beyond the float's precision come out as 0, never as noise.
  std::string_view text(buf, n);
  const std::size_t e = text.find('e');
  int exp10 = 0;
  // std::from_chars accepts a minus sign but no plus, so "+" is skipped.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + n, exp10);
  std::string_view mantissa = text.substr(0, e);
  if (!mantissa.empty() && mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  char digits[32];
  std::size_t count = 0;
  for (char c : mantissa) {
    if (c != '.') digits[count++] = c;
  }
  // 0.1 is 1e-01, so point is 0 and the result "0." plus "1". 123456789 is 1.2345679e+08: point is
  // 9 with 8 digits, so one zero is added, giving 123456790. For 2.5, point is 1 of 2 digits and
  // the decimal point goes between them.
  const int point = exp10 + 1;  // digits before the decimal point
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, count);
  } else if (static_cast<std::size_t>(point) >= count) {
    out.append(digits, count);
    out.append(static_cast<std::size_t>(point) - count, '0');
  } else {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, count - static_cast<std::size_t>(point));
  }
  return {};
}

void AppendUint(std::string& out, std::uint64_t value) {
  char buf[24];
  // The largest 64-bit value has 20 digits, so the buffer always suffices and the error code can
  // be ignored.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

void AppendBase64String(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t at = out.size();
  // Two quotes plus four characters for each started group of three bytes: 4 bytes need 2 + 8. The
  // writes through p fill exactly this room, so both must change together.
  out.resize(at + 2 + (bytes.size() + 2) / 3 * 4);
  // Taken after the resize, which may move the buffer.
  char* p = out.data() + at;
  *p++ = '"';
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 0x3F];
    *p++ = kAlphabet[(v >> 6) & 0x3F];
    *p++ = kAlphabet[v & 0x3F];
  }
  // One byte left over gives two characters and "==", two give three and "=". For 0x01, v is
  // 0x010000, whose top two groups are 0 and 16, hence "AQ==".
  if (i < bytes.size()) {
    std::uint32_t v = bytes[i] << 16;
    if (i + 1 < bytes.size()) v |= bytes[i + 1] << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 0x3F];
    *p++ = i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *p++ = '=';
  }
  *p = '"';
}

}  // namespace dpx::vantor::messages::json
