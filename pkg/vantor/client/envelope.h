// One request to VT.
#pragma once

#include <memory>
#include <string>

#include "pkg/errors/result.h"
#include "pkg/vantor/messages/messages.h"

namespace dpx::vantor::client {

struct Envelope {
  std::string Path;    // begins with "/": one of the VT paths
  std::string Method;  // "PUT" or "POST"
  // Written as JSON; an absent message is written as null.
  std::shared_ptr<const messages::Document> Message;
  bool Retry = false;  // obsolete: only produces a warning

  errors::Error Validate() const;
  errors::Result<std::string> Marshal() const;
};

}  // namespace dpx::vantor::client
