// The checks the fuzz targets share: what a bus decoder may make of one
// transport exchange.
#include <gtest/gtest.h>

#include <vector>

#include "fuzz/FuzzSupport.h"

namespace zulfuzz {
namespace {

TEST(OnlyExchange, NoneWhenNothingWasWrittenAndTheOneOtherwise) {
  EXPECT_EQ(OnlyExchange({}, false), nullptr);
  const std::vector<zulsim::BusExchange> one(1);
  EXPECT_EQ(OnlyExchange(one, true), &one[0]);
}

TEST(OnlyExchange, AnythingElseIsAFinding) {
  const std::vector<zulsim::BusExchange> one(1);
  const std::vector<zulsim::BusExchange> two(2);
  EXPECT_DEATH(OnlyExchange(one, false), "FINDING: .*decoder saw 1 exchanges, no byte was written");
  EXPECT_DEATH(OnlyExchange({}, true), "FINDING: .*decoder saw 0 exchanges");
  EXPECT_DEATH(OnlyExchange(two, true), "FINDING: .*decoder saw 2 exchanges");
}

}  // namespace
}  // namespace zulfuzz
