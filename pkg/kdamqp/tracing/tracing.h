// Trace-context hand-over through AMQP messages.
//
// Before a send the process-wide propagator writes the current trace context
// into a text map: "traceparent" becomes the message's correlation id and
// every other entry k the message annotation "_trace_" + k. After a receive
// the reverse. With no propagator installed (the default) nothing is written
// and nothing is read.
#pragma once

#include <proton/message.hpp>

#include <map>
#include <memory>
#include <string>

#include "pkg/kdamqp/interface.h"

namespace dpx::kdamqp::tracing {

using TextMap = std::map<std::string, std::string>;

class Propagator {
 public:
  virtual ~Propagator() = default;
  // Writes the current trace context into the carrier.
  virtual void Inject(TextMap& carrier) const = 0;
  // Reads a trace context from the carrier.
  virtual TraceContext Extract(const TextMap& carrier) const = 0;
};

// Installs the process-wide propagator (nullptr: none).
void SetPropagator(std::shared_ptr<const Propagator> p);

void Inject(proton::message& m);
TraceContext Extract(const proton::message& m);

}  // namespace dpx::kdamqp::tracing
