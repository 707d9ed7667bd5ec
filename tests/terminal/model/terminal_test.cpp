#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "terminal/primitives/history_budget.h"
#include "terminal/model/grid_limits.h"
#include "terminal/model/terminal.h"
#include "terminal/terminal_test_util.h"

namespace kel::terminal {
namespace terminal_test {

using test::cellAt;
using test::makeTerm;
using test::printStr;
using test::rowAt;
using test::rowText;
using Wide = page::Cell::Wide;
using modes::Mode;

TEST(Terminal, InitRefusesZeroSize) {
  Terminal::Options o;
  o.cols = 0;
  auto t = Terminal::init(o);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), Error::InvalidValue);
}

TEST(Terminal, PrintWrapsAndScrollsIntoHistory) {
  auto t = makeTerm(5, 3);
  printStr(*t, U"abcdefgh\n1\n2\n3");
  Screen& s = t->screen();
  EXPECT_EQ(rowText(s, 0), "1");
  EXPECT_EQ(rowText(s, 2), "3");
  EXPECT_EQ(rowText(s, 0, point::Tag::screen), "abcde");
  EXPECT_TRUE(rowAt(s, 0, point::Tag::screen).wrap());
  EXPECT_TRUE(rowAt(s, 1, point::Tag::screen).wrapContinuation());
  s.assertIntegrity();
  s.pages.assertIntegrity();
}

// Line feeds at the bottom of a full screen, across page boundaries and
// through the reuse of the oldest pages at the byte or line limit: each row
// that comes in is blank (under a coloured pen, that background), the
// cursor keeps its column and its cached row, the row above keeps its text.
TEST(Terminal, LineFeedAtTheBottomBringsInABlankRow) {
  struct Case {
    bool by_lines;
    bool coloured;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(::testing::Message() << c.by_lines << c.coloured);
    auto t = c.by_lines ? test::makeTermByLines(80, 4, 700) : makeTerm(80, 4, 0);
    Screen& s = t->screen();
    if (c.coloured) {
      s.cursor.style.setBg(style::Color::palette(4));
      ASSERT_TRUE(s.manualStyleUpdate());
    }
    t->setCursorPos(4, 1);
    std::uint64_t first_serial = s.pages.first()->serial;
    int reuses = 0;
    for (int i = 0; i < 4000; ++i) {
      const std::string line = "line " + std::to_string(i);
      printStr(*t, std::u32string(line.begin(), line.end()));
      t->setCursorPos(4, 7);
      ASSERT_TRUE(t->linefeed());
      ASSERT_EQ(s.cursor.x, 6u);
      ASSERT_EQ(s.cursor.y, 3u);
      ASSERT_EQ(rowText(s, 2), line) << i;
      ASSERT_TRUE(rowAt(s, 3).dirty());
      for (std::uint16_t x = 0; x < 80; ++x) {
        const page::Cell cell = cellAt(s, x, 3);
        if (c.coloured) ASSERT_EQ(cell.contentTag(), page::Cell::ContentTag::bg_color_palette) << i;
        else ASSERT_TRUE(cell.isZero()) << i << " " << x;
      }
      t->carriageReturn();
      if (s.pages.first()->serial != first_serial) {
        ++reuses;
        first_serial = s.pages.first()->serial;
      }
      if (i % 500 == 0) {
        s.assertIntegrity();
        // The pages' own count of style references leaves out the pen's.
        if (!c.coloured) s.pages.assertIntegrity();
      }
    }
    EXPECT_GE(reuses, 3);
    s.cursor.style = {};
    ASSERT_TRUE(s.manualStyleUpdate());
    s.assertIntegrity();
    s.pages.assertIntegrity();
  }
}

// Pages that grow for their graphemes are dropped from the history and
// grown again many times over; every grown page starts empty, so a short
// line printed on a row a long line once held reads as itself.
TEST(Terminal, RegrownPagesStartEmpty) {
  auto t = makeTerm(40, 4, 1'000'000);
  Screen& s = t->screen();
  const std::size_t std_graphemes = page::kStdCapacity.grapheme_bytes;
  std::u32string long_line;
  for (int i = 0; i < 40; ++i) long_line += U"e\u0301";
  auto short_line = [](std::size_t i) {
    std::u32string l = U"s";
    for (char c : std::to_string(i)) l += static_cast<char32_t>(c);
    return l;
  };
  const std::size_t lines = 12000;
  std::size_t grown = 0;
  for (std::size_t i = 0; i < lines; ++i) {
    printStr(*t, i % 2 == 0 ? long_line : short_line(i));
    printStr(*t, U"\n");
    if (i % 1000 == 999 && s.cursorPage().capacity.grapheme_bytes > std_graphemes) ++grown;
  }
  EXPECT_GE(grown, 6u);
  EXPECT_GT(s.pages.first()->serial, 10u);  // many pages went out of the history
  const std::size_t rows = s.pages.totalRows();
  ASSERT_GT(rows, 100u);
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "e\xcc\x81";
  // The last row is the empty one under the cursor; above it the lines in order.
  EXPECT_EQ(rowText(s, static_cast<std::uint32_t>(rows - 1), point::Tag::screen), "");
  for (std::size_t y = 0; y + 1 < rows; ++y) {
    const std::size_t i = lines - (rows - 1) + y;
    std::string want = "s" + std::to_string(i);
    if (i % 2 == 0) want = long_text;
    ASSERT_EQ(rowText(s, static_cast<std::uint32_t>(y), point::Tag::screen), want) << "row " << y;
  }
  s.pages.assertIntegrity();
}

TEST(Terminal, PendingWrapAtLastColumn) {
  auto t = makeTerm(4, 2);
  printStr(*t, U"abcd");
  EXPECT_TRUE(t->screen().cursor.pending_wrap);
  EXPECT_EQ(t->screen().cursor.x, 3);
  t->modes.set(Mode::wraparound, false);
  printStr(*t, U"X");
  EXPECT_EQ(rowText(t->screen(), 0), "abcX");
  EXPECT_EQ(t->screen().cursor.y, 0);
}

TEST(Terminal, CombiningMarkJoinsPreviousCell) {
  for (bool grapheme_mode : {false, true}) {
    auto t = makeTerm(10, 2);
    t->modes.set(Mode::grapheme_cluster, grapheme_mode);
    printStr(*t, U"e\u0301x");
    auto c = cellAt(t->screen(), 0, 0);
    EXPECT_TRUE(c.hasGrapheme()) << grapheme_mode;
    EXPECT_EQ(rowText(t->screen(), 0), "e\xcc\x81x");
    EXPECT_EQ(t->screen().cursor.x, 2);
  }
}

