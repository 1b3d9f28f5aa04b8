/*
 * Checks the request's path and method and turns its message into JSON; the two steps are
 * independent, so Marshal does not validate first.
 */
#include "pkg/vantor/client/envelope.h"

namespace dpx::vantor::client {

errors::Error Envelope::Validate() const {
  if (Path.empty() || Path[0] != '/') {
    return errors::Errorf("path \"{}\" does not start with /", Path);
  }
  if (Method != "PUT" && Method != "POST") {
    return errors::Errorf("method \"{}\" is not PUT or POST", Method);
  }
  return {};
}

errors::Result<std::string> Envelope::Marshal() const {
  if (!Message) return std::string("null");
  return Message->MarshalJSON();
}

}  // namespace dpx::vantor::client
