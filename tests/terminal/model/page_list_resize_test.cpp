#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "terminal/model/page_list.h"
#include "terminal/primitives/history_budget.h"

namespace kel::terminal {
namespace page_list_resize_test {

using page::Cell;
using page::Row;
using Pin = PageList::Pin;
using point::Point;
using point::Tag;

PageList make(std::uint16_t cols, std::uint16_t rows) {
  PageList::Options o;
  o.cols = cols;
  o.rows = rows;
  auto l = PageList::init(o);
  KEL_ASSERT(l.has_value());
  return std::move(*l);
}

// Prints lines the way a terminal does: each line starts on a new row and
// wraps at the right edge. Returns the pin after the last character.
struct Printer {
  PageList& l;
  std::size_t y = 0;  // active row
  std::uint16_t x = 0;
  bool pending = false;

  Pin at() { return *l.pin(Point{Tag::active, {x, static_cast<std::uint32_t>(y)}}); }
  void newline() {
    x = 0;
    pending = false;
    if (y + 1 < l.rows()) {
      ++y;
    } else {
      KEL_ASSERT(l.grow().has_value());
    }
  }
  void put(std::uint32_t cp, bool wide = false) {
    if (pending || (wide && x + 1 >= l.cols())) {
      if (wide && !pending && x + 1 == l.cols()) {
        Pin p = at();
        p.rowAndCell().cell->setWide(Cell::Wide::spacer_head);
      }
      at().rowAndCell().row->set(Row::kWrap, true);
      newline();
      at().rowAndCell().row->set(Row::kWrapContinuation, true);
    }
    auto rc = at().rowAndCell();
    *rc.cell = Cell::init(cp);
    rc.row->markWritten();
    if (wide) {
      rc.cell->setWide(Cell::Wide::wide);
      ++x;
      auto t = at().rowAndCell();
      *t.cell = Cell{};
      t.cell->setWide(Cell::Wide::spacer_tail);
    }
    if (x + 1 >= l.cols()) pending = true;
    else ++x;
  }
  void line(const std::string& s) {
    for (char c : s) put(static_cast<unsigned char>(c));
  }
};

// Every row of the list as text, "~" marking a soft wrap at its end.
std::vector<std::string> screen(const PageList& l) {
  std::vector<std::string> out;
  auto it = l.rowIterator(PageList::Direction::right_down, Point{Tag::screen, {0, 0}});
  while (auto p = it.next()) {
    auto& pg = p->node->page();
    const Row* row = pg.getRow(p->y);
    const Cell* cells = pg.getCells(row);
    std::string s;
    for (std::size_t i = 0; i < pg.size.cols; ++i) {
      if (cells[i].wide() == Cell::Wide::spacer_head) s.push_back('>');
      else if (cells[i].wide() == Cell::Wide::spacer_tail) s.push_back('_');
      else if (cells[i].codepoint() >= 0x80) s.push_back('W');
      else s.push_back(cells[i].codepoint() ? static_cast<char>(cells[i].codepoint()) : ' ');
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    if (row->wrap()) s.push_back('~');
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> trimmedTail(std::vector<std::string> v) {
  while (!v.empty() && v.back().empty()) v.pop_back();
  return v;
}

PageList::Resize reflowTo(std::uint16_t cols, Pin* cursor = nullptr) {
  PageList::Resize r;
  r.cols = cols;
  r.reflow = true;
  if (cursor != nullptr) r.cursor = PageList::Resize::Cursor{cursor, 0, 0};
  return r;
}

TEST(Reflow, LongLineJoinsAndSplitsAgain) {
  auto l = make(80, 24);
  Printer p{l};
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('a' + i % 26));
  p.line(hundred);
  p.newline();
  p.line("next line");
  std::vector<std::string> at80 = {hundred.substr(0, 80) + "~", hundred.substr(80), "next line"};
  EXPECT_EQ(trimmedTail(screen(l)), at80);

  ASSERT_TRUE(l.resize(reflowTo(120)));
  l.assertIntegrity();
  EXPECT_EQ(l.cols(), 120);
  EXPECT_EQ(l.totalRows(), 24u);
  std::vector<std::string> at120 = {hundred, "next line"};  // newline-ended: never joined
  EXPECT_EQ(trimmedTail(screen(l)), at120);

  ASSERT_TRUE(l.resize(reflowTo(80)));
  l.assertIntegrity();
  EXPECT_EQ(trimmedTail(screen(l)), at80);
  EXPECT_EQ(l.totalRows(), 24u);
}

TEST(Reflow, CursorPinKeepsItsPlaceRelativeToText) {
  auto l = make(20, 10);
  Printer p{l};
  p.line("0123456789012345678901234");  // 25 chars: two rows at 20
  p.newline();
  p.line("abc");
  // The cursor sits after the text on its row, on blank cells.
  Pin* cur = *l.trackPin(*l.pin(Point{Tag::active, {6, 2}}));
  Pin* mark = *l.trackPin(*l.pin(Point{Tag::active, {3, 1}}));  // on '3' of the second row
  ASSERT_TRUE(l.resize(reflowTo(30, cur)));
  l.assertIntegrity();
  EXPECT_EQ(trimmedTail(screen(l)), (std::vector<std::string>{"0123456789012345678901234", "abc"}));
  EXPECT_EQ(cur->x, 6);
  EXPECT_EQ(l.activeRowOfForTest(*cur), 1u);
  EXPECT_EQ(mark->x, 23);
  EXPECT_EQ(l.activeRowOfForTest(*mark), 0u);
  ASSERT_TRUE(l.resize(reflowTo(10, cur)));
  l.assertIntegrity();
  EXPECT_EQ(trimmedTail(screen(l)),
            (std::vector<std::string>{"0123456789~", "0123456789~", "01234", "abc"}));
  EXPECT_EQ(cur->x, 6);
  EXPECT_EQ(l.activeRowOfForTest(*cur), 3u);
  EXPECT_EQ(mark->x, 3);
  EXPECT_EQ(l.activeRowOfForTest(*mark), 2u);
}

TEST(Reflow, WideCharacterAtTheNewLastColumn) {
  auto l = make(10, 5);
  Printer p{l};
  p.line("abcd");
  p.put(0x4E00, true);  // columns 4-5
  p.line("ef");
  Pin* on_tail = *l.trackPin(*l.pin(Point{Tag::active, {5, 0}}));
  EXPECT_EQ(trimmedTail(screen(l)), (std::vector<std::string>{"abcdW_ef"}));
  // At 5 columns the wide character would start in the last column: a
  // spacer head stays there and the character moves to the next row.
  ASSERT_TRUE(l.resize(reflowTo(5)));
  l.assertIntegrity();
  EXPECT_EQ(trimmedTail(screen(l)), (std::vector<std::string>{"abcd>~", "W_ef"}));
  EXPECT_EQ(l.activeRowOfForTest(*on_tail), 1u);
  EXPECT_EQ(on_tail->x, 1);
  // Back to 10: the spacer head is not copied.
  ASSERT_TRUE(l.resize(reflowTo(10)));
  l.assertIntegrity();
  EXPECT_EQ(trimmedTail(screen(l)), (std::vector<std::string>{"abcdW_ef"}));
  // At width 1 wide characters become empty cells.
  ASSERT_TRUE(l.resize(reflowTo(1)));
  l.assertIntegrity();
  EXPECT_EQ(l.cols(), 1);
}

TEST(Reflow, StylesGraphemesAndLinksSurvive) {
  auto l = make(40, 6);
  Printer p{l};
  p.line("styled text that wraps around the edge of the screen");
  auto& pg = l.first()->page();
  style::Style st;
  st.setFlag(style::kBold, true);
  auto sid = *pg.styles.add(pg.memory, st, {});
  Row* row0 = pg.getRow(0);
  Cell* cells = pg.getCells(row0);
  for (int x = 0; x < 30; ++x) {
    cells[x].setStyleId(sid);
    if (x > 0) pg.styles.use(pg.memory, sid);
  }
  row0->set(Row::kStyled, true);
  ASSERT_TRUE(pg.setGraphemes(row0, &cells[35], std::vector<std::uint32_t>{0x301, 0x302}));
  auto link = *pg.insertHyperlink({std::uint32_t{9}, "https://kel.invalid/"});
  ASSERT_TRUE(pg.setHyperlink(row0, &cells[37], link));
  l.assertIntegrity();
  for (std::uint16_t w : {13, 70, 7, 40}) {
    ASSERT_TRUE(l.resize(reflowTo(w))) << w;
    l.assertIntegrity();
  }
  auto& back = l.first()->page();
  const Cell* bc = back.getCells(back.getRow(0));
  EXPECT_NE(bc[0].styleId(), 0);
  EXPECT_TRUE(back.styles.get(back.memory, bc[0].styleId()).eql(st));
  EXPECT_EQ(back.lookupGrapheme(&bc[35])->size(), 2u);
  EXPECT_TRUE(bc[37].hyperlink());
}

TEST(Resize, WithoutReflowNarrowAndWiden) {
  auto l = make(10, 4);
  Printer p{l};
  p.line("abc");
  p.put(0x4E00, true);  // columns 3-4
  Pin* tail = *l.trackPin(*l.pin(Point{Tag::active, {4, 0}}));
  PageList::Resize r;
  r.reflow = false;
  r.cols = 4;  // the new last column holds the wide head: both halves go
  ASSERT_TRUE(l.resize(r));
  l.assertIntegrity();
  EXPECT_EQ(trimmedTail(screen(l)), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(tail->x, 3);
  r.cols = 12;  // capacity holds the columns: fast path
  ASSERT_TRUE(l.resize(r));
  l.assertIntegrity();
  EXPECT_EQ(l.cols(), 12);
  EXPECT_EQ(trimmedTail(screen(l)), (std::vector<std::string>{"abc"}));
  // A spacer head in the old last column forces a rebuild and becomes blank.
  auto rc = l.pin(Point{Tag::active, {11, 1}})->rowAndCell();
  rc.cell->setWide(Cell::Wide::spacer_head);
  r.cols = 300;
  ASSERT_TRUE(l.resize(r));
  l.assertIntegrity();
  EXPECT_EQ(l.pin(Point{Tag::active, {11, 1}})->rowAndCell().cell->wide(), Cell::Wide::narrow);
  EXPECT_EQ(trimmedTail(screen(l)), (std::vector<std::string>{"abc"}));
}

TEST(Resize, RowsTrimBlankRowsAndPullScrollback) {
  auto l = make(20, 10);
  Printer p{l};
  for (int i = 0; i < 14; ++i) {
    p.line("line " + std::to_string(i));
    p.newline();
  }
  // 15 rows: 5 of history; the last active row is blank and holds the cursor.
  Pin* cur = *l.trackPin(*l.pin(Point{Tag::active, {0, 9}}));
  PageList::Resize r;
  r.reflow = false;
  r.rows = 6;
  r.cursor = PageList::Resize::Cursor{cur, 0, 9};
  ASSERT_TRUE(l.resize(r));
  l.assertIntegrity();
  EXPECT_EQ(l.totalRows(), 15u);  // the cursor's blank row stops the trimming
  l.untrackPin(cur);
  r.cursor.reset();
  r.rows = 4;
  ASSERT_TRUE(l.resize(r));  // trims the blank last row, then moves rows to history
  EXPECT_EQ(l.totalRows(), 14u);
  l.assertIntegrity();
  // Growing with pull_scrollback shows history rows at the top.
  r.rows = 12;
  r.pull_scrollback = true;
  ASSERT_TRUE(l.resize(r));
  l.assertIntegrity();
  EXPECT_EQ(l.totalRows(), 14u);
  EXPECT_EQ(trimmedTail(screen(l)).front(), "line 0");
  // Without pulling, blank rows are added below.
  r.rows = 16;
  r.pull_scrollback = false;
  ASSERT_TRUE(l.resize(r));
  EXPECT_EQ(l.totalRows(), 16u + 2);
  l.assertIntegrity();
}

// Blank rows trimmed from the bottom become spare rows, all zero, whether
// they were marked cleared or not: an unmarked row of zero cells only has
// its word reset, and one painted with a background colour (no text either)
// has its cells cleared.
TEST(Resize, TrimmedUnmarkedBlankRowsLeaveZeros) {
  auto l = make(20, 10);
  Printer p{l};
  p.line("top");
  auto row = [&](std::uint32_t y) { return l.pin(Point{Tag::active, {0, y}})->rowAndCell(); };
  row(8).row->markWritten();
  auto painted = row(9);
  painted.row->markWritten();
  for (int x = 0; x < 20; ++x) painted.cell[x] = Cell::bgPalette(3);
  PageList::Resize r;
  r.reflow = false;
  r.rows = 7;
  ASSERT_TRUE(l.resize(r));
  EXPECT_EQ(l.totalRows(), 7u);
  l.assertIntegrity();  // the trimmed rows are spare: every cell zero
  r.rows = 10;
  ASSERT_TRUE(l.resize(r));
  l.assertIntegrity();
  for (std::uint32_t y = 7; y < 10; ++y) {
    const auto rc = row(y);
    EXPECT_TRUE(rc.row->cleared()) << y;
    EXPECT_TRUE(Cell::isZeroAll({rc.cell, 20})) << y;
  }
}

TEST(Resize, FailureLeavesTheListAsItWas) {
  auto l = make(80, 24);
  Printer p{l};
  for (int i = 0; i < 3000; ++i) {
    p.line("row " + std::to_string(i) + " of a long scrollback with some text");
    p.newline();
  }
  Pin* cur = *l.trackPin(*l.pin(Point{Tag::active, {5, 20}}));
  auto before = screen(l);
  const Pin cur_before = *cur;
  const auto total = l.totalRows();
  HistoryBudget budget;
  budget.native_limit = 3 * PageList::std_size;  // far too little for a copy
  budget.auxiliary_limit = 1 << 20;
  {
    HistoryAllocationScope scope(budget);
    auto r = l.resize(reflowTo(50, cur));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error::OutOfMemory);
  }
  l.assertIntegrity();
  EXPECT_EQ(l.cols(), 80);
  EXPECT_EQ(l.totalRows(), total);
  EXPECT_TRUE(cur->samePlace(cur_before));
  EXPECT_EQ(screen(l), before);
  // And the same resize succeeds once memory is there.
  ASSERT_TRUE(l.resize(reflowTo(50, cur)));
  l.assertIntegrity();
  EXPECT_EQ(l.cols(), 50);
}

std::string activeRow(const PageList& l, std::uint32_t y) {
  auto s = screen(l);
  std::size_t first = l.totalRows() - l.rows();
  return s[first + y];
}

TEST(Reflow, KeepsTheScreenWhereTheUserWasLooking) {
  auto l = make(20, 5);
  Printer p{l};
  for (int i = 0; i < 6; ++i) {  // history of long wrapped lines
    p.line("history line " + std::to_string(i) + " wraps at twenty");
    p.newline();
  }
  p.line("TOP");
  p.newline();
  p.newline();  // a blank row between lines survives
  p.line("after blank");
  // Make "TOP" the first row of the active area.
  while (activeRow(l, 0) != "TOP") ASSERT_TRUE(l.grow());
  // Without pulling scrollback, the first row of the screen stays first.
  ASSERT_TRUE(l.resize(reflowTo(40)));
  l.assertIntegrity();
  EXPECT_EQ(activeRow(l, 0), "TOP");
  EXPECT_EQ(activeRow(l, 1), "");
  EXPECT_EQ(activeRow(l, 2), "after blank");
  ASSERT_TRUE(l.resize(reflowTo(20)));
  l.assertIntegrity();
  EXPECT_EQ(activeRow(l, 0), "TOP");
}

TEST(Reflow, PullScrollbackKeepsRowsBelowTheCursor) {
  auto l = make(20, 6);
  Printer p{l};
  for (int i = 0; i < 10; ++i) {
    p.line("line " + std::to_string(i) + " is long enough to wrap");
    p.newline();
  }
  p.line("prompt$");
  Pin* cur = *l.trackPin(*l.pin(Point{Tag::active, {7, static_cast<std::uint32_t>(p.y)}}));
  const std::uint16_t cy = static_cast<std::uint16_t>(p.y);
  const std::size_t below_before = l.rows() - cy - 1;
  PageList::Resize r = reflowTo(40, cur);
  r.cursor->y = cy;
  r.pull_scrollback = true;
  ASSERT_TRUE(l.resize(r));
  l.assertIntegrity();
  std::size_t row = l.activeRowOfForTest(*cur);
  EXPECT_EQ(l.rows() - row - 1, below_before);
  EXPECT_EQ(activeRow(l, static_cast<std::uint32_t>(row)), "prompt$");
  EXPECT_EQ(cur->x, 7);
}

TEST(Reflow, PromptOnlyRowsAndBlankTailsOfWrappedRows) {
  auto l = make(10, 6);
  // Row 0: a prompt mark and no text. Rows 1-2: a wrapped row whose last
  // cells are blank, then its continuation.
  auto r0 = l.pin(Point{Tag::active, {0, 0}})->rowAndCell();
  r0.row->setSemanticPrompt(Row::SemanticPrompt::prompt);
  auto r1 = l.pin(Point{Tag::active, {0, 1}})->rowAndCell();
  for (int i = 0; i < 4; ++i) r1.cell[i] = Cell::init('a' + i);
  r1.row->markWritten();
  r1.row->set(Row::kWrap, true);
  auto r2 = l.pin(Point{Tag::active, {0, 2}})->rowAndCell();
  r2.row->set(Row::kWrapContinuation, true);
  for (int i = 0; i < 3; ++i) r2.cell[i] = Cell::init('x');
  r2.row->markWritten();
  ASSERT_TRUE(l.resize(reflowTo(30)));
  l.assertIntegrity();
  auto s = trimmedTail(screen(l));
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[0], "");  // kept, one cell
  EXPECT_EQ(s[1], "abcd      xxx");  // the blanks stay inside the joined line
  auto top = l.pin(Point{Tag::active, {0, 0}})->rowAndCell();
  EXPECT_EQ(top.row->semanticPrompt(), Row::SemanticPrompt::prompt);
}


// A window grown to the largest grid, where a page holds only a row or two
// of the new width. The new rows come one page at a time, and the smallest
// byte limit is checked with each one while the active area is still short
// of its new height: that check must not go looking for rows that are not
// there yet. Every way in (reflowed or not, history pulled down or not)
// ends with the whole active area and the text that was on the screen.
TEST(Resize, ToTheLargestGridWithTheSmallestByteLimit) {
  for (bool reflow : {true, false}) {
    for (bool pull : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "reflow " << reflow << " pull " << pull);
      PageList::Options o;
      o.cols = 81;
      o.rows = 33;
      o.max_size = 0;
      auto made = PageList::init(o);
      ASSERT_TRUE(made);
      PageList& l = *made;
      Printer p{l};
      for (int i = 0; i < 41; ++i) {
        p.line("line " + std::to_string(i));
        p.newline();
      }
      PageList::Resize r;
      r.cols = 57312;
      r.rows = 73;
      r.reflow = reflow;
      r.pull_scrollback = pull;
      ASSERT_TRUE(l.resize(r));
      l.assertIntegrity(true);
      EXPECT_EQ(l.cols(), 57312);
      EXPECT_EQ(l.rows(), 73u);
      EXPECT_GE(l.totalRows(), 73u);
      auto s = screen(l);
      EXPECT_NE(std::find(s.begin(), s.end(), "line 40"), s.end());
    }
  }
}

// A tall screen of one column widened to the most columns without reflow
// (an alternate screen's road), the rows cut afterwards: the wide pages are
// built a standard page's rows each, never one page of every row (8,300 rows
// of 65,535 cells would be past the largest page layout).
TEST(Resize, WithoutReflowATallNarrowScreenWidensToTheLargestWidth) {
  PageList l = make(1, 8300);
  Printer p{l};
  p.line("a");
  PageList::Resize r;
  r.cols = 65535;
  r.rows = 64;
  r.reflow = false;
  ASSERT_TRUE(l.resize(r));
  l.assertIntegrity(true);
  EXPECT_EQ(l.cols(), 65535);
  EXPECT_EQ(l.rows(), 64u);
  EXPECT_EQ(l.totalRows(), 64u);  // the blank rows below the text trimmed
  page::Page& top = l.first()->page();
  EXPECT_EQ(top.getCells(top.getRow(0))[0].codepoint(), U'a');
}

// The same screen widened with reflow (the primary screen's road): the first
// page built for the reflow holds a standard page's rows too. It was built
// with every row of the old first page and asserted past the largest layout,
// ending the session host a client resized.
TEST(Resize, WithReflowATallNarrowScreenWidensToTheLargestWidth) {
  PageList l = make(1, 8300);
  Printer p{l};
  p.line("a");
  PageList::Resize r;
  r.cols = 65535;
  r.rows = 64;
  r.reflow = true;
  ASSERT_TRUE(l.resize(r));
  l.assertIntegrity(true);
  EXPECT_EQ(l.cols(), 65535);
  EXPECT_EQ(l.rows(), 64u);
  page::Page& top = l.first()->page();
  EXPECT_EQ(top.getCells(top.getRow(0))[0].codepoint(), U'a');
}

// Widened past its pages' columns without reflow, a tall screen's blank
// rows stay marked cleared, so cutting the rows afterwards steps over them
// instead of reading and zeroing every cell (a client's two resizes,
// 284x14768 then 64514x1 on the alternate screen, took a host many seconds).
// Widening past a page's room copies each row into a fresh page of the new
// width, leaving out the row's trailing zero cells (they would land on
// zeros): every cell up to the last one written comes across, wherever in
// the row it lies, and every cell past it is zero.
TEST(Resize, WideningPastThePageCopiesEveryCellUpToTheLastWritten) {
  constexpr std::uint16_t kCols = 40;
  // The columns written in each row: the last one falls on and around the
  // eight-cell steps of the search for it, and one row is written but blank.
  const std::vector<std::vector<std::uint16_t>> written = {
      {}, {0}, {6}, {7}, {8}, {0, 15}, {3, 16}, {23, 24}, {0, 38}, {39}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 39}};
  PageList l = make(kCols, static_cast<std::uint16_t>(written.size()));
  auto rowCells = [&](std::uint32_t y) {
    auto p = *l.pin(Point{Tag::active, {0, y}});
    page::Page& pg = p.node->page();
    Row* row = pg.getRow(p.y);
    return std::pair{row, pg.getCells(row)};
  };
  std::vector<std::vector<std::uint64_t>> before;
  for (std::uint32_t y = 0; y < written.size(); ++y) {
    auto [row, cells] = rowCells(y);
    for (std::uint16_t x : written[y]) cells[x] = Cell::init('a' + x % 26);
    row->markWritten();
    before.emplace_back();
    for (std::uint16_t x = 0; x < kCols; ++x) before.back().push_back(cells[x].bits);
  }
  PageList::Resize widen;
  widen.reflow = false;
  widen.cols = static_cast<std::uint16_t>(l.first()->page().capacity.cols + 1);
  ASSERT_TRUE(l.resize(widen));
  l.assertIntegrity(true);
  for (std::uint32_t y = 0; y < written.size(); ++y) {
    SCOPED_TRACE(::testing::Message() << "row " << y);
    const Cell* cells = rowCells(y).second;
    for (std::uint16_t x = 0; x < kCols; ++x) ASSERT_EQ(cells[x].bits, before[y][x]) << "column " << x;
    for (std::uint16_t x = kCols; x < *widen.cols; ++x) ASSERT_EQ(cells[x].bits, 0u) << "column " << x;
  }
}

TEST(Resize, WithoutReflowWideningKeepsBlankRowsMarkedCleared) {
  for (std::uint16_t wide : {std::uint16_t{400}, std::uint16_t{64514}}) {
    SCOPED_TRACE(::testing::Message() << "to " << wide << " columns");
    PageList l = make(80, 24);
    Printer p{l};
    p.line("top");
    PageList::Resize tall;
    tall.rows = 2000;
    tall.reflow = false;
    ASSERT_TRUE(l.resize(tall));
    auto row = [&](std::uint32_t y) { return l.pin(Point{Tag::active, {0, y}})->rowAndCell().row; };
    // The rows grown for the tall window (the list's first 24 are its own).
    for (std::uint32_t y : {24u, 999u, 1999u}) ASSERT_TRUE(row(y)->cleared()) << "row " << y;
    PageList::Resize widen;
    widen.cols = wide;
    widen.reflow = false;
    ASSERT_TRUE(l.resize(widen));
    l.assertIntegrity(true);
    EXPECT_FALSE(row(0)->cleared());
    for (std::uint32_t y : {24u, 999u, 1999u}) EXPECT_TRUE(row(y)->cleared()) << "row " << y;
    PageList::Resize cut;
    cut.rows = 1;
    cut.reflow = false;
    ASSERT_TRUE(l.resize(cut));
    l.assertIntegrity(true);
    EXPECT_EQ(l.totalRows(), 1u);
    page::Page& top = l.first()->page();
    EXPECT_EQ(top.getCells(top.getRow(0))[0].codepoint(), U't');
  }
}

// The rows of a fresh list are all zero and marked cleared, as rows grown
// later are, so that nothing reads the cells of a screen never written: a
// copy into a page with more table room keeps each row's mark and text, and
// the list resized to a small screen (a fresh screen of the widest grid is
// 32 MB of cells) keeps its text with every blank row still marked.
TEST(Resize, FreshRowsStayMarkedClearedThroughCopiesAndResizes) {
  struct Case {
    std::uint16_t cols, rows;
    bool reflow;
  };
  const Case cases[] = {{80, 24, true},      {65535, 64, true}, {65535, 64, false},
                        {4, 2000, true},     {4000, 100, false}, {40000, 100, true}};
  auto marks = [](const PageList& l) {
    std::vector<bool> out;
    auto it = l.rowIterator(PageList::Direction::right_down, Point{Tag::screen, {0, 0}});
    while (auto p = it.next()) out.push_back(p->node->page().getRow(p->y)->cleared());
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.cols << "x" << c.rows << (c.reflow ? " reflowed" : ""));
    PageList l = make(c.cols, c.rows);
    EXPECT_EQ(marks(l), std::vector<bool>(c.rows, true));
    Printer p{l};
    p.line("top");
    l.assertIntegrity(true);
    std::vector<bool> want(c.rows, true);
    want[0] = false;
    const auto text = screen(l);
    for (PageList::Node* n = l.first(); n != nullptr;) {
      PageList::Node* next = n->next;
      ASSERT_TRUE(l.increaseCapacity(n, PageList::IncreaseCapacity::styles));
      n = next;
    }
    l.assertIntegrity(true);
    EXPECT_EQ(screen(l), text);
    EXPECT_EQ(marks(l), want);
    PageList::Resize r;
    r.cols = c.cols == 80 ? 40 : 80;
    r.rows = 24;
    r.reflow = c.reflow;
    ASSERT_TRUE(l.resize(r));
    l.assertIntegrity(true);
    EXPECT_EQ(trimmedTail(screen(l)), std::vector<std::string>{"top"});
    want.assign(l.totalRows(), true);
    want[0] = false;
    EXPECT_EQ(marks(l), want);
  }
}

