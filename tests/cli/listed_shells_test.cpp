// The tests' reading of `kel ls` text (support/listed_shells.h): a shell is
// listed by its whole name or backing id, never by a word that a working
// directory, the KEL_HOME line, a longer name or another column holds.
#include "support/listed_shells.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kel::listed_shells_test {

// Rows as the listing prints them, a mkdtemp path holding "s7" among them.
constexpr std::string_view kListed =
    "KEL_HOME=/tmp/kel-test-s7slz8\n"
    "s1  s1.g3  live  sh  /tmp/kel-test-Qa3WBn\n"
    "s11  s11.g1  retired  sh  /tmp/kel-test-s0x  saving=failing\n"
    "lo/s0  s0.g1  cold  (unknown)  /tmp/kel-remote-s7slz8/rhome\n"
    "unreachable  box1  ssh: connect to host box1 port 22: Connection refused\n"
    "lo/s0: its session host (pid 4242) is stopped; resume it with `kill -CONT 4242`\n";

TEST(ListedShells, AShellIsListedByItsWholeNameOrBackingAlone) {
  const struct {
    std::string_view word;
    bool name, backing;
  } rows[] = {
      {"s1", true, false},     {"s11", true, false},   {"lo/s0", true, false}, {"s1.g3", false, true},
      {"s0.g1", false, true},  {"s11.g1", false, true},
      // In a path only: the fault this reading mends.
      {"s7", false, false},    {"s7slz8", false, false},
      // Inside a longer name or backing, or in another column.
      {"s0", false, false},    {"lo", false, false},    {"s1.g1", false, false}, {"live", false, false},
      {"box1", false, false},  {"(unknown)", false, false}, {"KEL_HOME=/tmp/kel-test-s7slz8", false, false},
      {"", false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.word));
    EXPECT_EQ(test::listedByName(kListed, r.word), r.name);
    EXPECT_EQ(test::listedByBacking(kListed, r.word), r.backing);
  }
  EXPECT_EQ(test::listedLine(kListed, "s11"), "s11  s11.g1  retired  sh  /tmp/kel-test-s0x  saving=failing");
  EXPECT_EQ(test::listedLine(kListed, "s7"), "");
  // `ls --backing-ids`: one backing a line.
  EXPECT_TRUE(test::listedByBacking("s0.g1\ns11.g1\n", "s11.g1"));
  EXPECT_FALSE(test::listedByBacking("s0.g1\ns11.g1\n", "s1.g1"));
  EXPECT_FALSE(test::listedByBacking("", "s0.g1"));
}

}  // namespace kel::listed_shells_test
