// Small readers over a terminal's active screen for the screen and terminal
// tests.
#pragma once

#include <string>

#include "terminal/protocols/stream_terminal.h"
#include "terminal/model/terminal.h"

namespace kel::terminal::test {

inline std::string utf8(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) s += static_cast<char>(cp);
  else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

inline PageList::Pin rowPin(const Screen& s, std::uint32_t y, point::Tag tag = point::Tag::active) {
  return *s.pages.pin({tag, {0, y}});
}

inline page::Cell cellAt(const Screen& s, std::uint16_t x, std::uint32_t y) {
  auto p = rowPin(s, y);
  p.x = x;
  return *p.rowAndCell().cell;
}

inline page::Row rowAt(const Screen& s, std::uint32_t y, point::Tag tag = point::Tag::active) {
  return *rowPin(s, y, tag).rowAndCell().row;
}

// The text of one row: spacer cells skipped, empty cells as blanks, trailing
// blanks trimmed, grapheme codepoints included.
inline std::string rowText(const Screen& s, std::uint32_t y, point::Tag tag = point::Tag::active) {
  auto p = rowPin(s, y, tag);
  const page::Page& pg = p.node->page();
  const page::Row* row = pg.getRow(p.y);
  const page::Cell* c = pg.getCells(row);
  std::string out;
  for (std::size_t x = 0; x < pg.size.cols; ++x) {
    if (c[x].wide() == page::Cell::Wide::spacer_tail || c[x].wide() == page::Cell::Wide::spacer_head) continue;
    std::uint32_t cp = c[x].codepoint();
    out += cp ? utf8(cp) : std::string(" ");
    if (c[x].hasGrapheme())
      if (auto g = pg.lookupGrapheme(&c[x]))
        for (auto e : *g) out += utf8(e);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

inline void printStr(Terminal& t, std::u32string_view s) {
  for (char32_t c : s) {
    if (c == U'\n') {
      t.carriageReturn();
      (void)t.linefeed();
    } else {
      ASSERT_TRUE(t.print(static_cast<std::uint32_t>(c)).has_value());
    }
  }
}

inline std::unique_ptr<Terminal> makeTerm(const Terminal::Options& o) {
  auto t = Terminal::init(o);
  return t ? std::move(*t) : nullptr;
}

inline std::unique_ptr<Terminal> makeTerm(std::uint16_t cols, std::uint16_t rows,
                                          std::optional<std::size_t> sb = 10'000'000) {
  Terminal::Options o;
  o.cols = cols;
  o.rows = rows;
  o.max_scrollback_bytes = sb;
  return makeTerm(o);
}

// A terminal whose scrollback is bounded by a line count only (none:
// unbounded), for the snapshot and persistence tests.
inline std::unique_ptr<Terminal> makeTermByLines(std::uint16_t cols = 80, std::uint16_t rows = 24,
                                                 std::optional<std::size_t> lines = std::nullopt) {
  Terminal::Options o;
  o.cols = cols;
  o.rows = rows;
  o.max_scrollback_lines = lines;
  return makeTerm(o);
}

// Feeds `bytes` to the terminal as a program's output, through a stream of
// its own.
inline void feed(Terminal& t, std::string_view bytes) {
  stream_terminal::TerminalStream s(stream::Options{}, t);
  s.nextSlice(bytes);
}

}  // namespace kel::terminal::test
