// The vt_feed developer tool: bytes on standard input, the formatted screen
// on standard output, the same for every slice size; bad options exit 2.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_home.h"

namespace vt_feed_test {

using kel::test::run;

// Runs vt_feed with `input` on its standard input.
kel::test::RunResult feed(const std::string& input, const std::string& args) {
  kel::test::TempDir dir;
  const std::string in = dir.file("in");
  kel::test::writeFile(in, input);
  return run({"/bin/sh", "-c", std::string("'") + VT_FEED_BINARY + "' " + args + " < '" + in + "'"});
}

const std::string kInput = "a\303\251\033[31mX\033[0m";

TEST(VtFeed, PlainAndSliceInvariantVt) {
  auto plain = feed(kInput, "");
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out, "a\303\251X");

  auto whole = feed(kInput, "--emit vt");
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_NE(whole.out.find("X"), std::string::npos);
  for (const char* chunk : {"1", "2", "3", "4096"}) {
    auto r = feed(kInput, std::string("--emit vt --chunk ") + chunk);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, whole.out) << "--chunk " << chunk;
  }
}

TEST(VtFeed, ExtentRepliesAndQuiet) {
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "l" + std::to_string(i) + "\r\n";
  auto screen = feed(lines, "--rows 5");
  EXPECT_EQ(screen.out, "l26\nl27\nl28\nl29");
  auto all = feed(lines, "--rows 5 --extent all");
  EXPECT_EQ(all.out.rfind("l0\nl1\n", 0), 0u);

  auto replies = feed("hi\033[6n", "--replies");
  EXPECT_EQ(replies.status, 0) << replies.err;
  EXPECT_EQ(replies.out, "hi\n--- replies ---\n\033[1;3R");

  auto quiet = feed(lines, "--quiet --emit html");
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");

  auto extras = feed("ab", "--emit vt --extras attach");
  EXPECT_EQ(extras.status, 0) << extras.err;
  EXPECT_EQ(extras.out, "ab\033[1;3H\033[0m");
}

// The scrollback budget bounds what the terminal keeps; the memory report
// names the rows held and the process's resident memory.
TEST(VtFeed, ScrollbackBudgetAndMemoryReport) {
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "l" + std::to_string(i) + "\r\n";
  auto kept = feed(lines, "--rows 5 --extent all --scrollback-bytes 100000000");
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(kept.out.rfind("l0\nl1\n", 0), 0u);
  // A budget below the minimum of two pages keeps about two pages of rows.
  auto pruned = feed(lines, "--rows 5 --extent all --scrollback-bytes 1");
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_NE(pruned.out.rfind("l0\n", 0), 0u);
  EXPECT_NE(pruned.out.find("l4999"), std::string::npos);

  auto mem = feed(lines, "--rows 5 --quiet --memory");
  EXPECT_EQ(mem.status, 0) << mem.err;
  EXPECT_EQ(mem.out, "");
  unsigned long rows = 0, pages = 0, rss = 0, peak = 0;
  ASSERT_EQ(std::sscanf(mem.err.c_str(), "rows %lu pages %lu rss_kb %lu peak_rss_kb %lu", &rows, &pages, &rss, &peak),
            4)
      << mem.err;
  EXPECT_EQ(rows, 5001u);  // every line and the empty one the cursor is on
  EXPECT_GE(pages, 1u);
  EXPECT_GT(rss, 0u);
  EXPECT_GE(peak, rss);
}