TEST(Terminal, WideCharAtLastColumnWraps) {
  auto t = makeTerm(5, 3);
  printStr(*t, U"abcd\u4e00");
  Screen& s = t->screen();
  EXPECT_EQ(cellAt(s, 4, 0).wide(), Wide::spacer_head);
  EXPECT_TRUE(rowAt(s, 0).wrap());
  EXPECT_TRUE(rowAt(s, 1).wrapContinuation());
  EXPECT_EQ(cellAt(s, 0, 1).wide(), Wide::wide);
  EXPECT_EQ(cellAt(s, 1, 1).wide(), Wide::spacer_tail);
  EXPECT_EQ(s.cursor.x, 2);
  EXPECT_EQ(s.cursor.y, 1);
  // Without autowrap the character is not printed.
  auto u = makeTerm(5, 3);
  u->modes.set(Mode::wraparound, false);
  printStr(*u, U"abcd\u4e00");
  EXPECT_EQ(rowText(u->screen(), 0), "abcd");
  EXPECT_EQ(u->screen().cursor.y, 0);
}

TEST(Terminal, EmojiPresentationInGraphemeMode) {
  struct Case {
    std::u32string in;
    Wide first;
    std::uint16_t cursor_x;
  };
  const Case cases[] = {
      {U"\u2764\uFE0F", Wide::wide, 2},        // heart becomes wide with VS16
      {U"\u231A\uFE0E", Wide::narrow, 1},      // watch becomes narrow with VS15
      {U"\U0001F600\uFE0E", Wide::wide, 2},    // not a VS base: selector dropped
      {U"a\uFE0F", Wide::narrow, 1},           // dropped
      {U"\U0001F1E6\U0001F1E8", Wide::wide, 2}, // flag pair in one cell
  };
  for (const auto& c : cases) {
    auto t = makeTerm(10, 2);
    t->modes.set(Mode::grapheme_cluster, true);
    printStr(*t, c.in);
    EXPECT_EQ(cellAt(t->screen(), 0, 0).wide(), c.first);
    EXPECT_EQ(t->screen().cursor.x, c.cursor_x);
    t->screen().assertIntegrity();
  }
  // Three regional indicators: the third starts a new cell.
  auto t = makeTerm(10, 2);
  t->modes.set(Mode::grapheme_cluster, true);
  printStr(*t, U"\U0001F1E6\U0001F1E8\U0001F1E6");
  EXPECT_EQ(t->screen().cursor.x, 4);
}

TEST(Terminal, AltScreen1049RoundTrip) {
  auto t = makeTerm(10, 4);
  printStr(*t, U"hello\nworld");
  auto x = t->screen().cursor.x, y = t->screen().cursor.y;
  ASSERT_TRUE(t->switchScreenMode(Terminal::SwitchScreenMode::mode_1049, true));
  EXPECT_EQ(t->screens.active_key, ScreenSet::Key::alternate);
  EXPECT_EQ(rowText(t->screen(), 0), "");
  printStr(*t, U"1\n2\n3\n4\n5\n6");
  EXPECT_EQ(t->screen().pages.totalRows(), 4u);  // no scrollback on the alternate
  ASSERT_TRUE(t->switchScreenMode(Terminal::SwitchScreenMode::mode_1049, false));
  EXPECT_EQ(rowText(t->screen(), 0), "hello");
  EXPECT_EQ(rowText(t->screen(), 1), "world");
  EXPECT_EQ(t->screen().cursor.x, x);
  EXPECT_EQ(t->screen().cursor.y, y);
}

TEST(Terminal, FullResetOnAlternateLeavesOnePrimary) {
  auto t = makeTerm(10, 4);
  printStr(*t, U"abc");
  ASSERT_TRUE(t->switchScreenMode(Terminal::SwitchScreenMode::mode_1049, true));
  t->fullReset();
  EXPECT_EQ(t->screens.active_key, ScreenSet::Key::primary);
  EXPECT_EQ(t->screens.get(ScreenSet::Key::alternate), nullptr);
  EXPECT_EQ(rowText(t->screen(), 0), "");
  EXPECT_TRUE(t->flags & Terminal::kScreenCleared);
}

// A full reset builds the fresh primary screen over the old one's memory:
// after a screen with history, styles, links and an alternate screen, at the
// widest grid and at ordinary sizes, the terminal is one fresh from init of
// its size (text, row marks, cursor, page list totals and pins), no more of
// the old memory stays mapped than a fresh pool holds, and both take the
// same output the same way afterwards.
TEST(Terminal, FullResetGivesTheTerminalAFreshScreenOverTheOldMemory) {
  const Grid grids[] = {{80, 24}, {65535, 64}, {400, 100}};
  auto marks = [](Screen& s) {
    std::vector<std::string> out;
    auto it = s.pages.rowIterator(PageList::Direction::right_down, point::Point{point::Tag::screen, {0, 0}});
    while (auto p = it.next()) {
      const page::Row* row = p->node->page().getRow(p->y);
      out.push_back(std::to_string(row->cleared()) + std::to_string(row->wrap()));
    }
    return out;
  };
  auto same = [&](Terminal& a, Terminal& b) {
    Screen& x = a.screen();
    Screen& y = b.screen();
    EXPECT_EQ(a.screens.active_key, b.screens.active_key);
    EXPECT_EQ(x.pages.cols(), y.pages.cols());
    EXPECT_EQ(x.pages.rows(), y.pages.rows());
    EXPECT_EQ(x.pages.totalRows(), y.pages.totalRows());
    EXPECT_EQ(x.pages.pageCount(), y.pages.pageCount());
    EXPECT_EQ(x.pages.pageSize(), y.pages.pageSize());
    EXPECT_EQ(x.pages.countTrackedPins(), y.pages.countTrackedPins());
    EXPECT_EQ(x.pages.viewport(), y.pages.viewport());
    EXPECT_EQ(x.cursor.x, y.cursor.x);
    EXPECT_EQ(x.cursor.y, y.cursor.y);
    EXPECT_EQ(x.cursor.style_id, y.cursor.style_id);
    EXPECT_EQ(x.cursor.hyperlink_id, y.cursor.hyperlink_id);
    EXPECT_EQ(marks(x), marks(y));
    for (std::uint32_t r = 0; r < a.rows; ++r) EXPECT_EQ(rowText(x, r), rowText(y, r)) << "row " << r;
    EXPECT_LE(x.pages.poolFreePages(), 4u);
    x.assertIntegrity();
    x.pages.assertIntegrity(true);
  };
  for (const Grid g : grids) {
    SCOPED_TRACE(std::to_string(g.cols) + "x" + std::to_string(g.rows));
    auto t = makeTerm(g.cols, g.rows, 2'000'000);
    for (int i = 0; i < g.rows + 40; ++i)
      test::feed(*t, "\x1b[1;3" + std::to_string(i % 8) + "m\x1b]8;;https://e.example/" + std::to_string(i) +
                   "\x1b\\line " + std::to_string(i) + "\x1b]8;;\x1b\\\r\n");
    ASSERT_GT(t->screen().pages.totalRows(), g.rows);
    test::feed(*t, "\x1b[?1049halternate\x1b[31m");
    t->fullReset();
    auto fresh = makeTerm(g.cols, g.rows, 2'000'000);
    same(*t, *fresh);
    for (Terminal* term : {t.get(), fresh.get()})
      test::feed(*term, "\x1b[4mafter\r\n\x1b]8;;https://e.example/x\x1b\\linked\x1b]8;;\x1b\\\x1b[m\r\n");
    same(*t, *fresh);
    EXPECT_EQ(rowText(t->screen(), 0), "after");
    EXPECT_EQ(rowText(t->screen(), 1), "linked");
  }
}