// A row that would fill most of a standard page, or not fit one at all,
// goes to a page of its own, and that page holds no more rows than a few
// megabytes of cells: at the widest grid a page of a standard page's row
// count mapped 112 MB for a screen of four rows, every walk over its spare
// rows faulting all of it in, and a tall screen at 30,000 columns was a
// standard page (a mapping, a table scan) per row. Every road to such pages
// (a fresh list, growth, a reset, a copy into a bigger page, a widening with
// and without reflow, from a short and from a tall screen) keeps each page
// within that, and the text where it was.
TEST(Resize, WideRowsGoToPagesOfAFewMegabytesOfCells) {
  // The cells, and the tables beside them however often they were raised.
  constexpr std::size_t kMost = page::kWideCellBytes + (std::size_t{1} << 20);
  auto withinBytes = [&](const PageList& l) {
    std::size_t wide = 0;
    for (const PageList::Node* n = l.first(); n != nullptr; n = n->next) {
      const auto& pg = n->record;
      if (n->owned == PageList::Node::Owned::pool) continue;  // a standard buffer
      ++wide;
      EXPECT_LE(pg.memory_len, kMost) << pg.capacity.cols << " columns, " << pg.capacity.rows << " rows";
    }
    return wide;
  };
  // The lines are short: the first cells of each row are its text (reading
  // every cell of rows this wide is most of the test's time).
  auto heads = [](const PageList& l) {
    std::vector<std::string> out;
    auto it = l.rowIterator(PageList::Direction::right_down, Point{Tag::screen, {0, 0}});
    while (auto p = it.next()) {
      const auto& pg = p->node->page();
      const Cell* cells = pg.getCells(pg.getRow(p->y));
      std::string s;
      for (std::size_t x = 0; x < std::min<std::size_t>(pg.size.cols, 16); ++x)
        s.push_back(cells[x].codepoint() ? static_cast<char>(cells[x].codepoint()) : ' ');
      while (!s.empty() && s.back() == ' ') s.pop_back();
      out.push_back(s);
    }
    return trimmedTail(out);
  };
  auto lines = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("line " + std::to_string(i));
    return v;
  };

  {
    SCOPED_TRACE("a tall screen of rows a standard page holds one of");
    auto l = make(30000, 139);
    EXPECT_LE(l.pageCount(), 139u / page::wideRows(30000) + 1);
    EXPECT_EQ(withinBytes(l), l.pageCount());
    Printer p{l};
    for (const auto& s : lines(100)) {
      p.line(s);
      p.newline();
    }
    l.assertIntegrity(true);
    EXPECT_LE(l.pageCount(), l.totalRows() / page::wideRows(30000) + 1);
    withinBytes(l);
  }
  {
    SCOPED_TRACE("fresh, grown and reset");
    auto l = make(65535, 4);
    EXPECT_EQ(withinBytes(l), 1u);
    EXPECT_LE(l.pageSize(), kMost);
    Printer p{l};
    for (const auto& s : lines(40)) {
      p.line(s);
      p.newline();
    }
    l.assertIntegrity(true);
    EXPECT_GT(withinBytes(l), 1u);
    auto want = lines(40);
    EXPECT_EQ(heads(l), want);
    for (PageList::Node* n = l.first(); n != nullptr;) {
      PageList::Node* next = n->next;
      ASSERT_TRUE(l.increaseCapacity(n, PageList::IncreaseCapacity::styles));
      n = next;
    }
    l.assertIntegrity(true);
    withinBytes(l);
    EXPECT_EQ(heads(l), want);
    l.reset();
    l.assertIntegrity(true);
    EXPECT_EQ(withinBytes(l), 1u);
    EXPECT_EQ(l.totalRows(), 4u);
  }

  struct Case {
    std::uint16_t from_rows;  // of the 80-column screen holding the lines
    std::uint16_t cols, rows;
    bool reflow;
  };
  // Widths a standard page holds fewer than eight rows of go to pages of
  // their own too (a standard page holds two rows at 16,900 columns).
  const Case cases[] = {{24, 65535, 4, true},    {24, 65535, 64, false},   {300, 65535, 64, true},
                        {300, 50000, 40, false}, {300, 48000, 80, true},   {300, 16900, 40, false},
                        {300, 30000, 60, true},  {24, 6000, 24, false},    {300, 16900, 200, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "80x" << c.from_rows << " to " << c.cols << "x" << c.rows
                                      << (c.reflow ? " reflowed" : ""));
    auto l = make(80, c.from_rows);
    Printer p{l};
    for (const auto& s : lines(60)) {
      p.line(s);
      p.newline();
    }
    PageList::Resize r;
    r.cols = c.cols;
    r.rows = c.rows;
    r.reflow = c.reflow;
    ASSERT_TRUE(l.resize(r));
    l.assertIntegrity(true);
    EXPECT_GT(withinBytes(l), 0u);
    EXPECT_LE(l.pageCount(), l.totalRows() / page::kWideRowsBelow + 2);
    auto want = lines(60);
    auto got = heads(l);
    // The lines end with the newline after the last, wherever the resize
    // left the rows below them.
    while (!got.empty() && got.front().empty()) got.erase(got.begin());
    EXPECT_EQ(got, want);
  }
}

