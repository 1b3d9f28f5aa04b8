#include "internal/mssupport/http_support.h"

#include <nlohmann/json.hpp>

#include "pkg/kdhttp/json_escape.h"

namespace dpx::mssupport {

std::string ErrorBody(std::string_view message) {
  nlohmann::json body = {{"error", "[ERROR] " + std::string(message)}};
  // Invalid UTF-8 from a client's file name must not make the answer fail.
  return kdhttp::EscapeJSONText(
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void ErrorResponse(kdhttp::Response& res, int status, std::string_view message) {
  // set_content fills in Content-Length from the body when the answer is sent.
  res.status = status;
  res.set_content(ErrorBody(message), "application/json");
}

}  // namespace dpx::mssupport