TEST(Terminal, EraseDisplayAtPromptKeepsOutputInScrollback) {
  auto t = makeTerm(10, 4);
  printStr(*t, U"out1\nout2\n");
  Terminal::PromptMark a;
  a.action = Terminal::PromptMark::Action::fresh_line_new_prompt;
  ASSERT_TRUE(t->semanticPrompt(a));
  printStr(*t, U"$ ");
  t->eraseDisplay(Terminal::EraseDisplay::complete, false);
  Screen& s = t->screen();
  EXPECT_GT(s.pages.totalRows(), 4u);
  EXPECT_EQ(rowText(s, 0, point::Tag::screen), "out1");
  // Without prompt marks the screen is simply discarded.
  auto u = makeTerm(10, 4);
  printStr(*u, U"full\nscreen\nof\ntext");
  u->eraseDisplay(Terminal::EraseDisplay::complete, false);
  EXPECT_EQ(u->screen().pages.totalRows(), 4u);
  EXPECT_EQ(rowText(u->screen(), 3), "");
}

// The largest grid the engine builds: a wider or taller one is refused by
// init and resize alike and leaves the terminal as it was; clampGrid keeps
// the width and cuts the rows to fit.
// At the widest grids a page holds a row or two, so a scroll clear (ED 22)
// at the byte limit can recycle the cursor's own page and hand the same node
// back as the page of the cursor's row, wiped: the pen must hold its
// reference there before the next character takes its style.
TEST(Terminal, ScrollClearOntoTheCursorsRecycledPageKeepsThePen) {
  auto t = makeTerm(65529, 17, 10'000'000);
  test::feed(*t, "\x1b[5m\n[\x1b[22J\n\n\n\n\n[\x1b[22J");
  Screen& s = t->screen();
  ASSERT_NE(s.cursor.style_id, 0u);
  page::Page& p = s.cursorPage();
  ASSERT_GE(p.styles.refCount(p.memory, s.cursor.style_id), 1u);
  EXPECT_TRUE(p.styles.get(p.memory, s.cursor.style_id).eql(s.cursor.style));
  const std::uint16_t x = s.cursor.x;
  test::feed(*t, "x\x1b[0m");
  EXPECT_EQ(cellAt(s, x, s.cursor.y).codepoint(), U'x');
  EXPECT_NE(cellAt(s, x, s.cursor.y).styleId(), 0u);
  s.assertIntegrity();
  s.pages.assertIntegrity();
}

TEST(Terminal, GridBeyondTheLargestIsRefusedAndClampedToFit) {
  EXPECT_EQ(clampGrid(65535, 65535).cols, 65535);
  EXPECT_EQ(clampGrid(65535, 65535).rows, 64);
  EXPECT_EQ(clampGrid(80, 10000).rows, 10000);
  EXPECT_EQ(clampGrid(2048, 4096).rows, 2048);
  EXPECT_EQ(clampGrid(0, 5).cols, 0);
  Terminal::Options o;
  o.cols = 2048;
  o.rows = 2049;
  EXPECT_EQ(Terminal::init(o).error(), Error::DimensionsTooLarge);
  auto t = makeTerm(80, 5);
  printStr(*t, U"kept");
  auto r = t->resize({Terminal::CellSize{8, 16}, 65535, 65535});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::DimensionsTooLarge);
  EXPECT_EQ(t->cols, 80);
  EXPECT_EQ(t->width_px, 0u);
  // The largest grid itself is built, and the text survives going there
  // and back.
  const auto most = clampGrid(65535, 65535);
  ASSERT_TRUE(t->resize({Terminal::CellSize{8, 16}, most.cols, most.rows}));
  ASSERT_TRUE(t->resize({Terminal::CellSize{8, 16}, 80, 5}));
  EXPECT_EQ(rowText(t->screen(), 0, point::Tag::screen), "kept");
  t->screen().assertIntegrity();
  t->screen().pages.assertIntegrity();
}

// A window as tall or as wide as a client may ask for, and back. The rows
// grown for it are blank and marked so (trims, reflows and copies skip
// their cells), text written on the bottom row of the big grid loses that
// mark and survives the shrink at the bottom of the screen, and the text
// that was there before is kept above it: the scrollback's byte limit holds
// the rows the trip leaves in the history (65,530 at 80 columns, 45 MB).
TEST(Terminal, LargestGridsGrowBlankRowsAndKeepTextWrittenOnThem) {
  const Grid grids[] = {clampGrid(64, 65535), clampGrid(2048, 2048), clampGrid(400, 10000),
                        clampGrid(65535, 65535)};
  for (const Grid g : grids) {
    SCOPED_TRACE(std::to_string(g.cols) + "x" + std::to_string(g.rows));
    auto t = makeTerm(80, 5, 64'000'000);
    printStr(*t, U"kept");
    ASSERT_TRUE(t->resize({std::nullopt, g.cols, g.rows}));
    for (std::uint32_t y : {1u, g.rows / 2u, g.rows - 1u}) {
      if (y == 0 || y >= g.rows) continue;
      EXPECT_TRUE(rowAt(t->screen(), y).cleared()) << "row " << y;
      EXPECT_EQ(rowText(t->screen(), y), "");
    }
    t->setCursorPos(g.rows, 1);
    printStr(*t, U"bottom");
    EXPECT_FALSE(rowAt(t->screen(), g.rows - 1u).cleared());
    t->screen().pages.assertIntegrity();
    ASSERT_TRUE(t->resize({std::nullopt, 80, 5}));
    EXPECT_EQ(rowText(t->screen(), 4), "bottom");
    EXPECT_EQ(rowText(t->screen(), 0, point::Tag::screen), "kept");
    t->screen().assertIntegrity();
    t->screen().pages.assertIntegrity();
  }
}

