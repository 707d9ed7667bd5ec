#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/decimal.h"

namespace kel::decimal {
namespace decimal_text_test {
namespace {

// The change times and stage references are written whole: the extremes of
// both widths, the sign's one exception (the most negative value has no
// positive twin) and the zero that a digit loop could leave empty.
TEST(DecimalText, WritesEveryWidthWhole) {
  using U = unsigned __int128;
  using S = __int128;
  const U umax = std::numeric_limits<U>::max();
  const S smax = std::numeric_limits<S>::max();
  const S smin = std::numeric_limits<S>::min();
  EXPECT_EQ(text(U{0}), "0");
  EXPECT_EQ(text(S{0}), "0");
  EXPECT_EQ(text(S{-1}), "-1");
  EXPECT_EQ(text(U{1000000000}), "1000000000");
  EXPECT_EQ(text(S{1735689600123456789}), "1735689600123456789");
  EXPECT_EQ(text(umax), "340282366920938463463374607431768211455");
  EXPECT_EQ(text(smax), "170141183460469231731687303715884105727");
  EXPECT_EQ(text(smin), "-170141183460469231731687303715884105728");
}

}  // namespace
}  // namespace decimal_text_test
}  // namespace kel::decimal
