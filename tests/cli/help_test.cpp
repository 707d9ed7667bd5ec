// The usage page, the exit-code table and the topic renderer.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "cli/command.h"
#include "cli/exit_codes.h"
#include "cli/help_topics.h"

namespace help_test {

using namespace kel;

// A final newline adds no empty last element, while blank lines inside the text come back as empty
// strings, so an index into the result is the zero-based line number of the page.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(Usage, CommandsTopicsAndExitCodes) {
  std::string usage = command::usageText();
  ASSERT_EQ(usage.rfind("Usage: kel <command> [options]\n\nCommands:\n", 0), 0u);
  auto ls = lines(usage);
  std::size_t i = 3;
  // Every command row puts its summary at column 52.
  for (; i < ls.size() && !ls[i].empty(); ++i) {
    SCOPED_TRACE(ls[i]);
    // Must stay an ASSERT: a shorter row has no index 51, and substr(49, 2) throws once the row is
    // under 49 characters.
    ASSERT_GT(ls[i].size(), 51u);
    EXPECT_NE(ls[i][51], ' ');
    EXPECT_EQ(ls[i].substr(49, 2), "  ");
  }
  // The loop stops on the blank line after the commands, so i is 28 with 25 rows. Adding or
  // removing a command changes this count; the topic checks below follow i.
  EXPECT_EQ(i, 3u + 25u);
  EXPECT_EQ(ls[i + 1], "Topics:");
  EXPECT_EQ(ls[i + 3], "  getting-started                Install, first session, updates, and what persists");
  EXPECT_NE(usage.find("\nRun 'kel help <command>' for command-specific usage,\n"
                       "or 'kel help <topic>' for the prose above.\nExit codes:\n  0   ok\n"),
            std::string::npos);
  EXPECT_NE(usage.find("  27  daemon_startup_failed   daemon died at startup, or declined to start\n"
                       "                              (see daemon-stderr.log)\n"
                       "  28  app_backend_refused     Kel.app or its home refused this backend\n"
                       "  29  rpc_route_lost         SSH RPC forward withdrawn during verification\n"
                       "  42  backing gone: positive proof (refused, retired lineage, or the\n"
                       "      session daemon reported the shell ended non-zero or was killed)\n"
                       "      (`kel attach`)\n"),
            std::string::npos);
  EXPECT_TRUE(usage.ends_with(
      "  47  dismiss indeterminate: mutation receipt lost (`kel attention dismiss`)\n"
      "  49  attach closed: this terminal fell behind the shell's output; the\n"
      "      shell runs on (`kel attach`)\n"));
}

TEST(ExitCodes, TableIsOrderedAndUnique) {
  std::set<int> seen;
  // Starts below zero so that code 0 passes the strictly ascending check.
  int last = -1;
  for (const auto& row : exit_codes::kTable) {
    EXPECT_GT(static_cast<int>(row.code), last);
    EXPECT_TRUE(seen.insert(row.code).second);
    EXPECT_FALSE(row.meaning.empty());
    last = row.code;
  }
  // The codes the usage page lists, in order.
  std::vector<int> listed;
  // A row with an empty usage stays in the table but off the page, so a new code belongs in the
  // list below only if it has usage text.
  for (const auto& row : exit_codes::kTable) {
    if (!row.usage.empty()) listed.push_back(row.code);
  }
  EXPECT_EQ(listed, (std::vector<int>{0, 1, 3, 5, 6, 10, 11, 12, 13, 14, 15, 16, 17, 20, 21, 22,
                                      25, 26, 27, 28, 29, 42, 43, 44, 45, 46, 47, 49}));
}

TEST(ExitCodes, EveryStartFailureHasARow) {
  // Takes each error through both mappings, error to start code to exit code, and searches the
  // table for the result, so a new error that maps to an unlisted code fails here under its own
  // name.
  for (const auto& err : kErrorTable) {
    auto code = exit_codes::fromStart(session_start_error::codeFromError(err.error));
    bool listed = false;
    for (const auto& row : exit_codes::kTable) listed = listed || row.code == code;
    EXPECT_TRUE(listed) << err.name << " exits " << int(code);
  }
}

