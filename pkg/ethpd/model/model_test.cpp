#include "pkg/ethpd/model/model.h"

#include <gtest/gtest.h>

namespace dpx::ethpd::model {
namespace {

TEST(VariableTypeTest, ParsesNamesWithoutRegardToCase) {
  EXPECT_EQ(ParseVariableType("boolean"), VariableType::kBoolean1);
  EXPECT_EQ(ToString(ParseVariableType("Boolean1")), "BOOLEAN1");
  EXPECT_EQ(ParseVariableType("FLOAT"), VariableType::kUnknown);
}

}  // namespace
}  // namespace dpx::ethpd::model
