// The JSON error answer shared by the service's own HTTP endpoints.
#pragma once

#include <string>
#include <string_view>

#include "pkg/kdhttp/handler.h"

namespace dpx::mssupport {

// The body {"error":"[ERROR] <message>"}, "<", ">" and "&" escaped as the
// other on-board services write them.
std::string ErrorBody(std::string_view message);

// Answers `status` with ErrorBody(message), Content-Type "application/json"
// and its Content-Length.
void ErrorResponse(kdhttp::Response& res, int status, std::string_view message);

}  // namespace dpx::mssupport
