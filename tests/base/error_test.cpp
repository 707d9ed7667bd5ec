/*
 * Checks that the error table can be indexed by an Error's numeric value, that its names are
 * distinct, and that KEL_TRY passes an error up through nested calls.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <set>

namespace kel {
namespace error_test {

TEST(ErrorTable, RowsAreInEnumOrderAndNamesAreUnique) {
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kErrorCount; ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kErrorTable[i].error), i);
    EXPECT_TRUE(names.insert(kErrorTable[i].name).second) << kErrorTable[i].name;
  }
  EXPECT_EQ(errorName(Error::BrokenPipe), "BrokenPipe");
}

Result<int> half(int v) {
  if (v % 2) return fail(Error::InvalidArgument);
  return v / 2;
}

Result<int> quarter(int v) {
  int h = KEL_TRY(half(v));
  return KEL_TRY(half(h));
}

TEST(ErrorTable, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  // half(6) gives 3, which is odd, so the error comes from the second KEL_TRY.
  EXPECT_EQ(quarter(6).error(), Error::InvalidArgument);
}

}  // namespace
}  // namespace kel