// The APC protocols answer through the tool's recording pty writer.
TEST(VtFeed, ProtocolReplies) {
  struct Case {
    const char* input;
    const char* replies;
    const char* warning;  // a line on standard error, or null
  };
  const Case cases[] = {
      {"\033_Ga=t,f=32,s=2,v=2,i=5;AAAAAAAAAAAAAAAAAAAAAA==\033\\", "\033_Gi=5;OK\033\\", nullptr},
      {"\033_Ga=t,f=32,s=2,v=2,i=5,q=1;AAAAAAAAAAAAAAAAAAAAAA==\033\\", "", nullptr},
      {"\033_Ga=t,f=32,s=2,v=2,i=5;AAAA\033\\", "\033_Gi=5;EINVAL: invalid data\033\\",
       "erroneous kitty graphics response: EINVAL: invalid data"},
      {"\033_Ga=t,f=32,s=2,v=2;AAAAAAAAAAAAAAAAAAAAAA==\033\\", "", nullptr},
      {"\033_25a1;s\033\\", "\033_25a1;s;fmt=glyf\033\\", nullptr},
  };
  for (const Case& c : cases) {
    auto r = feed(c.input, "--replies");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("--- replies ---\n") + c.replies) << c.input;
    if (c.warning) {
      EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
    }
  }
}

// Runs vt_feed with `input` and a resize file holding `resizes`.
kel::test::RunResult feedResized(const std::string& input, const std::string& resizes, const std::string& args) {
  kel::test::TempDir dir;
  const std::string f = dir.file("resizes");
  kel::test::writeFile(f, resizes);
  return feed(input, args + " --resize-file '" + f + "'");
}

// Window changes replayed at their byte offsets reflow as the host's do: a
// 132-column line narrowed to 80 columns wraps, and widened back it is the
// one line it was, whether the change comes before, inside or after it.
TEST(VtFeed, ResizeFileReflowsAndComesBack) {
  std::string line;
  for (int i = 0; line.size() < 132; ++i) line += static_cast<char>('a' + i % 26);
  const std::string input = "top\r\n" + line + "\r\nend";
  auto unchanged = feed(input, "--cols 132 --rows 10");
  ASSERT_EQ(unchanged.status, 0) << unchanged.err;
  ASSERT_EQ(unchanged.out, "top\n" + line + "\nend");

  auto narrow = feedResized(input, "# the window narrowed\n" + std::to_string(input.size()) + " 80x10\n",
                            "--cols 132 --rows 10");
  ASSERT_EQ(narrow.status, 0) << narrow.err;
  EXPECT_EQ(narrow.out, "top\n" + line.substr(0, 80) + "\n" + line.substr(80) + "\nend");

  const std::string back = std::to_string(input.size()) + " 132x10\n";
  for (const std::string& at : {std::string("0"), std::string("5"), std::string("60"), std::to_string(input.size())}) {
    auto r = feedResized(input, at + " 80x10\n" + back, "--cols 132 --rows 10");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, unchanged.out) << "narrowed at " << at;
    auto sliced = feedResized(input, at + " 80x10\n" + back, "--cols 132 --rows 10 --chunk 7");
    EXPECT_EQ(sliced.out, unchanged.out) << "narrowed at " << at << " in slices of 7";
  }
}

TEST(VtFeed, MalformedResizeFileExitsTwo) {
  for (const char* text : {"80x24\n", "5 80\n", "5 0x24\n", "5 80x70000\n", "9 80x24\n3 80x24\n", "x 80x24\n"}) {
    auto r = feedResized("ab", text, "");
    EXPECT_EQ(r.status, 2) << text;
    EXPECT_EQ(r.err.rfind("vt_feed: ", 0), 0u) << text;
  }
  auto absent = feed("ab", "--resize-file /nonexistent/resizes");
  EXPECT_EQ(absent.status, 2);
}

TEST(VtFeed, BadOptionsExitTwoWithOneLine) {
  for (const char* args : {"--emit pdf", "--chunk 0", "--cols x", "--extras bogus", "--frob",
                           "--rows", "--quiet=1", "--scrollback-bytes 0", "--memory=1"}) {
    auto r = feed("", args);
    EXPECT_EQ(r.status, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    ASSERT_FALSE(r.err.empty()) << args;
    EXPECT_EQ(r.err.rfind("vt_feed: ", 0), 0u) << args;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << args;
  }
}

}  // namespace