TEST(HelpTopics, RenderRules) {
  struct Case {
    const char* source;
    const char* plain;
  };
  // Blank lines collapse to one in prose but are kept inside a fence, where each non-blank line
  // gains four spaces: "  indented" comes out with six. Table cells are joined by two spaces
  // without padding, the dash row disappears, and an escaped pipe stays in its cell, giving "c | d
  // e". Markup that is not complete, such as a link with no closing parenthesis, is copied through
  // unchanged.
  const Case cases[] = {
      {"---\ntitle: T\ntopic: x\n---\nHello\n", "Hello\n"},
      {"no front matter\n", "no front matter\n"},
      {"\n\na\n\n\n\nb\n", "a\n\nb\n"},
      {"# Head\ntext\n", "Head\n\ntext\n"},
      {"a\n## Sub *x*\nb\n", "a\n\nSub *x*\n\nb\n"},
      {"| a | b |\n|---|:-:|\n| c \\| d | e |\n", "a  b\nc | d  e\n"},
      {"see [docs](https://e.x/y) and `code` and **bold**\n",
       "see docs (https://e.x/y) and code and bold\n"},
      {"[no target] [x](open\n", "[no target] [x](open\n"},
      {"> quoted `q`\n", "  quoted q\n"},
      {"```\nline\n\n\n  indented\n```\nafter\n", "    line\n\n\n      indented\nafter\n"},
      {"*one* star\n", "*one* star\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(help_topics::renderPlain(c.source), c.plain);
  }
}

TEST(HelpTopics, EmbeddedTopicsCarryTheirFrontMatter) {
  const char* names[] = {"getting-started", "command-center", "agents", "sessions", "ssh-agent", "keys"};
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(names[i]);
    const auto* t = help_topics::find(names[i]);
    ASSERT_NE(t, nullptr);
    // Compares addresses, so find must return the table's own entry and names must keep the order
    // of kTopics.
    EXPECT_EQ(&help_topics::kTopics[i], t);
    EXPECT_NE(t->source.find(std::string("\ntopic: ") + names[i] + "\n"), std::string_view::npos);
    auto plain = help_topics::renderPlain(t->source);
    EXPECT_EQ(plain.find("topic:"), std::string::npos);
    EXPECT_EQ(plain.find("```"), std::string::npos);
  }
  EXPECT_EQ(help_topics::find("Keys"), nullptr);
  // The dereference relies on the loop above, whose ASSERT ends the test if "keys" is not found.
  EXPECT_NE(help_topics::find("keys")->source.find("\ngenerated: true\n"), std::string_view::npos);
}

}  // namespace

#include "cli/cli_verbs.h"

namespace help_test {

TEST(HomeHeader, EscapesPathBytes) {
  struct Case {
    std::string path;
    std::string escaped;
  };
  // Escaping works byte by byte: U+2028 becomes three \xNN groups, not one code point. The
  // overlong c0 af and e0 80 af would both decode to '/', ed a0 80 to U+D800 and f4 90 80 80 to
  // U+110000. In a new case, split the literal if a hex digit follows a \x escape, because C++
  // would read that digit as part of the escape.
  const Case cases[] = {
      {"/h/a\tb", "/h/a\\tb"},
      {"/h/\"q\"\\", "/h/\\\"q\\\"\\\\"},
      {"/h/\x01\x7f", "/h/\\x01\\x7f"},
      {"/h/\xc3\xa9t\xc3\xa9", "/h/\xc3\xa9t\xc3\xa9"},   // valid UTF-8 passes
      {"/h/\xe2\x80\xa8", "/h/\\xe2\\x80\\xa8"},          // U+2028 does not
      {"/h/\xef\xbb\xbf", "/h/\\xef\\xbb\\xbf"},          // nor U+FEFF
      {"/h/\xc3", "/h/\\xc3"},                            // a cut sequence
      {"/h/\xc0\xaf", "/h/\\xc0\\xaf"},                   // an overlong one
      {"/h/\xc2\x85\xe2\x80\xa9", "/h/\\xc2\\x85\\xe2\\x80\\xa9"},  // U+0085, U+2029
      {"/h/\xe0\x80\xaf", "/h/\\xe0\\x80\\xaf"},            // a three-byte overlong
      {"/h/\xed\xa0\x80", "/h/\\xed\\xa0\\x80"},            // a surrogate
      {"/h/\xf4\x90\x80\x80", "/h/\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"/h/\xf0\x9f\x98\x80x", "/h/\xf0\x9f\x98\x80x"},         // a four-byte one passes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(kel::cli_verbs::escapeHomePath(c.path), c.escaped);
  }
}

}  // namespace
