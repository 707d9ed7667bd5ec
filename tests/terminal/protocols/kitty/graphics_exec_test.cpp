/*
 * Checks how the executor refuses commands and silences replies, by comparing exact reply bytes
 * and log lines. Command bodies go through the real parser, and the optional response that comes
 * back is encoded to a string, where an empty string stands for no reply. Log lines collect in one
 * shared vector, so a capture object has to be alive before the call under test.
 */
#include "terminal/protocols/kitty/graphics_exec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/primitives/parser_log.h"

namespace gc = kel::terminal::kitty::graphics_command;
namespace gx = kel::terminal::kitty::graphics_exec;

namespace graphics_exec_test {

std::vector<std::string> g_lines;
void captureSink(kel::terminal::parser_log::Level, std::string_view scope, std::string_view msg) {
  g_lines.push_back(std::string(scope) + ": " + std::string(msg));
}

struct LogCapture {
  kel::terminal::parser_log::Sink old;
  LogCapture() {
    // Drops lines left by an earlier test, so the counts checked later start from zero.
    g_lines.clear();
    old = kel::terminal::parser_log::setSink(captureSink);
  }
  ~LogCapture() { kel::terminal::parser_log::setSink(old); }
};

// Bodies must be valid: the command is dereferenced whatever the two expectations report.
gc::Command parse(std::string_view body) {
  gc::Parser p(1 << 20);
  EXPECT_TRUE(p.feedSlice(body));
  auto c = p.complete();
  EXPECT_TRUE(c);
  return std::move(*c);
}

std::string wire(const std::optional<gc::Response>& r) {
  std::string out;
  if (r) r->encode(out);
  return out;
}

TEST(GraphicsExec, IdAndNumberTogetherRefused) {
  LogCapture log;
  auto refusal = gx::checkIdentifiers(parse("a=t,i=5,I=7,p=2"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(wire(refusal->reply),
            "\033_Gi=5,I=7,p=2;EINVAL: image ID and number are mutually exclusive\033\\");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0],
            "kitty_gfx: erroneous kitty graphics response: EINVAL: image ID and number are mutually "
            "exclusive");

  // q=2 silences the reply but still refuses (and logs).
  refusal = gx::checkIdentifiers(parse("a=p,i=5,I=7,q=2"));
  ASSERT_TRUE(refusal);
  EXPECT_FALSE(refusal->reply);
  EXPECT_EQ(g_lines.size(), 2u);

  EXPECT_FALSE(gx::checkIdentifiers(parse("a=t,i=5")));
  EXPECT_FALSE(gx::checkIdentifiers(parse("a=t,I=5")));
}

TEST(GraphicsExec, QuietFilter) {
  const gc::Response ok{"OK", 5, 0, 0, 0};
  const gc::Response bad{"EINVAL: invalid data", 5, 0, 0, 0};
  const gc::Response anon_bad{"EINVAL: image ID required", 0, 0, 0, 0};
  struct Case {
    const gc::Response* r;
    gc::Quiet q;
    std::string_view want;
  };
  const Case cases[] = {
      {&ok, gc::Quiet::no, "\033_Gi=5;OK\033\\"},
      {&ok, gc::Quiet::ok, ""},
      {&ok, gc::Quiet::failures, ""},
      {&bad, gc::Quiet::no, "\033_Gi=5;EINVAL: invalid data\033\\"},
      {&bad, gc::Quiet::ok, "\033_Gi=5;EINVAL: invalid data\033\\"},
      {&bad, gc::Quiet::failures, ""},
      {&anon_bad, gc::Quiet::no, ""},
  };
  LogCapture log;
  // The four logged responses are the three uses of bad and the single use of anon_bad. The latter
  // has id and number 0, so it yields no reply even at the level that silences nothing.
  for (const auto& c : cases) EXPECT_EQ(wire(gx::filterResponse(*c.r, c.q)), c.want);
  // Every non-OK response is logged, whatever the level.
  EXPECT_EQ(g_lines.size(), 4u);
  EXPECT_EQ(g_lines[0], "kitty_gfx: erroneous kitty graphics response: EINVAL: invalid data");
}

}  // namespace graphics_exec_test
