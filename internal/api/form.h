// Reading an uploaded multipart form (multipart/form-data) from its raw body.
//
// The upload handler reads the form itself, so that every body that is not
// a well-formed form gets the upload's own error answer. The reader is
// strict (line ends are CR LF, every part ends with a delimiter, the form
// with the closing one) and bounded (parts, header bytes per part); the
// parts' contents are views into the body.
//
//   auto form = api::ReadForm(req.http.get_header_value("Content-Type"), req.http.body);
//   if (!form.ok()) ...;  // why the body is no form
//   const api::FormPart* file = form->File("file");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/result.h"

namespace dpx::api {

struct FormLimits {
  // More parts than any uploader sends.
  std::size_t max_parts = 16;
  // The header block of one part, its blank line included.
  std::size_t max_part_header_bytes = 8 * 1024;
};

struct FormPart {
  std::string name;          // Content-Disposition parameter name
  std::string filename;      // parameter filename; empty when absent
  std::string_view content;  // a view into the body
};

struct Form {
  std::vector<FormPart> parts;  // in the order of the body
  // The first part named `name` that carries a file name, or nullptr.
  const FormPart* File(std::string_view name) const;
};

// The form of a body sent with `content_type` ("multipart/form-data;
// boundary=..."). Errors: no boundary parameter, no delimiter in the body,
// a malformed delimiter line (LF alone as line end, for one), a part header
// without a colon or over its limit, too many parts, a part or form that
// ends without its delimiter.
errors::Result<Form> ReadForm(std::string_view content_type, std::string_view body,
                              const FormLimits& limits = {});

}  // namespace dpx::api