// The same trip through the tallest grid with the usual 10 MB limit: the
// rows the shorter screen gives up are more than the limit holds, and the
// oldest go at once, as they would with the next page of output, instead of
// being kept (and copied by every later resize) far past the limit. The
// text written at the bottom stays on the screen.
TEST(Terminal, TripThroughTheTallestGridLeavesHistoryWithinTheByteLimit) {
  auto t = makeTerm(80, 5);
  printStr(*t, U"kept");
  const Grid g = clampGrid(64, 65535);
  ASSERT_TRUE(t->resize({std::nullopt, g.cols, g.rows}));
  t->setCursorPos(g.rows, 1);
  printStr(*t, U"bottom");
  ASSERT_TRUE(t->resize({std::nullopt, 80, 5}));
  const PageList& pages = t->screen().pages;
  EXPECT_LE(pages.pageSize(), std::size_t{10'000'000});
  EXPECT_GT(pages.totalRows(), 5u);
  EXPECT_EQ(rowText(t->screen(), 4), "bottom");
  t->screen().assertIntegrity();
  t->screen().pages.assertIntegrity();
}

TEST(Terminal, ResizeRefusesZeroAndKeepsPendingWrapPlace) {
  auto t = makeTerm(80, 5);
  for (int i = 0; i < 80; ++i) ASSERT_TRUE(t->print('x'));
  ASSERT_TRUE(t->screen().cursor.pending_wrap);
  auto r = t->resize({Terminal::CellSize{10, 20}, 0, 5});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::InvalidValue);
  EXPECT_EQ(t->width_px, 0u);
  EXPECT_EQ(t->cols, 80);
  ASSERT_TRUE(t->resize({std::nullopt, 100, 5}));
  EXPECT_EQ(t->screen().cursor.x, 80);
  EXPECT_FALSE(t->screen().cursor.pending_wrap);
  EXPECT_TRUE(t->tabstops.get(96));
  EXPECT_FALSE(t->tabstops.get(99));
  t->screen().assertIntegrity();
}

// Every reference in the cursor's page is held by a cell or by the pen: a
// resize must leave none behind, whichever way the page list was rebuilt.
TEST(Terminal, ResizeKeepsPenReferencesExact) {
  struct Case {
    bool alternate;
    std::uint16_t cols;
  };
  for (const Case c : {Case{false, 5}, Case{false, 20}, Case{true, 5}, Case{true, 8}, Case{true, 20}}) {
    SCOPED_TRACE(testing::Message() << "alternate " << c.alternate << " cols " << c.cols);
    auto t = makeTerm(10, 4);
    if (c.alternate) {
      ASSERT_TRUE(t->switchScreenMode(Terminal::SwitchScreenMode::mode_1049, true));
    }
    Screen& s = t->screen();
    s.cursor.style.setFlag(style::kBold, true);
    ASSERT_TRUE(s.manualStyleUpdate());
    ASSERT_TRUE(s.setHyperlink({std::string("k"), "https://e.x/"}));
    printStr(*t, U"hello world");
    ASSERT_TRUE(t->resize({std::nullopt, c.cols, 4}));
    Screen& after = t->screen();
    ASSERT_NE(after.cursor.style_id, 0);
    ASSERT_NE(after.cursor.hyperlink_id, 0);
    const page::Page& pg = after.cursor.page_pin->node->page();
    std::size_t styled = 0, linked = 0;
    for (std::size_t y = 0; y < pg.size.rows; ++y) {
      const page::Row* row = pg.getRow(y);
      const page::Cell* cells = pg.getCells(row);
      for (std::size_t x = 0; x < pg.size.cols; ++x) {
        styled += cells[x].styleId() == after.cursor.style_id;
        linked += cells[x].hyperlink();
      }
    }
    EXPECT_EQ(pg.styles.refCount(pg.memory, after.cursor.style_id), styled + 1);
    EXPECT_EQ(pg.hyperlink_set.refCount(pg.memory, after.cursor.hyperlink_id), linked + 1);
    after.assertIntegrity();
  }
}

TEST(Terminal, CursorPositioningWithOriginMode) {
  auto t = makeTerm(20, 10);
  t->setTopAndBottomMargin(6, 8);
  t->modes.set(Mode::origin, true);
  t->setCursorPos(1, 1);
  EXPECT_EQ(t->screen().cursor.y, 5);
  t->setCursorPos(50, 1);
  EXPECT_EQ(t->screen().cursor.y, 7);
  t->modes.set(Mode::origin, false);
  t->setCursorPos(10, 1);
  t->cursorUp(20);
  EXPECT_EQ(t->screen().cursor.y, 5);
  t->setCursorPos(2, 1);
  t->cursorUp(20);
  EXPECT_EQ(t->screen().cursor.y, 0);
}

TEST(Terminal, SaveRestoreClampsToGrid) {
  auto t = makeTerm(120, 5);
  t->setCursorPos(3, 101);
  t->saveCursor();
  ASSERT_TRUE(t->resize({std::nullopt, 80, 5}));
  t->restoreCursor();
  // The saved cursor followed its text through the reflow.
  EXPECT_EQ(t->screen().cursor.x, 20);
  EXPECT_EQ(t->screen().cursor.y, 3);
}

TEST(Terminal, EditingOperations) {
  auto t = makeTerm(8, 4);
  printStr(*t, U"abcdefg");
  t->setCursorPos(1, 3);
  t->insertBlanks(2);
  EXPECT_EQ(rowText(t->screen(), 0), "ab  cdef");
  t->deleteChars(3);
  EXPECT_EQ(rowText(t->screen(), 0), "abdef");
  t->eraseLine(Terminal::EraseLine::right, false);
  EXPECT_EQ(rowText(t->screen(), 0), "ab");
  printStr(*t, U"\n1\n2\n3");
  t->setCursorPos(2, 1);
  t->insertLines(1);
  EXPECT_EQ(rowText(t->screen(), 1), "");
  EXPECT_EQ(rowText(t->screen(), 2), "1");
  EXPECT_EQ(rowText(t->screen(), 3), "2");
  t->deleteLines(2);
  EXPECT_EQ(rowText(t->screen(), 1), "2");
  EXPECT_EQ(rowText(t->screen(), 2), "");
  t->screen().assertIntegrity();
}

