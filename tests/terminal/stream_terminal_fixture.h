// A real terminal behind a VT stream with a recording write_pty, and a
// description of a terminal's whole visible state (cells, styles, cursor,
// modes) for comparing two terminals.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "datastruct/allocator.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/model/terminal.h"

namespace kel::test {

struct HandlerFixture {
  explicit HandlerFixture(std::uint16_t cols = 20, std::uint16_t rows = 6, bool record = true)
      : t(makeTerminal(cols, rows)), s(options(), *t) {
    if (record) s.handler.effects.write_pty = [this](terminal::stream_terminal::Handler&, std::string_view b) {
      reply += b;
      ++writes;
    };
  }
  static terminal::stream::Options options() {
    terminal::stream::Options o;
    o.allocator = &datastruct::heapAllocator();
    return o;
  }
  static std::unique_ptr<terminal::Terminal> makeTerminal(std::uint16_t cols, std::uint16_t rows) {
    terminal::Terminal::Options o;
    o.cols = cols;
    o.rows = rows;
    o.max_scrollback_bytes = 10'000'000;
    auto t = terminal::Terminal::init(o);
    EXPECT_TRUE(t.has_value());
    return std::move(*t);
  }
  void feed(std::string_view bytes) { s.nextSlice(bytes); }
  // The reply to `bytes`, cleared first.
  std::string ask(std::string_view bytes) {
    reply.clear();
    feed(bytes);
    return reply;
  }

  std::unique_ptr<terminal::Terminal> t;
  terminal::stream_terminal::TerminalStream s;
  std::string reply;
  int writes = 0;
};

// Every row of the active screen (scrollback included) with each cell's
// code point, width, resolved style and hyperlink flag, then the cursor,
// modes, flags, title and working directory.
inline std::string describe(const terminal::Terminal& t) {
  using namespace terminal;
  const Screen& s = t.screen();
  std::string out;
  auto it = std::back_inserter(out);
  for (std::size_t y = 0; y < s.pages.totalRows(); ++y) {
    auto pin = s.pages.pin({point::Tag::screen, {0, static_cast<std::uint32_t>(y)}});
    if (!pin) break;
    const page::Page& pg = pin->node->page();
    const page::Row* row = pg.getRow(pin->y);
    const page::Cell* c = pg.getCells(row);
    fmt::format_to(it, "{}{}:", row->wrap() ? 'w' : '-', row->wrapContinuation() ? 'c' : '-');
    for (std::size_t x = 0; x < pg.size.cols; ++x) {
      if (c[x].isZero()) continue;
      const style::Style st = c[x].styleId() ? pg.styles.get(pg.memory, c[x].styleId()) : style::Style{};
      fmt::format_to(it, " {}@{}/{}/{:x}.{:x}/{}", x, c[x].codepoint(), static_cast<int>(c[x].wide()),
                     st.words[0], st.words[1], c[x].hyperlink() ? "l" : "");
      if (c[x].hasGrapheme())
        if (auto g = pg.lookupGrapheme(&c[x]))
          for (auto e : *g) fmt::format_to(it, "+{}", e);
    }
    out += '\n';
  }
  fmt::format_to(it, "cursor {},{} wrap {} pen {:x}.{:x} modes {:x} flags {:x} title '{}' pwd '{}'\n",
                 s.cursor.x, s.cursor.y, s.cursor.pending_wrap, s.cursor.style.words[0],
                 s.cursor.style.words[1], t.modes.values, t.flags, t.getTitle(), t.getPwd());
  return out;
}

}  // namespace kel::test
