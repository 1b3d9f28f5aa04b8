/*
 * Splits a raw multipart body into named parts in one forward walk. ReadForm takes the boundary
 * out of the content type with Parameters, finds the opening delimiter and then loops with `pos`
 * just behind a delimiter: either the form closes there, or headers and content follow up to the
 * next one. Names are copied but contents stay views, so the body must outlive the Form.
 */
#include "internal/api/form.h"

#include <algorithm>
#include <cctype>

namespace dpx::api {

namespace {

constexpr std::string_view kCRLF = "\r\n";
// A boundary is 1 to 70 characters long.
constexpr std::size_t kMaxBoundary = 70;

// The size check comes first because std::equal reads as many characters from `b` as `a` has. The
// casts keep std::tolower from getting negative values, which is undefined.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters of a header value "type; a=b; c=\"d\"": calls `param` with
// each name and its unquoted value; returns the type.
template <typename F>
std::string_view Parameters(std::string_view value, F param) {
  std::size_t semi = value.find(';');
  const std::string_view type = Trim(value.substr(0, semi));
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    const std::size_t eq = value.find('=');
    if (eq == std::string_view::npos) break;
    const std::string_view name = Trim(value.substr(0, eq));
    value.remove_prefix(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    std::string text;
    if (!value.empty() && value.front() == '"') {
      std::size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        // Drops the backslash and takes the next character as it is, so `a\"b` between quotes
        // becomes `a"b` and does not end early.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
      }
      // Without a closing quote `i` equals the size, and i + 1 would run past the end. The next
      // semicolon is searched only from here, so one inside the quotes stays in the value.
      value.remove_prefix(std::min(i + 1, value.size()));
      semi = value.find(';');
    } else {
      semi = value.find(';');
      text = std::string(Trim(value.substr(0, semi)));
    }
    param(name, std::move(text));
  }
  return type;
}

}  // namespace

// The pointer leads into `parts` and dangles once that vector is changed or destroyed.
const FormPart* Form::File(std::string_view name) const {
  for (const auto& p : parts) {
    if (p.name == name && !p.filename.empty()) return &p;
  }
  return nullptr;
}

errors::Result<Form> ReadForm(std::string_view content_type, std::string_view body,
                              const FormLimits& limits) {
  std::string boundary;
  Parameters(content_type, [&](std::string_view name, std::string value) {
    if (IEquals(name, "boundary") && boundary.empty()) boundary = std::move(value);
  });
  if (boundary.empty() || boundary.size() > kMaxBoundary) {
    return errors::New("content type has no valid multipart boundary");
  }
  const std::string delimiter = "--" + boundary;
  // The line end before a delimiter belongs to the delimiter; searching for both together keeps it
  // out of the content.
  const std::string inner = std::string(kCRLF) + delimiter;

  // The first delimiter opens the body or follows a preamble's line end.
  std::size_t pos;
  if (body.starts_with(delimiter)) {
    pos = delimiter.size();
  } else {
    const std::size_t at = body.find(inner);
    if (at == std::string_view::npos) return errors::New("body holds no multipart delimiter");
    pos = at + inner.size();
  }
  Form form;
  for (;;) {
    // After a delimiter: "--" closes the form, else padding and a line end.
    if (body.substr(pos).starts_with("--")) return form;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (!body.substr(pos).starts_with(kCRLF)) {
      return errors::New(pos >= body.size() ? "form ends without its closing delimiter"
                                            : "malformed multipart delimiter line");
    }
    pos += kCRLF.size();
    // Tested after the closing check: with a limit of 16, a form of 16 parts still closes and a
    // 17th is refused before its headers are read.
    if (form.parts.size() == limits.max_parts) {
      return errors::Errorf("form has more than {} parts", limits.max_parts);
    }

    FormPart part;
    // Header lines up to a blank line.
    const std::size_t header_start = pos;
    for (;;) {
      // The size runs from the start of the block through this line's CR LF, so a block of exactly
      // the limit passes.
      const std::size_t eol = body.find(kCRLF, pos);
      if (eol == std::string_view::npos ||
          eol + kCRLF.size() - header_start > limits.max_part_header_bytes) {
        return errors::New(eol == std::string_view::npos ? "part header ends without a blank line"
                                                         : "part header is too long");
      }
      const std::string_view line = body.substr(pos, eol - pos);
      pos = eol + kCRLF.size();
      if (line.empty()) break;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return errors::New("part header line without a colon");
      if (!IEquals(Trim(line.substr(0, colon)), "Content-Disposition")) continue;
      const std::string_view kind =
          Parameters(line.substr(colon + 1), [&](std::string_view name, std::string value) {
            if (IEquals(name, "name")) part.name = std::move(value);
            if (IEquals(name, "filename")) part.filename = std::move(value);
          });
      // The callback has stored the parameters before the type is known, so those of another
      // disposition are wiped again.
      if (!IEquals(kind, "form-data")) {
        part.name.clear();
        part.filename.clear();
      }
    }

    // The content runs up to the next line end and delimiter that ends a
    // delimiter line; a boundary text followed by anything else is content.
    std::size_t end = pos;
    for (;;) {
      end = body.find(inner, end);
      if (end == std::string_view::npos) return errors::New("part ends without a delimiter");
      const std::string_view after = body.substr(end + inner.size());
      std::size_t pad = 0;
      while (pad < after.size() && (after[pad] == ' ' || after[pad] == '\t')) ++pad;
      // With boundary `ab`, a line starting `--abc` is content, since `c` fits none of these
      // cases. A body that stops right after the delimiter is accepted here so that the outer loop
      // reports the missing closing delimiter.
      if (after.starts_with("--") || after.substr(pad).starts_with(kCRLF) || pad == after.size()) {
        break;
      }
      // Steps past the rejected match; otherwise find would return the same place forever.
      ++end;
    }
    part.content = body.substr(pos, end - pos);
    form.parts.push_back(std::move(part));
    pos = end + inner.size();
  }
}

}  // namespace dpx::api