// Characters and columns inserted and deleted, inside margins or not, move
// every cell of the region with its style, grapheme and hyperlink: a plain
// styled row (whose cells move as words), a row with a link and a row with a
// combining mark (whose cells move one map entry at a time) against a model
// of the row as a list of cells. The cells that come in are the pen's blank
// (a coloured background where the pen has one), and styled cells pushed
// past the margin or deleted give their references back (the walk counts
// them).
TEST(Terminal, InsertAndDeleteMoveCellsWithTheirStylesGraphemesAndLinks) {
  enum class Op { ich, dch, decic, decdc };
  struct Case {
    const char* name;
    Op op;
    std::size_t n;
    std::uint16_t col;          // 1-based cursor column
    std::size_t left, right;    // 1-based margins, 0: none
    bool bg = false;            // the pen has a background colour
  };
  const Case cases[] = {
      {"ICH", Op::ich, 2, 3, 0, 0},          {"DCH", Op::dch, 3, 2, 0, 0},
      {"ICH in margins", Op::ich, 3, 2, 2, 9}, {"DCH in margins", Op::dch, 2, 3, 2, 9},
      {"ICH past the margin", Op::ich, 20, 4, 2, 9}, {"DECIC", Op::decic, 2, 4, 0, 0},
      {"DECDC in margins", Op::decdc, 3, 3, 3, 11},
      {"ICH pushing styled cells past the margin, coloured", Op::ich, 2, 1, 1, 5, true},
      {"DCH of styled cells to the row's end, coloured", Op::dch, 3, 3, 0, 0, true},
      {"DECIC coloured", Op::decic, 3, 2, 0, 0, true},
  };
  constexpr std::uint16_t kCols = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = makeTerm(kCols, 4);
    Screen& s = t->screen();
    // Row 0: "cde" bold; row 1: "fg" a link; row 2: an acute on the "e";
    // row 3: "a" a link, left of every cursor (its row is marked as holding
    // a link, but none of the cells that move has one).
    for (std::uint32_t y = 0; y < 4; ++y) {
      t->setCursorPos(y + 1, 1);
      for (char32_t ch : std::u32string_view(U"abcdefghij")) {
        const bool bold = y == 0 && ch >= U'c' && ch <= U'e';
        const bool link = (y == 1 && (ch == U'f' || ch == U'g')) || (y == 3 && ch == U'a');
        s.cursor.style.setFlag(style::kBold, bold);
        ASSERT_TRUE(s.manualStyleUpdate());
        if (link) {
          ASSERT_TRUE(s.setHyperlink({std::string("k"), "https://e.x/"}));
        } else {
          s.endHyperlink();
        }
        ASSERT_TRUE(t->print(static_cast<std::uint32_t>(ch)));
        if (y == 2 && ch == U'e') {
          ASSERT_TRUE(t->print(0x301));
        }
      }
    }
    s.cursor.style.setFlag(style::kBold, false);
    if (c.bg) s.cursor.style.setBg(style::Color::palette(4));
    ASSERT_TRUE(s.manualStyleUpdate());
    s.endHyperlink();
    if (c.left != 0) {
      t->modes.set(Mode::enable_left_and_right_margin, true);
      t->setLeftAndRightMargin(c.left, c.right);
    }
    const std::size_t left = c.left == 0 ? 0 : c.left - 1;
    const std::size_t right = c.right == 0 ? kCols - 1 : c.right - 1;
    const std::size_t x = c.col - 1u;
    for (std::uint32_t y = 0; y < 4; ++y) {
      t->setCursorPos(y + 1, c.col);
      if (c.op == Op::ich) t->insertBlanks(c.n);
      if (c.op == Op::dch) t->deleteChars(c.n);
      if (y == 0 && c.op == Op::decic) t->insertColumns(c.n);
      if (y == 0 && c.op == Op::decdc) t->deleteColumns(c.n);
    }
    s.assertIntegrity();
    // The walk over every cell counts each style's and link's references
    // against its table; the pen gives back its own first.
    s.cursor.style = {};
    ASSERT_TRUE(s.manualStyleUpdate());
    s.pages.assertIntegrity(true);
    for (std::uint32_t y = 0; y < 4; ++y) {
      SCOPED_TRACE(y);
      std::vector<std::string> cells;
      for (char ch : std::string("abcdefghij"))
        cells.push_back(std::string(1, ch) + (y == 2 && ch == 'e' ? "\xcc\x81" : ""));
      cells.resize(kCols, " ");
      std::vector<bool> blanked(kCols, false);
      const std::size_t n = std::min(c.n, right - x + 1);
      const bool inserts = c.op == Op::ich || c.op == Op::decic;
      if (x >= left && x <= right) {
        auto first = cells.begin() + static_cast<std::ptrdiff_t>(x);
        auto end = cells.begin() + static_cast<std::ptrdiff_t>(right + 1);
        if (inserts) std::rotate(first, end - static_cast<std::ptrdiff_t>(n), end);
        else std::rotate(first, first + static_cast<std::ptrdiff_t>(n), end);
        const auto blank = inserts ? first : end - static_cast<std::ptrdiff_t>(n);
        std::fill(blank, blank + static_cast<std::ptrdiff_t>(n), " ");
        const auto from = static_cast<std::ptrdiff_t>(blank - cells.begin());
        std::fill(blanked.begin() + from, blanked.begin() + from + static_cast<std::ptrdiff_t>(n), true);
      }
      std::string want;
      for (const auto& cell : cells) want += cell;
      while (!want.empty() && want.back() == ' ') want.pop_back();
      EXPECT_EQ(rowText(s, y), want);
      for (std::uint16_t cx = 0; cx < kCols; ++cx) {
        const auto cell = cellAt(s, cx, y);
        const std::uint32_t cp = cell.codepoint();
        EXPECT_EQ(cell.styleId() != 0, y == 0 && cp >= 'c' && cp <= 'e') << cx;
        EXPECT_EQ(cell.hyperlink(), (y == 1 && (cp == 'f' || cp == 'g')) || (y == 3 && cp == 'a')) << cx;
        EXPECT_EQ(cell.hasGrapheme(), y == 2 && cp == 'e') << cx;
        if (blanked[cx]) {
          EXPECT_EQ(cell.bits, c.bg ? page::Cell::bgPalette(4).bits : 0) << cx;
        }
      }
    }
  }
}

