/*
 * Tests the error values and, briefly, Result. Two fixed errors with the same text serve as target
 * and decoy, so a check passes only if identity, not wording, decides the match. The cases then
 * send the first one through wrapping, annotating, joining and composing, and check both the
 * message and what Is() still finds.
 */
#include "pkg/errors/error.h"

#include <gtest/gtest.h>

#include "pkg/errors/result.h"

namespace dpx::errors {
namespace {

const Error kErrFixed = New("fixed failure");
const Error kErrOther = New("fixed failure");  // same text, other identity

TEST(Error, EmptyMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(e.Is(kErrFixed));
  EXPECT_EQ(fmt::format("{}", e), "<nil>");
}

TEST(Error, IdentityIsNotTheText) {
  EXPECT_TRUE(kErrFixed.Is(kErrFixed));
  EXPECT_FALSE(kErrFixed.Is(kErrOther));
  Error copy = kErrFixed;
  EXPECT_TRUE(copy.Is(kErrFixed));
}

TEST(Error, WrapInTheFixedColonCauseShape) {
  Error cause = New("connection refused");
  Error wrapped = Wrap(kErrFixed, cause);
  EXPECT_EQ(wrapped.Message(), "fixed failure: connection refused");
  EXPECT_TRUE(wrapped.Is(kErrFixed));
  EXPECT_TRUE(wrapped.Is(cause));
  EXPECT_FALSE(wrapped.Is(kErrOther));
  // == compares nodes, so this shows that the very same error comes back, not a new one with equal
  // text.
  EXPECT_EQ(Wrap(kErrFixed, Error{}), kErrFixed);
}

TEST(Error, RecognisedThroughAnyDepth) {
  Error e = Wrap(kErrFixed, New("root"));
  // Each pass wraps the previous result, so the last layer, 49, ends up outermost and first in the
  // message.
  for (int i = 0; i < 50; ++i) e = Annotate("layer " + std::to_string(i), e);
  EXPECT_TRUE(e.Is(kErrFixed));
  EXPECT_TRUE(e.Message().starts_with("layer 49: layer 48: "));
  EXPECT_EQ(Annotate("context", Error{}), Error{});
}

TEST(Error, JoinListsOnSeparateLinesAndKeepsIdentities) {
  Error a = Wrap(kErrFixed, New("a"));
  Error b = New("b");
  Error j = Join({a, Error{}, b});
  EXPECT_EQ(j.Message(), "fixed failure: a\nb");
  EXPECT_TRUE(j.Is(kErrFixed));
  EXPECT_TRUE(j.Is(b));
  EXPECT_FALSE(Join({Error{}, Error{}}));
  EXPECT_EQ(Join({b}).Message(), "b");
}

TEST(Error, ComposeKeepsMessageAsGiven) {
  Error c = Compose("no data for frame \"X\"", {kErrFixed, Error{}});
  EXPECT_EQ(c.Message(), "no data for frame \"X\"");
  EXPECT_TRUE(c.Is(kErrFixed));
  // Two errors went in, but the empty one was dropped before the node was made.
  EXPECT_EQ(c.Unwrap().size(), 1U);
  EXPECT_EQ(Errorf("value {} out of range", 7).Message(), "value 7 out of range");
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  Result<int> bad = kErrFixed;
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kErrFixed));
}

}  // namespace
}  // namespace dpx::errors