// A screen one column wide keeps a great many short rows in little memory;
// widened to thousands of columns each of those rows takes most of a page.
// Every road by which a client's resize brings them to the wide width (the
// history rewritten by a reflow, the rows of a tall screen rewritten and
// then given to the history by the shorter height, or widened without
// reflow) ends within the byte limit, the next resize (which copies the
// list) too, and the lines at the bottom stay on the screen. Unbounded,
// the widest of these took gigabytes and got a session host killed.
TEST(Resize, WideningShortRowsKeepsThePageMemoryWithinTheByteLimit) {
  struct Case {
    const char* name;
    std::uint16_t rows;  // of the narrow screen
    int lines;           // two characters each: a soft wrap at one column
    int blank_between;   // blank, unmarked rows after each line
    bool reflow;
  };
  const Case cases[] = {
      {"history rewritten", 24, 3000, 0, true},
      {"tall screen rewritten", 2400, 600, 3, true},
      {"tall screen widened", 2400, 600, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageList::Options o;
    o.cols = 1;
    o.rows = c.rows;
    o.max_size = 500'000;
    auto made = PageList::init(o);
    ASSERT_TRUE(made);
    PageList& l = *made;
    Printer p{l};
    for (int i = 0; i < c.lines; ++i) {
      p.line(std::string(1, static_cast<char>('a' + i % 26)) + "z");
      for (int k = 0; k <= c.blank_between; ++k) p.newline();
    }
    PageList::Resize wide;
    wide.cols = 4000;
    wide.rows = 100;
    wide.reflow = c.reflow;
    wide.pull_scrollback = true;
    HistoryBudget charged;
    charged.native_limit = PageList::kMaxUsize;
    charged.auxiliary_limit = PageList::kMaxUsize;
    {
      HistoryAllocationScope scope(charged);  // counts every page the resize maps
      ASSERT_TRUE(l.resize(wide));
    }
    l.assertIntegrity(true);
    EXPECT_LE(l.pageSize(), l.limits().bytes.max());
    if (c.rows < wide.rows) {
      // Rewritten history is dropped as it is written, not after the fact:
      // all the page memory the resize took (its copy aside included) is
      // within twice the limit, where all of it was 25 times the limit.
      EXPECT_LE(charged.native_used, 2 * l.limits().bytes.max());
    }
    EXPECT_GT(l.totalRows(), 100u);  // history is kept up to the limit
    auto s = trimmedTail(screen(l));
    ASSERT_FALSE(s.empty());
    const char last = static_cast<char>('a' + (c.lines - 1) % 26);
    const std::string want = c.reflow ? std::string{last, 'z'} : std::string("z");
    EXPECT_EQ(s.back(), want);
    if (c.reflow && c.blank_between > 0) {
      // The blank lines the reflow wrote are marked cleared: a later trim
      // or copy steps over their cells.
      auto blank = l.pin(Point{Tag::active, {0, 98}});
      ASSERT_TRUE(blank);
      EXPECT_TRUE(blank->rowAndCell().row->cleared());
    }
    PageList::Resize back = reflowTo(160);
    back.reflow = c.reflow;
    back.rows = 40;
    ASSERT_TRUE(l.resize(back));
    l.assertIntegrity(true);
    // Narrowed without reflow, the pages keep their wide capacity: the
    // screen's own pages may pass the limit, but no history above them.
    const bool only_screen = l.pin(Point{Tag::active, {0, 0}})->node == l.first();
    EXPECT_TRUE(l.pageSize() <= l.limits().bytes.max() || only_screen) << l.pageSize();
  }
}

}  // namespace
}  // namespace kel::terminal