TEST(Terminal, IndexInRegionRotatesWithoutHistory) {
  auto t = makeTerm(5, 5);
  printStr(*t, U"0\n1\n2\n3\n4");
  t->setTopAndBottomMargin(2, 4);
  t->setCursorPos(4, 1);
  ASSERT_TRUE(t->index());
  EXPECT_EQ(rowText(t->screen(), 0), "0");
  EXPECT_EQ(rowText(t->screen(), 1), "2");
  EXPECT_EQ(rowText(t->screen(), 2), "3");
  EXPECT_EQ(rowText(t->screen(), 3), "");
  EXPECT_EQ(rowText(t->screen(), 4), "4");
  EXPECT_EQ(t->screen().pages.totalRows(), 5u);
}

// Page-list allocations on this thread are charged to an installed budget;
// a budget that is too small makes a resize fail where it would allocate.
struct ResizeCharge {
  std::size_t native = 0;
  std::size_t auxiliary = 0;
};

std::unique_ptr<Terminal> textTerm() {
  auto t = makeTerm(20, 5);
  printStr(*t, U"first line\nsecond\nthird line of text\nfour");
  return t;
}

// What resizing textTerm() to 30x7 charges when it has no alternate screen.
ResizeCharge primaryResizeCharge() {
  auto twin = textTerm();
  HistoryBudget budget;
  budget.native_limit = budget.auxiliary_limit = std::size_t{1} << 40;
  HistoryAllocationScope scope(budget);
  EXPECT_TRUE(twin->resize({std::nullopt, 30, 7}));
  return {budget.native_used, budget.auxiliary_used};
}

TEST(Terminal, FailedPrimaryResizeKeepsTheTerminal) {
  auto t = textTerm();
  t->saveCursor();
  auto before_x = t->screen().cursor.x, before_y = t->screen().cursor.y;
  {
    HistoryBudget budget;  // nothing may be allocated
    HistoryAllocationScope scope(budget);
    auto r = t->resize({Terminal::CellSize{10, 20}, 30, 7});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::OutOfMemory);
  }
  EXPECT_EQ(t->cols, 20);
  EXPECT_EQ(t->rows, 5);
  EXPECT_EQ(t->width_px, 0u);
  EXPECT_EQ(t->screen().cols(), 20);
  EXPECT_EQ(t->screen().rows(), 5);
  EXPECT_EQ(rowText(t->screen(), 2), "third line of text");
  EXPECT_EQ(t->screen().cursor.x, before_x);
  EXPECT_EQ(t->screen().cursor.y, before_y);
  t->screen().assertIntegrity();
  t->screen().pages.assertIntegrity();
  // Nothing was left half done: the same resize works afterwards.
  ASSERT_TRUE(t->resize({std::nullopt, 30, 7}));
  EXPECT_EQ(t->screen().cols(), 30);
  EXPECT_EQ(rowText(t->screen(), 2), "third line of text");
}

TEST(Terminal, FailedAlternateResizeReplacesTheAlternateScreen) {
  const ResizeCharge primary = primaryResizeCharge();
  for (bool active : {false, true}) {
    SCOPED_TRACE(active ? "alternate active" : "alternate inactive");
    auto t = textTerm();
    ASSERT_TRUE(t->switchScreenMode(Terminal::SwitchScreenMode::mode_47, true));
    printStr(*t, U"alt text");
    if (!active) {
      ASSERT_TRUE(t->switchScreenMode(Terminal::SwitchScreenMode::mode_47, false));
    }
    {
      // Exactly what the primary needs: the alternate's resize is refused.
      HistoryBudget budget;
      budget.native_limit = primary.native;
      budget.auxiliary_limit = primary.auxiliary;
      HistoryAllocationScope scope(budget);
      ASSERT_TRUE(t->resize({std::nullopt, 30, 7}));
      EXPECT_TRUE(budget.refused);
    }
    EXPECT_EQ(t->screens.generations[static_cast<std::size_t>(ScreenSet::Key::alternate)], 1u);
    Screen& p = *t->screens.get(ScreenSet::Key::primary);
    EXPECT_EQ(p.cols(), 30);
    EXPECT_EQ(rowText(p, 2), "third line of text");
    if (active) {
      // The replacement could not be allocated under the same budget either:
      // the terminal falls back to the primary screen.
      EXPECT_EQ(t->screens.active_key, ScreenSet::Key::primary);
    }
    EXPECT_EQ(t->screens.get(ScreenSet::Key::alternate), nullptr);
    // The next switch makes a blank alternate screen of the new size.
    ASSERT_TRUE(t->switchScreenMode(Terminal::SwitchScreenMode::mode_47, true));
    Screen& a = t->screen();
    EXPECT_EQ(a.cols(), 30);
    EXPECT_EQ(a.rows(), 7);
    for (std::uint32_t y = 0; y < 7; ++y) EXPECT_EQ(rowText(a, y), "");
    a.assertIntegrity();
  }
}

TEST(Terminal, RegionScrollAcrossPagesMovesRowsAndPins) {
  auto t = makeTerm(20, 6);
  Screen& s = t->screen();
  auto boundary = [&]() {
    for (std::uint32_t y = 1; y < 6; ++y)
      if (test::rowPin(s, y).node != test::rowPin(s, y - 1).node) return static_cast<int>(y);
    return -1;
  };
  // Enough lines that the active area spans two pages, the second starting
  // at screen row 3.
  for (std::size_t n = 0; boundary() != 3; ++n) {
    ASSERT_LT(n, 200000u);
    printStr(*t, U"L" + std::u32string(1, U'a' + n % 26) + U"\n");
  }
  printStr(*t, U"bottom");
  std::vector<std::string> before;
  for (std::uint32_t y = 0; y < 6; ++y) before.push_back(rowText(s, y));
  // The same rows in a single page.
  auto one = makeTerm(20, 6);
  for (std::uint32_t y = 0; y < 6; ++y) {
    for (unsigned char ch : before[y]) ASSERT_TRUE(one->print(ch));
    if (y < 5) printStr(*one, U"\n");
  }
  std::vector<PageList::Pin*> pins;
  for (std::uint32_t y : {1u, 2u, 3u, 5u}) pins.push_back(*s.pages.trackPin(test::rowPin(s, y)));
  auto serial_a = test::rowPin(s, 2).node->serial, serial_b = test::rowPin(s, 3).node->serial;
  for (auto* term : {t.get(), one.get()}) {
    term->setTopAndBottomMargin(2, 5);
    term->setCursorPos(5, 3);
    ASSERT_TRUE(term->index());
  }
  const std::vector<std::string> want = {before[0], before[2], before[3], before[4], "", before[5]};
  for (std::uint32_t y = 0; y < 6; ++y) {
    EXPECT_EQ(rowText(s, y), want[y]) << y;
    EXPECT_EQ(rowText(one->screen(), y), want[y]) << y;
  }
  EXPECT_TRUE(rowAt(s, 4).cleared());
  EXPECT_EQ(s.cursor.y, 4);
  EXPECT_EQ(s.cursor.x, 2);
  // Pins follow their rows; the one on the first row of the later page moves
  // to the last row of the page before; the one on the band's top row moves
  // to the row above the band.
  auto at = [&](std::uint32_t y) { return test::rowPin(s, y); };
  const std::uint32_t expect_rows[] = {0, 1, 2, 5};
  for (std::size_t i = 0; i < pins.size(); ++i) {
    EXPECT_EQ(pins[i]->node, at(expect_rows[i]).node) << i;
    EXPECT_EQ(pins[i]->y, at(expect_rows[i]).y) << i;
  }
  EXPECT_NE(test::rowPin(s, 1).node->serial, serial_a);
  EXPECT_NE(test::rowPin(s, 3).node->serial, serial_b);
  for (auto* p : pins) s.pages.untrackPin(p);
  s.assertIntegrity();
  s.pages.assertIntegrity();
}

