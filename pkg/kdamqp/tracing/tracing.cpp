/*
 * Moves trace context between a propagator and message metadata, with a text map in between:
 * Inject has the map filled and copies it to the message, Extract rebuilds the map and has it
 * read. Both first take their own reference to the shared propagator under the lock, so
 * SetPropagator may replace it while a call is still using the old one.
 */
#include "pkg/kdamqp/tracing/tracing.h"

#include <proton/annotation_key.hpp>
#include <proton/codec/map.hpp>
#include <proton/message_id.hpp>
#include <proton/scalar.hpp>

#include <atomic>
#include <mutex>

namespace dpx::kdamqp::tracing {

namespace {

constexpr std::string_view kPrefix = "_trace_";
constexpr std::string_view kTraceParent = "traceparent";

std::mutex mu;
std::shared_ptr<const Propagator> current;

std::shared_ptr<const Propagator> Get() {
  std::lock_guard lock(mu);
  return current;
}

}  // namespace

void SetPropagator(std::shared_ptr<const Propagator> p) {
  std::lock_guard lock(mu);
  current = std::move(p);
}

void Inject(proton::message& m) {
  auto p = Get();
  if (!p) return;
  TextMap carrier;
  p->Inject(carrier);
  if (carrier.empty()) return;
  for (const auto& [k, v] : carrier) {
    if (k == kTraceParent) {
      m.correlation_id(proton::message_id(v));
    } else {
      // For example, "tracestate" is stored as "_trace_tracestate".
      m.message_annotations().put(proton::annotation_key(std::string(kPrefix) + k),
                                  proton::value(v));
    }
  }
}

TraceContext Extract(const proton::message& m) {
  auto p = Get();
  if (!p) return {};
  proton::message_id cid = m.correlation_id();
  // Without a string correlation id there is no trace context, and the annotations are not looked
  // at.
  if (cid.type() != proton::STRING) return {};
  TextMap carrier;
  carrier[std::string(kTraceParent)] = proton::get<std::string>(cid);
  std::map<proton::annotation_key, proton::value> ann;
  if (!m.message_annotations().empty()) proton::get(m.message_annotations().value(), ann);
  for (const auto& [k, v] : ann) {
    if (k.type() != proton::SYMBOL) continue;  // annotation keys are symbols
    std::string key = proton::get<proton::symbol>(k);
    // Annotations put there for other purposes are passed over.
    if (key.rfind(kPrefix, 0) != 0 || v.type() != proton::STRING) continue;
    carrier[key.substr(kPrefix.size())] = proton::get<std::string>(v);
  }
  return p->Extract(carrier);
}

}  // namespace dpx::kdamqp::tracing
