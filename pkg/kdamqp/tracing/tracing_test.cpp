/*
 * Checks the hand-over with a propagator that writes a fixed map and returns whatever it is given,
 * so each test sees exactly what went into the message and what came back. The propagator is
 * process-wide, so tests that install one also hold a Reset.
 */
#include "pkg/kdamqp/tracing/tracing.h"

#include <gtest/gtest.h>
#include <proton/annotation_key.hpp>
#include <proton/message_id.hpp>

namespace dpx::kdamqp::tracing {
namespace {

class FixedPropagator : public Propagator {
 public:
  explicit FixedPropagator(TextMap m) : m_(std::move(m)) {}
  void Inject(TextMap& carrier) const override { carrier = m_; }
  TraceContext Extract(const TextMap& carrier) const override {
    return {{carrier.begin(), carrier.end()}};
  }

 private:
  TextMap m_;
};

// Clears the propagator on leaving the test, even when an ASSERT returns early, so the next test
// starts with none.
struct Reset {
  ~Reset() { SetPropagator(nullptr); }
};

TEST(Tracing, WithoutPropagatorNothingIsWrittenOrRead) {
  proton::message m;
  Inject(m);
  EXPECT_EQ(m.correlation_id().type(), proton::NULL_TYPE);
  EXPECT_TRUE(m.message_annotations().empty());
  // A string id would be read if a propagator were installed, so the empty result below is due to
  // its absence.
  m.correlation_id(proton::message_id(std::string("00-abc-01")));
  EXPECT_TRUE(Extract(m).entries.empty());
}

TEST(Tracing, TraceparentIsTheCorrelationIdAndOtherEntriesAnnotations) {
  Reset reset;
  SetPropagator(std::make_shared<FixedPropagator>(
      TextMap{{"traceparent", "00-abc-def-01"}, {"tracestate", "k=v"}}));
  proton::message m;
  Inject(m);
  ASSERT_EQ(m.correlation_id().type(), proton::STRING);
  EXPECT_EQ(proton::get<std::string>(m.correlation_id()), "00-abc-def-01");
  EXPECT_EQ(proton::get<std::string>(
                m.message_annotations().get(proton::annotation_key("_trace_tracestate"))),
            "k=v");
  TraceContext ctx = Extract(m);
  // The carrier is a sorted map, hence "traceparent" before "tracestate".
  EXPECT_EQ(ctx.entries, (std::vector<std::pair<std::string, std::string>>{
                             {"traceparent", "00-abc-def-01"}, {"tracestate", "k=v"}}));
}

TEST(Tracing, EmptyCarrierChangesNothingAndNonStringCorrelationIsIgnored) {
  Reset reset;
  SetPropagator(std::make_shared<FixedPropagator>(TextMap{}));
  proton::message m;
  Inject(m);
  EXPECT_EQ(m.correlation_id().type(), proton::NULL_TYPE);
  // A numeric id makes Extract return before it asks the propagator.
  m.correlation_id(proton::message_id(std::uint64_t{7}));
  EXPECT_TRUE(Extract(m).entries.empty());
}

}  // namespace
}  // namespace dpx::kdamqp::tracing