// A partial erase keeps a row's styled and grapheme flags while cells
// outside it still need them, drops them when it took the last such cell,
// and releases the style references of the cells it blanks, with the default
// pen and with a coloured background pen alike.
TEST(Terminal, PartialEraseKeepsRowFlagsOfCellsOutsideIt) {
  for (bool coloured_pen : {false, true}) {
    SCOPED_TRACE(coloured_pen);
    auto t = makeTerm(20, 2);
    Screen& s = t->screen();
    s.cursor.style.setFg(style::Color::palette(3));
    ASSERT_TRUE(s.manualStyleUpdate());
    const std::uint16_t fg = s.cursor.style_id;
    printStr(*t, U"ab");
    s.cursor.style = {};
    ASSERT_TRUE(s.manualStyleUpdate());
    printStr(*t, U"e\u0301xyz");
    if (coloured_pen) {
      s.cursor.style.setBg(style::Color::palette(4));
      ASSERT_TRUE(s.manualStyleUpdate());
    }
    const page::Page& p = s.cursorPage();
    ASSERT_EQ(p.styles.refCount(p.memory, fg), 2u);
    t->setCursorPos(1, 5);
    t->eraseLine(Terminal::EraseLine::right, false);
    EXPECT_EQ(rowText(s, 0), "abe\u0301x");
    EXPECT_TRUE(rowAt(s, 0).styled());
    EXPECT_TRUE(rowAt(s, 0).grapheme());
    EXPECT_EQ(cellAt(s, 10, 0).styleId(), 0u);
    t->setCursorPos(1, 3);
    t->eraseLine(Terminal::EraseLine::right, false);
    EXPECT_FALSE(rowAt(s, 0).grapheme());
    EXPECT_TRUE(rowAt(s, 0).styled());
    EXPECT_EQ(s.cursorPage().graphemeCount(), 0u);
    t->setCursorPos(1, 1);
    t->eraseLine(Terminal::EraseLine::right, false);
    EXPECT_FALSE(rowAt(s, 0).styled());
    EXPECT_EQ(p.styles.refCount(p.memory, fg), 0u);
    EXPECT_EQ(rowText(s, 0), "");
    if (coloured_pen) {
      EXPECT_EQ(cellAt(s, 7, 0).contentTag(), page::Cell::ContentTag::bg_color_palette);
      EXPECT_FALSE(rowAt(s, 0).cleared());
    } else {
      EXPECT_TRUE(page::Cell::isEmptyAll({s.cursor.page_cell - s.cursor.x, 20}));
    }
    s.cursor.style = {};
    ASSERT_TRUE(s.manualStyleUpdate());
    s.assertIntegrity();
  }
}

// An erase to the end of the line from either half of a styled wide
// character takes the whole character (from its head) and the text after
// it, releasing their references; the text before it keeps its own.
TEST(Terminal, EraseRightFromEitherHalfOfAWideCharacterTakesItWhole) {
  for (std::uint16_t col : {3, 4}) {  // 1-based: the head, then the tail
    SCOPED_TRACE(col);
    auto t = makeTerm(10, 2);
    Screen& s = t->screen();
    s.cursor.style.setFg(style::Color::palette(2));
    ASSERT_TRUE(s.manualStyleUpdate());
    const std::uint16_t id = s.cursor.style_id;
    printStr(*t, U"ab中cd");
    s.cursor.style = {};
    ASSERT_TRUE(s.manualStyleUpdate());
    const page::Page& p = s.cursorPage();
    ASSERT_EQ(p.styles.refCount(p.memory, id), 6u);
    ASSERT_EQ(cellAt(s, col - 1u, 0).wide(), col == 3 ? Wide::wide : Wide::spacer_tail);
    t->setCursorPos(1, col);
    t->eraseLine(Terminal::EraseLine::right, false);
    EXPECT_EQ(rowText(s, 0), "ab");
    EXPECT_EQ(p.styles.refCount(p.memory, id), 2u);
    for (std::uint16_t x = 2; x < 10; ++x) EXPECT_TRUE(cellAt(s, x, 0).isZero()) << x;
    EXPECT_EQ(s.cursor.x, col - 1u);
    EXPECT_FALSE(s.cursor.pending_wrap);
    s.assertIntegrity();
  }
}

// A screen whose single page holds 24 rows of text with styles, a link and
// a grapheme, and a styled pen.
std::unique_ptr<Terminal> splitTerm() {
  auto t = makeTerm(80, 24);
  Screen& s = t->screen();
  for (std::uint16_t y = 0; y < 24; ++y) {
    t->setCursorPos(y + 1u, 1);
    s.cursor.style.setFg(style::Color::palette(static_cast<std::uint8_t>(y % 5)));
    EXPECT_TRUE(s.manualStyleUpdate());
    if (y == 10) {
      EXPECT_TRUE(s.setHyperlink({std::string("x"), "https://split.example/"}));
    }
    printStr(*t, U"row " + std::u32string(1, U'a' + y) + (y == 15 ? U"e\u0301" : U""));
    s.endHyperlink();
  }
  s.cursor.style.setFg(style::Color::palette(9));
  EXPECT_TRUE(s.manualStyleUpdate());
  return t;
}

std::size_t nodeCount(const Screen& s) {
  std::size_t n = 0;
  for (const PageList::Node* node = s.pages.first(); node; node = node->next) ++n;
  return n;
}

