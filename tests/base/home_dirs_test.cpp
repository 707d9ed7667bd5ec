#include "base/home_dirs.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kel::home_dirs {
namespace home_dirs_test {

// One name is one directory: two rows of one name would let its owner and
// the starts' check disagree on its mode. A walk over the rows settles a
// parent before it looks inside it, so every parent is a row listed first.
TEST(HomeDirs, EachNameIsOneRowListedAfterItsParent) {
  std::set<std::string_view> seen;
  for (const Dir& d : kDirs) {
    SCOPED_TRACE(std::string(d.name));
    EXPECT_TRUE(seen.insert(d.name).second) << "two rows share the name";
    EXPECT_FALSE(d.name.empty() || d.name.front() == '/' || d.name.back() == '/' || d.owner.empty());
    const std::size_t slash = d.name.rfind('/');
    if (slash != std::string_view::npos) {
      EXPECT_TRUE(seen.contains(d.name.substr(0, slash))) << "parent not first";
    }
  }
  EXPECT_EQ(kAgent.at("/h/"), "/h/agent");
  EXPECT_EQ(kPeekView.at("/"), "/peek/view");
  EXPECT_STREQ(kPeekClaims.leafZ(), "claims");
}

}  // namespace home_dirs_test
}  // namespace kel::home_dirs
