/*
 * Checks how shell names are split, paired, ordered and admitted as path components. A split
 * backing id is a handle such as "s12", a dot and a generation such as "g40", and most of the
 * functions rest on that form. Names outside it are still allowed as whole handles, or as a prefix
 * followed by an index. The functions work on the text alone, so the tests share no state and can
 * run in any order.
 */
#include "state/shell_identity.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace shell_identity_test {

using kel::shell_identity::handleForBackingId;
using kel::shell_identity::parseSplitBackingId;
using kel::shell_identity::unscopedHandle;

// The last three members count only when ok is true; refused texts leave them empty or zero.
struct SplitCase {
  const char* text;
  bool ok;
  const char* handle;
  std::uint64_t ordinal, generation;
};

// An ordinal may be 0 but a generation starts at 1, and neither takes a leading zero, so each
// identity has one spelling. Both reach up to the largest 64-bit value, and one more is refused
// instead of wrapping round.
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
    // This stops the test on a mismatch, since the lines below read through r.
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r->handle, c.handle);
    EXPECT_EQ(r->handle_ordinal, c.ordinal);
    EXPECT_EQ(r->generation, c.generation);
  }
}

// A name without a dot is its own handle, whatever it looks like. Once there is a dot the whole
// text must be a valid split id, so "a.b" is an error and not a handle "a".
TEST(ShellIdentity, HandleForBackingIdAndScope) {
  EXPECT_EQ(*handleForBackingId("s3"), "s3");
  EXPECT_EQ(*handleForBackingId("s3.g9"), "s3");
  EXPECT_EQ(*handleForBackingId("work"), "work");
  EXPECT_EQ(handleForBackingId("a.b").error(), kel::Error::InvalidShellIdentity);
  EXPECT_EQ(handleForBackingId("s1.g18446744073709551616").error(),
            kel::Error::InvalidShellIdentity);
  EXPECT_EQ(unscopedHandle("host/s1"), "s1");
  EXPECT_EQ(unscopedHandle("host/"), "");
  // The scope ends at the first slash; anything after it stays, further slashes included.
  EXPECT_EQ(unscopedHandle("a/b/s1"), "b/s1");
  EXPECT_EQ(unscopedHandle("s1"), "s1");
}

}  // namespace

namespace shell_identity_test {

namespace si = kel::shell_identity;

// The handle has to equal the one derived from the backing id. A shared beginning is not enough:
// "s30.g1" belongs to "s30", not to "s3".
TEST(ShellIdentity, SemanticIdentityPairs) {
  const std::pair<const char*, const char*> good[] = {{"s3", "s3.g7"}, {"s3", "s3"}, {"work", "work"}};
  const std::pair<const char*, const char*> bad[] = {
      {"s3", "s4.g1"}, {"s3", "s30.g1"}, {"s3", "s3.g0"}, {"a", "a.b"}};
  for (auto [h, b] : good) EXPECT_TRUE(si::validateSemanticIdentity(h, b).has_value()) << h << " " << b;
  for (auto [h, b] : bad)
    EXPECT_EQ(si::validateSemanticIdentity(h, b).error(), kel::Error::InvalidShellIdentity) << h << " " << b;
}

TEST(ShellIdentity, ShellIndexAndReconcilableIds) {
  // The number after the prefix may have a plus sign, underscores between digits, and even a minus
  // before zero. It must fit 32 bits, so 4294967295 is the last index.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"dev-3", 3u},      {"dev-+3", 3u},           {"dev-1_0", 10u},         {"dev--0", 0u},
      {"dev-4294967295", 4294967295u}, {"dev-", std::nullopt}, {"dev-x", std::nullopt},
      {"dev-_1", std::nullopt},  {"dev-1_", std::nullopt}, {"dev--1", std::nullopt},
      {"dev-4294967296", std::nullopt}, {"other", std::nullopt}, {"de", std::nullopt},
  };
  for (auto [text, want] : cases) {
    EXPECT_EQ(si::parseShellIndex("dev-", text), want) << text;
    EXPECT_EQ(si::isReconcilableShellId(text, "dev-"), want.has_value()) << text;
  }
  // Names of the s form are accepted whatever the prefix is, even an empty one.
  for (const char* p : {"dev-", "", "x"}) {
    EXPECT_TRUE(si::isReconcilableShellId("s7", p));
    EXPECT_TRUE(si::isReconcilableShellId("s7.g2", p));
  }
}

TEST(ShellIdentity, OrderOfShellNames) {
  std::vector<std::string_view> names = {"s10", "legacy", "s2.g3", "dev-1", "s2", "s2.g1"};
  // Other names come first in byte order. The s names follow by ordinal as a number, so "s2"
  // precedes "s10", and a bare handle precedes its generations.
  const std::vector<std::string_view> want = {"dev-1", "legacy", "s2", "s2.g1", "s2.g3", "s10"};
  auto less = [](std::string_view a, std::string_view b) {
    return si::shellIdentityLessThan("dev-", a, b);
  };
  // next_permutation() ends at the last arrangement, so starting from the sorted one visits all
  // 720.
  std::sort(names.begin(), names.end());
  do {
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end(), less);
    ASSERT_EQ(sorted, want);
  } while (std::next_permutation(names.begin(), names.end()));
  // The relation is a strict weak order over a wider set (irreflexive,
  // asymmetric, transitive).
  std::vector<std::string_view> all = {"s10", "legacy", "s2.g3", "dev-1", "s2", "s2.g1", "dev-02",
                                       "dev-2", "zz", "s0", "s0.g1", "\xff", "a", "ab"};
  for (auto a : all) {
    EXPECT_FALSE(less(a, a)) << a;
    for (auto b : all) {
      if (less(a, b)) {
        EXPECT_FALSE(less(b, a)) << a << " " << b;
      }
      for (auto c : all) {
        if (less(a, b) && less(b, c)) {
          EXPECT_TRUE(less(a, c)) << a << " " << b << " " << c;
        }
      }
    }
  }
  EXPECT_TRUE(less("a", "\xff"));  // bytes compare unsigned
  // By bytes "s0" would come first; the kind of name outranks its text.
  EXPECT_TRUE(less("zz", "s0"));
}

TEST(ShellIdentity, PathGate) {
  for (const char* bad : {"../x", "a/b", "", "..", ".", "/", "s1/", "host/s1"}) {
    EXPECT_EQ(si::pathComponent(bad).error(), kel::Error::InvalidShellIdentity) << bad;
  }
  // The length is given so that the NUL and the byte after it reach the gate; as a C string this
  // would be the valid "s1".
  EXPECT_EQ(si::pathComponent(std::string_view("s1\0x", 4)).error(), kel::Error::InvalidShellIdentity);
  // Leading dots are fine as long as the name is not "." or ".." itself.
  for (const char* good : {"s1.g2", "work", "..x", ".hidden", "s0"}) {
    EXPECT_EQ(si::pathComponent(good).value(), good);
  }
  // A scope is stripped before the gate, never carried into a path.
  EXPECT_EQ(si::pathComponent(si::unscopedHandle("host/s1.g2")).value(), "s1.g2");
}

}  // namespace
