// The one catch of a failed allocation: what attempt returns for each shape
// of work, and that a size past what a container holds is an error, not the
// end of the process.
#include "base/out_of_memory.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

namespace kel::test {
namespace out_of_memory_test {

using out_of_memory::attempt;

TEST(OutOfMemory, AttemptKeepsWhatTheWorkReturnsAndNamesAFailedAllocation) {
  // Work without a value.
  bool ran = false;
  Result<void> done = attempt([&] { ran = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(ran);
  EXPECT_EQ(attempt([] { throw std::bad_alloc(); }).error(), Error::OutOfMemory);

  // A value becomes a Result of it.
  Result<int> seven = attempt([] { return 7; });
  ASSERT_TRUE(seven);
  EXPECT_EQ(*seven, 7);
  Result<int> lost = attempt([]() -> int { throw std::bad_alloc(); });
  EXPECT_EQ(lost.error(), Error::OutOfMemory);

  // A Result is passed on as it is, its own error included.
  Result<std::string> refused = attempt([]() -> Result<std::string> { return fail(Error::InvalidDocument); });
  EXPECT_EQ(refused.error(), Error::InvalidDocument);
  Result<std::string> text = attempt([]() -> Result<std::string> { return std::string("kept"); });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "kept");
}

TEST(OutOfMemory, ASizePastWhatAContainerHoldsIsOutOfMemory) {
  std::string s = "as it was";
  EXPECT_EQ(attempt([&] { s.resize(s.max_size() + 1); }).error(), Error::OutOfMemory);
  EXPECT_EQ(s, "as it was");
  std::vector<int> v{1, 2};
  EXPECT_EQ(attempt([&] { v.reserve(v.max_size() + 1); }).error(), Error::OutOfMemory);
  EXPECT_EQ(v, (std::vector<int>{1, 2}));
}

}  // namespace out_of_memory_test
}  // namespace kel::test