TEST(Terminal, SplitForCapacityKeepsRowsPinsAndPen) {
  struct Case {
    std::uint16_t cursor_row;
    std::uint16_t split_row;
    bool narrowed;  // columns reduced without reflow first: the page is wider than the screen
  };
  // Rows above and including the cursor needing less page memory keep the
  // cursor with them; otherwise the cursor goes with the rows below.
  for (const Case c : {Case{2, 3, false}, Case{20, 20, false}, Case{20, 20, true}}) {
    SCOPED_TRACE(c.cursor_row);
    auto t = splitTerm();
    Screen& s = t->screen();
    if (c.narrowed) {
      t->modes.set(Mode::wraparound, false);
      // Resized with the default pen, so the page's references are only
      // those of cells; the pen is styled again for the split.
      s.cursor.style = {};
      ASSERT_TRUE(s.manualStyleUpdate());
      ASSERT_TRUE(t->resize({std::nullopt, 60, 24}));
      s.cursor.style.setFg(style::Color::palette(9));
      ASSERT_TRUE(s.manualStyleUpdate());
    }
    std::vector<std::string> before;
    for (std::uint32_t y = 0; y < 24; ++y) before.push_back(rowText(s, y));
    t->setCursorPos(c.cursor_row + 1u, 5);
    PageList::Pin* low = *s.pages.trackPin(test::rowPin(s, 22));
    PageList::Pin* high = *s.pages.trackPin(test::rowPin(s, 1));
    PageList::Node* old = s.cursor.page_pin->node;
    ASSERT_TRUE(s.splitForCapacity(*s.cursor.page_pin));
    ASSERT_EQ(nodeCount(s), 2u);
    PageList::Node* fresh = old->next;
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(old->rows(), c.split_row);
    EXPECT_EQ(fresh->rows(), 24u - c.split_row);
    EXPECT_EQ(fresh->record.size.cols, s.cols());
    for (std::uint32_t y = 0; y < 24; ++y) EXPECT_EQ(rowText(s, y), before[y]) << y;
    EXPECT_TRUE(test::cellAt(s, 5, 15).hasGrapheme());
    EXPECT_TRUE(test::cellAt(s, 0, 10).hyperlink());
    EXPECT_EQ(low->node, fresh);
    EXPECT_EQ(low->y, 22u - c.split_row);
    EXPECT_EQ(high->node, old);
    EXPECT_EQ(s.cursor.page_pin->node, c.cursor_row >= c.split_row ? fresh : old);
    EXPECT_EQ(s.cursor.y, c.cursor_row);
    EXPECT_EQ(s.cursor.x, 4);
    s.assertIntegrity();  // the pen is interned in the cursor's page
    s.pages.untrackPin(low);
    s.pages.untrackPin(high);
    printStr(*t, U"more");
    EXPECT_EQ(rowText(s, c.cursor_row).substr(4, 4), "more");
    // The page tables count cell references only: drop the pen's first.
    s.cursor.style = {};
    ASSERT_TRUE(s.manualStyleUpdate());
    s.pages.assertIntegrity();
  }
}

TEST(Terminal, SplitForCapacityOfOneRowPageFails) {
  auto t = splitTerm();
  Screen& s = t->screen();
  t->setCursorPos(24, 1);
  // The last row alone needs less than everything above it: it is split off
  // into a page of one row, which cannot be split again.
  ASSERT_TRUE(s.splitForCapacity(*s.cursor.page_pin));
  ASSERT_EQ(s.cursor.page_pin->node->rows(), 1u);
  auto r = s.splitForCapacity(*s.cursor.page_pin);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), Error::OutOfSpace);
  EXPECT_EQ(nodeCount(s), 2u);
  s.assertIntegrity();
}

}  // namespace
}  // namespace kel::terminal

namespace kel::terminal {
namespace terminal_test {

// The row's styled end (a hint that lets a clear to the end of the row skip
// the cells past the last styled one) against every editing operation that
// can bring styled cells past it: random cursor-addressed words in random
// colours, erases, inserts, deletes, margins and line shifts, each followed
// by the page's integrity check (no styled cell at or past the hint, style
// references exact) and compared with a twin that forgets every hint.
TEST(Terminal, StyledEndHintSurvivesEveryEdit) {
  {
    auto t = makeTerm(20, 3);
    test::feed(*t, "\x1b[1;5H\x1b[31mabc\x1b[K");
    EXPECT_EQ(rowAt(t->screen(), 0).styledEnd(), 7);  // the random edits below use the hint
  }
  std::mt19937 rng(7);
  auto below = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  for (int round = 0; round < 40; ++round) {
    auto t = makeTerm(24, 6), twin = makeTerm(24, 6);
    for (int op = 0; op < 300; ++op) {
      std::string b = "\x1b[" + std::to_string(1 + below(6)) + ";" + std::to_string(1 + below(24)) + "H";
      if (below(2)) b += "\x1b[" + std::to_string(below(2) ? 31 + below(7) : 41 + below(7)) + "m";
      switch (below(12)) {
        case 2: b += "\x1b[" + std::to_string(below(6)) + "@"; break;
        case 3: b += "\x1b[" + std::to_string(below(6)) + "P"; break;
        case 4: b += "\x1b[" + std::to_string(below(6)) + "X"; break;
        case 5: b += "\x1b[" + std::to_string(below(3)) + "K"; break;
        case 6: b += below(2) ? "\x1b[?69h\x1b[3;18s" : "\x1b[?69l"; break;
        case 7: b += below(2) ? "\x1b[L" : "\x1b[M"; break;
        case 8: b += "\x1b#8"; break;
        default: break;
      }
      const unsigned len = below(9);
      for (unsigned i = 0; i < len; ++i) b += static_cast<char>('a' + below(26));
      if (below(2)) b += "\x1b[K";
      b += "\x1b[m";  // the pen's own reference would fail the exact count below
      test::feed(*t, b);
      test::feed(*twin, b);
      Screen& s = t->screen();
      Screen& w = twin->screen();
      s.pages.assertIntegrity();
      for (std::uint16_t y = 0; y < 6; ++y) test::rowPin(w, y).rowAndCell().row->setStyledEnd(0);
      ASSERT_EQ(s.cursorPage().styles.count(), w.cursorPage().styles.count()) << "round " << round << " op " << op;
      for (std::uint16_t y = 0; y < 6; ++y)
        for (std::uint16_t x = 0; x < 24; ++x)
          ASSERT_EQ(cellAt(s, x, y).bits, cellAt(w, x, y).bits) << "round " << round << " op " << op;
    }
  }
}

}  // namespace
}  // namespace kel::terminal
