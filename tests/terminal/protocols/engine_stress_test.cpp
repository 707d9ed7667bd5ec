// Long random shell output through the stream into a terminal whose
// scrollback is small enough that its oldest pages are reused over and
// over, with resizes and screen switches in between: the page list, every
// page and the cursor must keep their invariants throughout.
#include <stdlib.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <string_view>

#include "terminal/log_capture.h"
#include "terminal/stream_terminal_fixture.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/model/terminal.h"

namespace kel::terminal {
namespace engine_stress_test {

using stream_terminal::TerminalStream;

// The stress test's own switch (every chunk logged, every round checked): a
// knob of this test, not a variable the product reads.
constexpr const char* kStressDebugVariable = "STRESS_DEBUG";
bool stressDebug() { return ::getenv(kStressDebugVariable) != nullptr; }

// Pieces of output a shell and its programs write, printable and not.
const char* const kTokens[] = {
    "hello", "world ", "x", "0123456789abcdef", "\r\n", "\r\n", "\n", "\r", "\t", "\b",
    "漢字", "かな", "\xF0\x9F\x98\x80", "e\xCC\x81", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", "\xE2\x80\x8D",
    "\033[1m", "\033[31m", "\033[38;5;196m", "\033[48;2;10;20;30m", "\033[4:3m", "\033[0m", "\033[m",
    "\033[H", "\033[5;3H", "\033[2A", "\033[3C", "\033[K", "\033[1K", "\033[2K", "\033[J", "\033[2J",
    "\033[2L", "\033[M", "\033[3P", "\033[2@", "\033[4X", "\033[2S", "\033[T", "\033[2;4r",
    "\033[r", "\033[?69h\033[3;9s", "\033[?69l", "\033[?1049h", "\033[?1049l", "\033[4h", "\033[4l",
    "\033[?7l", "\033[?7h", "\033[?2027h", "\033[?2027l", "\0337", "\0338", "\033M", "\033D", "\033E",
    "\033(0lqk\033(B", "\033]8;;https://e.x/\033\\", "\033]8;;\033\\", "\033]133;A\007",
    "\033]133;C\007", "\033]0;title\007", "\033[5b", "\033#8", "\r\n", "\r\n", "\r\n",
    "\r\n", "\033[99S",
};

// Output that never outgrows a standard page, so full pages go back to the
// pool and come out again for new rows.
const char* const kPlainTokens[] = {
    "hello", "world ", "0123456789abcdef", "\r\n", "\r\n", "\n", "\r", "\t", "\033[1m", "\033[31m",
    "\033[0m", "\033[H", "\033[5;3H", "\033[K", "\033[2K", "\033[J", "\033[2L", "\033[M", "\033[3P",
    "\033[2@", "\033[99S", "\033[40S", "\033[99S", "\033M",
};

void checkTerminal(TerminalStream& s, Terminal& t, bool pages) {
  const auto& c = t.screen().cursor;
  ASSERT_LT(c.x, t.cols);
  ASSERT_LT(c.y, t.rows);
  t.screen().assertIntegrity();
  if (pages) {
    // The pen and the link hold references of their own: drop them first.
    s.nextSlice(std::string_view("\033[m\033]8;;\033\\"));
    t.screen().pages.assertIntegrity();
  }
}

TEST(EngineStress, ReusedPagesKeepTheirInvariants) {
  test::LogCapture quiet;
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    const bool plain = seed > 2;
    const std::span<const char* const> tokens =
        plain ? std::span<const char* const>(kPlainTokens) : std::span<const char* const>(kTokens);
    Terminal::Options o;
    o.cols = 20;
    o.rows = 6;
    o.max_scrollback_bytes = 1;  // the smallest history: pages are reused at once
    auto t = Terminal::init(o);
    ASSERT_TRUE(t.has_value());
    TerminalStream s(stream::Options{}, **t);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
    for (int round = 0; round < 3000; ++round) {
      std::string chunk;
      for (int i = 0; i < 40; ++i) chunk += tokens[pick(rng)];
      if (stressDebug()) fprintf(stderr, "CHUNK seed=%u round=%d\n", seed, round);
      s.nextSlice(chunk);
      if (round % 1000 == 999) s.nextSlice(std::string_view(round % 2000 == 999 ? "\033c" : "\033[3J"));
      if (round % 97 == 0) {
        const auto cols = static_cast<std::uint16_t>(8 + rng() % 30);
        const auto rows = static_cast<std::uint16_t>(3 + rng() % 10);
        ASSERT_TRUE((*t)->resize({std::nullopt, cols, rows}));
      }
      checkTerminal(s, **t, stressDebug() || round % 50 == 0);
      if (testing::Test::HasFatalFailure()) return;
    }
    checkTerminal(s, **t, true);
  }
}

// A full-screen program's output: words written at addressed cells over
// earlier words of other colours, each line erased after them, colours
// sometimes reset. Fed whole, words go over the cells they meet in runs and
// sequences are read whole; fed a byte at a time, every cell and byte goes
// alone. Both leave the same screen, and every page's style references
// match its cells.
TEST(EngineStress, AddressedColouredWordsMoveTheirStyleReferences) {
  std::mt19937 rng(11);
  auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  std::string out;
  for (int line = 0; line < 4000; ++line) {
    out += fmt::format("\033[{};{}H", 1 + below(12), 1 + below(30));
    if (below(3) == 0) {
      out += fmt::format("\033[{}", below(2) == 0 ? 38 : 48);
      if (below(2) == 0) out += fmt::format(";5;{}m", below(8));
      else out += fmt::format(";2;{};{};{}m", below(2), below(2), below(256));
    }
    for (int w = 0; w < 2; ++w) {
      for (unsigned i = 0, n = 1 + below(12); i < n; ++i) out += static_cast<char>('a' + below(26));
      out += ' ';
    }
    out += below(8) == 0 ? "\033[2K" : "\033[K";
    if (below(3) == 0) out += "\033[m";
  }
  test::HandlerFixture whole(48, 12, false), bytewise(48, 12, false);
  for (std::size_t i = 0; i < out.size(); i += 4096) {
    whole.feed(std::string_view(out).substr(i, 4096));
    whole.t->screen().assertIntegrity();
  }
  for (char c : out) bytewise.feed(std::string_view(&c, 1));
  EXPECT_EQ(test::describe(*whole.t), test::describe(*bytewise.t));
  for (auto* f : {&whole, &bytewise}) {
    f->feed(std::string_view("\033[m"));
    f->t->screen().pages.assertIntegrity();
  }
}

}  // namespace
}  // namespace kel::terminal
