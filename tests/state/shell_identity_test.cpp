#include "state/shell_identity.h"

#include <gtest/gtest.h>

namespace {

using kel::shell_identity::handleForBackingId;
using kel::shell_identity::parseSplitBackingId;
using kel::shell_identity::unscopedHandle;

struct SplitCase {
  const char* text;
  bool ok;
  const char* handle;
  std::uint64_t ordinal, generation;
};

TEST(ShellIdentity, SplitBackingIds) {
  const SplitCase cases[] = {
      {"s0.g1", true, "s0", 0, 1},
      {"s12.g40", true, "s12", 12, 40},
      {"s18446744073709551615.g18446744073709551615", true, "s18446744073709551615",
       UINT64_MAX, UINT64_MAX},
      {"s18446744073709551616.g1", false, "", 0, 0},
      {"s1.g18446744073709551616", false, "", 0, 0},
      {"s1.g0", false, "", 0, 0},   {"s1.g01", false, "", 0, 0}, {"s1.g", false, "", 0, 0},
      {"s1.", false, "", 0, 0},     {"s1.x2", false, "", 0, 0},  {"s1.g2.g3", false, "", 0, 0},
      {"s01.g2", false, "", 0, 0},  {"s00.g1", false, "", 0, 0}, {"s1..g2", false, "", 0, 0},
      {"s0", false, "", 0, 0},      {"S1.g2", false, "", 0, 0},  {".g1", false, "", 0, 0},
      {"h/s1.g2", false, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parseSplitBackingId(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->handle, c.handle);
    EXPECT_EQ(r->handle_ordinal, c.ordinal);
    EXPECT_EQ(r->generation, c.generation);
  }
}

TEST(ShellIdentity, HandleForBackingIdAndScope) {
  EXPECT_EQ(*handleForBackingId("s3"), "s3");
  EXPECT_EQ(*handleForBackingId("s3.g9"), "s3");
  EXPECT_EQ(*handleForBackingId("work"), "work");
  EXPECT_EQ(handleForBackingId("a.b").error(), kel::Error::InvalidShellIdentity);
  EXPECT_EQ(handleForBackingId("s1.g18446744073709551616").error(),
            kel::Error::InvalidShellIdentity);
  EXPECT_EQ(unscopedHandle("host/s1"), "s1");
  EXPECT_EQ(unscopedHandle("host/"), "");
  EXPECT_EQ(unscopedHandle("a/b/s1"), "b/s1");
  EXPECT_EQ(unscopedHandle("s1"), "s1");
}

}  // namespace
