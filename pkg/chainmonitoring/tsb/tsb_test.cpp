/*
 * Pins the exact prefix texts and the way names are joined to them.
 */
#include "pkg/chainmonitoring/tsb/tsb.h"

#include <gtest/gtest.h>

namespace dpx::chainmonitoring::tsb {
namespace {

TEST(GetName, JoinsPrefixAndNamesWithUnderscore) {
  EXPECT_EQ(GetName(Prefix::kToQuil, "AMQP"), "ToQUIL_AMQP");
  // The variadic form accepts mixed string types.
  EXPECT_EQ(GetName(Prefix::kFromRS, std::string("HMI"), "CAB2"), "FromRS_HMI_CAB2");
  // A braced list picks the initializer_list overload, as a parameter pack cannot be deduced from
  // it.
  EXPECT_EQ(GetName(Prefix::kToRS, {"SDiag", "v1"}), "ToRS_SDiag_v1");
  EXPECT_EQ(GetName(Prefix::kFromQuil), "FromQUIL");
}

TEST(Prefix, Texts) {
  EXPECT_EQ(ToString(Prefix::kFromRS), "FromRS");
  EXPECT_EQ(ToString(Prefix::kToRS), "ToRS");
  EXPECT_EQ(ToString(Prefix::kFromQuil), "FromQUIL");
  EXPECT_EQ(ToString(Prefix::kToQuil), "ToQUIL");
}

}  // namespace
}  // namespace dpx::chainmonitoring::tsb
