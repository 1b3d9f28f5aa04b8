// One request to VT.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/errors/result.h"
#include "pkg/vantor/messages/messages.h"

namespace dpx::vantor::client {

// A document already written as JSON (kept while VT was away), sent as it is.
class JSONDocument final : public messages::Document {
 public:
  JSONDocument(messages::MessageType type, std::string json)
      : type_(type), json_(std::move(json)) {}
  messages::MessageType Type() const override { return type_; }
  errors::Result<std::string> MarshalJSON() const override { return json_; }

 private:
  messages::MessageType type_;
  std::string json_;
};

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
