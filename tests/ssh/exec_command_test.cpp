/*
 * Checks that decode splits a six-word shell start into a working directory and the program's own
 * words, and that joinArgv quotes words into one bounded command line.
 */
#include "ssh/exec_command.h"

#include <gtest/gtest.h>

namespace kel::exec_command {
namespace exec_command_test {

TEST(ExecCommand, DecodeNeedsSixWords) {
  std::vector<std::string_view> five{"bash", "-c", "exit 1", "kel-exec", "/dir"};
  EXPECT_FALSE(decode(five));
  auto six = five;
  six.push_back("prog");
  auto intent = decode(six);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->cwd, "/dir");
  ASSERT_EQ(intent->argv.size(), 1u);
  EXPECT_EQ(intent->argv[0], "prog");
}

TEST(ExecCommand, JoinQuotesEveryWord) {
  std::vector<std::string_view> ab{"a", "b c"};
  EXPECT_EQ(*joinArgv(ab), "'a' 'b c'");
  std::vector<std::string_view> its{"it's"};
  EXPECT_EQ(*joinArgv(its), "'it'\"'\"'s'");
  std::vector<std::string_view> empty_word{""};
  EXPECT_EQ(*joinArgv(empty_word), "''");
  EXPECT_EQ(joinArgv({}).error(), Error::ExecEmptyArgv);
  // The two quotes count towards the limit: 2046 + 2 gives exactly 2048 and fits, 2047 + 2 does
  // not.
  const std::string fits(2046, 'x'), over(2047, 'x');
  std::vector<std::string_view> f{fits}, o{over};
  EXPECT_EQ(joinArgv(f)->size(), 2048u);
  EXPECT_EQ(joinArgv(o).error(), Error::BufferTooSmall);
}

}  // namespace
}  // namespace kel::exec_command
