/*
 * Runs escape sequences through a terminal stream and checks the replies and the final cursor,
 * with a fresh terminal for each run. The same bytes are fed whole and in pieces, and queries are
 * also sent with no reply callback set.
 */
#include "terminal/stream_terminal.h"

#include <gtest/gtest.h>

#include <string>

namespace kel::test {
namespace {

using terminal::Terminal;
using terminal::stream_terminal::Handler;
using terminal::stream_terminal::TerminalStream;

std::unique_ptr<Terminal> makeTerminal() {
  Terminal::Options o;
  o.cols = 20;
  o.rows = 6;
  auto t = Terminal::init(o);
  EXPECT_TRUE(t.has_value());
  return std::move(*t);
}

TEST(StreamTerminal, CursorReportsAndSplitInvariance) {
  const std::string bytes = "hello\r\n\xE6\xBC\xA2\xE5\xAD\x97\033[3;5Hx\033[2A\033[6n\033[5n\033[>q";
  std::string whole_reply;
  std::uint16_t x = 0, y = 0;
  // Size 0 means the whole input and must come first: it records the reply and cursor that sizes
  // 1, 3 and 17 are compared with.
  for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{17}}) {
    auto t = makeTerminal();
    std::string reply;
    Handler::Effects effects;
    effects.write_pty = [&](std::string_view b) { reply += b; };
    TerminalStream s(terminal::stream::Options{}, *t, std::move(effects));
    const std::size_t n = piece == 0 ? bytes.size() : piece;
    for (std::size_t i = 0; i < bytes.size(); i += n) s.nextSlice(std::string_view(bytes).substr(i, n));
    if (piece == 0) {
      whole_reply = reply;
      x = t->screen().cursor.x;
      y = t->screen().cursor.y;
      // Moving to 3;5 and printing `x` leaves column 6, and going up 2 gives row 1, hence `1;6R`;
      // the zero-based cursor is 5,0.
      EXPECT_EQ(reply, "\033[1;6R\033[0n\033P>|devudaduza\033\\");
      EXPECT_EQ(x, 5);
      EXPECT_EQ(y, 0);
    } else {
      EXPECT_EQ(reply, whole_reply) << piece;
      EXPECT_EQ(t->screen().cursor.x, x) << piece;
      EXPECT_EQ(t->screen().cursor.y, y) << piece;
    }
  }
}

TEST(StreamTerminal, NoWritePtyNoReply) {
  auto t = makeTerminal();
  TerminalStream s(terminal::stream::Options{}, *t);
  s.nextSlice(std::string_view("\033[6n\033[5n\033[>q"));
  EXPECT_FALSE(s.handler.semantic_failure);
}

}  // namespace
}  // namespace kel::test
