// The slice printing routes against printing one codepoint at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/log_sink.h"
#include "terminal/primitives/engine_log.h"
#include "terminal/model/terminal.h"
#include "terminal/terminal_test_util.h"

namespace kel::terminal {
namespace terminal_print_slice_test {

using modes::Mode;
using test::cellAt;
using test::makeTerm;
using test::rowAt;
using Wide = page::Cell::Wide;

std::string describeCell(const page::Page& p, const page::Cell& c) {
  std::string s = "bits=" + std::to_string(c.bits);
  if (c.hasGrapheme())
    if (auto g = p.lookupGrapheme(&c)) s += " grapheme=" + std::to_string(g->size());
  return s;
}

// Everything printing can change: cells with their graphemes, styles and
// links, row flags, table reference counts, page capacities, the cursor and
// the previous character.
void expectSameState(const Terminal& a, const Terminal& b, const std::string& what) {
  const Screen& sa = a.screen();
  const Screen& sb = b.screen();
  ASSERT_EQ(sa.cursor.x, sb.cursor.x) << what;
  ASSERT_EQ(sa.cursor.y, sb.cursor.y) << what;
  ASSERT_EQ(sa.cursor.pending_wrap, sb.cursor.pending_wrap) << what;
  ASSERT_EQ(sa.cursor.style_id, sb.cursor.style_id) << what;
  ASSERT_EQ(sa.cursor.hyperlink_id, sb.cursor.hyperlink_id) << what;
  ASSERT_EQ(a.previous_char, b.previous_char) << what;
  const PageList::Node* na = sa.pages.first();
  const PageList::Node* nb = sb.pages.first();
  for (std::size_t node = 0; na || nb; ++node, na = na->next, nb = nb->next) {
    ASSERT_TRUE(na && nb) << what << " node count differs at " << node;
    const page::Page& pa = na->record;
    const page::Page& pb = nb->record;
    ASSERT_EQ(pa.size.rows, pb.size.rows) << what;
    ASSERT_TRUE(pa.capacity == pb.capacity) << what << " node " << node;
    ASSERT_EQ(pa.styles.count(), pb.styles.count()) << what << " node " << node;
    ASSERT_EQ(pa.hyperlinkCount(), pb.hyperlinkCount()) << what << " node " << node;
    ASSERT_EQ(pa.graphemeCount(), pb.graphemeCount()) << what << " node " << node;
    for (std::size_t y = 0; y < pa.size.rows; ++y) {
      const page::Row* ra = pa.getRow(y);
      const page::Row* rb = pb.getRow(y);
      // Less the styled end: a hint the routes keep differently.
      constexpr std::uint64_t kFlags = ~page::Row::kStyledEndMask;
      ASSERT_EQ((ra->bits & kFlags) >> 32, (rb->bits & kFlags) >> 32) << what << " node " << node << " row " << y;
      const page::Cell* ca = pa.getCells(ra);
      const page::Cell* cb = pb.getCells(rb);
      for (std::size_t x = 0; x < pa.size.cols; ++x) {
        ASSERT_EQ(ca[x].bits, cb[x].bits)
            << what << " node " << node << " row " << y << " col " << x << ": "
            << describeCell(pa, ca[x]) << " vs " << describeCell(pb, cb[x]);
        if (ca[x].hasGrapheme()) {
          auto ga = pa.lookupGrapheme(&ca[x]);
          auto gb = pb.lookupGrapheme(&cb[x]);
          ASSERT_TRUE(ga && gb);
          ASSERT_TRUE(std::equal(ga->begin(), ga->end(), gb->begin(), gb->end())) << what;
        }
        if (auto id = ca[x].styleId(); id != 0) {
          ASSERT_EQ(pa.styles.refCount(pa.memory, id), pb.styles.refCount(pb.memory, id))
              << what << " style " << id;
          ASSERT_TRUE(pa.styles.get(pa.memory, id).eql(pb.styles.get(pb.memory, id)));
        }
        if (ca[x].hyperlink()) {
          auto la = pa.lookupHyperlink(&ca[x]);
          auto lb = pb.lookupHyperlink(&cb[x]);
          ASSERT_TRUE(la && lb);
          ASSERT_EQ(*la, *lb) << what;
          ASSERT_EQ(pa.hyperlink_set.refCount(pa.memory, *la), pb.hyperlink_set.refCount(pb.memory, *lb))
              << what;
        }
      }
    }
  }
  if (sa.cursor.style_id != 0) {
    const page::Page& pa = sa.cursor.page_pin->node->record;
    const page::Page& pb = sb.cursor.page_pin->node->record;
    ASSERT_EQ(pa.styles.refCount(pa.memory, sa.cursor.style_id),
              pb.styles.refCount(pb.memory, sb.cursor.style_id))
        << what;
  }
  sa.assertIntegrity();
  sb.assertIntegrity();
}

// Codepoints by the route they exercise.
const std::vector<std::uint32_t> kAscii = {'a', 'b', 'z', ' ', '#', '`', 'q', 'x', '~', '0'};
const std::vector<std::uint32_t> kLatin = {0xA0, 0xE9, 0xFF, 0x85, 0x10, 0x7F};
const std::vector<std::uint32_t> kNarrowUni = {0x03B1, 0x0416, 0x2500, 0xE000, 0x0915, 0x2764};
const std::vector<std::uint32_t> kWide = {0x4E00, 0x3042, 0xAC00, 0x1100, 0xFF01, 0x1F600, 0x231A, 0x1F1E6};
const std::vector<std::uint32_t> kJoiners = {0x0301, 0xFE0F, 0xFE0E, 0x200D, 0x1161, 0x1F3FB, 0x094D};
const std::vector<std::uint32_t> kOdd = {0x05, 0x0A, 0x10EEEE, 0x200B};

struct Rng {
  std::mt19937 gen;
  std::size_t below(std::size_t n) { return gen() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }
  std::uint32_t pick(const std::vector<std::uint32_t>& v) { return v[below(v.size())]; }
};

// A slice made of runs: uniform narrow or wide runs (longer than 32 so the
// uniform fills take over again), alternating widths, and sprinkles of
// joiners and odd codepoints.
std::vector<std::uint32_t> makeSlice(Rng& r, bool ascii_only) {
  std::vector<std::uint32_t> cps;
  std::size_t runs = 1 + r.below(5);
  for (std::size_t i = 0; i < runs; ++i) {
    std::size_t len = 1 + r.below(r.chance(30) ? 90 : 20);
    std::size_t kind = ascii_only ? 0 : r.below(7);
    for (std::size_t j = 0; j < len; ++j) {
      switch (kind) {
        case 0: cps.push_back(r.pick(kAscii)); break;
        case 1: cps.push_back(r.chance(50) ? r.pick(kLatin) : r.pick(kNarrowUni)); break;
        case 2: cps.push_back(r.pick(kWide)); break;
        case 3: cps.push_back(j % 2 ? r.pick(kWide) : r.pick(kAscii)); break;
        case 4: cps.push_back(r.chance(70) ? (j % 3 ? r.pick(kWide) : r.pick(kNarrowUni)) : r.pick(kAscii)); break;
        case 5: cps.push_back(r.chance(25) ? r.pick(kJoiners) : r.pick(r.chance(50) ? kWide : kAscii)); break;
        default: cps.push_back(r.chance(10) ? r.pick(kOdd) : r.pick(r.chance(50) ? kWide : kNarrowUni)); break;
      }
    }
  }
  return cps;
}

void setPen(Terminal& t, Rng& r, unsigned styled, unsigned bg) {
  Screen& s = t.screen();
  s.cursor.style = {};
  if (r.chance(styled)) s.cursor.style.setFg(style::Color::palette(static_cast<std::uint8_t>(1 + r.below(4))));
  if (r.chance(bg)) s.cursor.style.setBg(style::Color::palette(static_cast<std::uint8_t>(9 + r.below(2))));
  ASSERT_TRUE(s.manualStyleUpdate());
}

// Draws one configuration and applies it to every terminal identically;
// each terminal gets the same draws through its own copy of the generator.
void configure(Terminal& t, Rng r, bool& ascii_slices) {
  std::uint16_t cols = t.cols;
  if (r.chance(50)) t.modes.set(Mode::grapheme_cluster, true);
  // Earlier content: styles, background-only cells, graphemes, wide cells,
  // links, so the fills meet cells they must restyle or stop at.
  if (r.chance(60)) {
    std::size_t n = r.below(4 * cols);
    for (std::size_t i = 0; i < n; ++i) {
      if (r.chance(8)) setPen(t, r, 60, 20);
      if (r.chance(3)) {
        t.eraseChars(1 + r.below(6));
        continue;
      }
      if (r.chance(3)) {
        ASSERT_TRUE(t.screen().setHyperlink({std::string("old"), "https://old.example/"}));
      } else if (r.chance(5) && t.screen().cursor.hyperlink_id != 0) {
        t.screen().endHyperlink();
      }
      std::uint32_t c = r.chance(15) ? r.pick(kJoiners) : r.chance(30) ? r.pick(kWide) : r.pick(kAscii);
      ASSERT_TRUE(t.print(c));
    }
    t.screen().endHyperlink();
  }
  if (r.chance(30)) {
    // Rows scrolled in are marked cleared.
    for (std::size_t i = 0; i < 1 + r.below(3); ++i) ASSERT_TRUE(t.linefeed());
  }
  setPen(t, r, 50, 10);
  if (r.chance(25)) {
    // A nearly full hyperlink map: most of the page's link cells in use.
    ASSERT_TRUE(t.screen().setHyperlink({std::uint32_t{7}, "https://fill.example/"}));
    const page::Page& p = t.screen().cursorPage();
    std::size_t fill = p.hyperlinkCellsFree() > 3 ? p.hyperlinkCellsFree() - 3 : 0;
    t.setCursorPos(1, 1);
    for (std::size_t i = 0; i < fill; ++i) ASSERT_TRUE(t.print('L'));
    ASSERT_TRUE(t.screen().setHyperlink({std::string("pen"), "https://pen.example/"}));
  }
  if (r.chance(20)) {
    t.modes.set(Mode::enable_left_and_right_margin, true);
    t.setLeftAndRightMargin(1 + r.below(4), cols - r.below(4));
  }
  if (r.chance(8)) t.modes.set(Mode::insert, true);
  if (r.chance(8)) t.screen().charset.charsets[1] = Screen::Charset::dec_special;
  if (r.chance(8)) t.screen().charset.gl = Screen::Slot::G1;
  if (r.chance(8)) t.screen().charset.charsets[0] = Screen::Charset::british;
  if (r.chance(5)) t.status_display = Terminal::StatusDisplay::status_line;
  if (r.chance(6)) t.modes.set(Mode::wraparound, false);
  ascii_slices = r.chance(35);
}

void placeCursor(Terminal& t, Rng r) {
  if (r.chance(40)) return;
  t.setCursorPos(1 + r.below(t.rows), 1 + r.below(t.cols));
  if (r.chance(10)) t.screen().charset.single_shift = Screen::Slot::G1;
}

TEST(PrintSlice, StyledRunIntoClearedRowTakesOneReferencePerCell) {
  auto t = makeTerm(80, 3);
  Screen& s = t->screen();
  // A row scrolled in at the bottom is marked cleared.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t->linefeed());
  ASSERT_TRUE(rowAt(s, 2).cleared());
  s.cursor.style.setFg(style::Color::palette(2));
  ASSERT_TRUE(s.manualStyleUpdate());
  std::vector<std::uint32_t> cps(40, 'x');
  ASSERT_TRUE(t->printSlice(cps));
  const page::Page& p = s.cursorPage();
  EXPECT_EQ(p.styles.refCount(p.memory, s.cursor.style_id), 41u);  // 40 cells and the pen
  page::Row row = rowAt(s, 2);
  EXPECT_FALSE(row.cleared());
  EXPECT_TRUE(row.dirty());
  EXPECT_TRUE(row.styled());
  EXPECT_EQ(s.cursor.x, 40);
  EXPECT_EQ(t->previous_char, std::optional<std::uint32_t>('x'));
}

// A wide page holds more cells of one style than a count can name: the count
// stays at its top, and the style with it while cells name it, through the
// erase that frees every cell and the prints that find it again.
TEST(PrintSlice, AStyleOnMoreCellsThanItsCountCanNameIsPinned) {
  auto t = makeTerm(20480, 8);
  ASSERT_TRUE(t);
  // Four whole rows of one colour, 81,920 cells, in repeats of the first.
  test::feed(*t, "\x1b[31mx\x1b[65535b\x1b[16384b");
  Screen& s = t->screen();
  const page::Page& p = s.cursorPage();
  ASSERT_GE(p.size.rows, 4u);
  ASSERT_NE(s.cursor.style_id, 0);
  const auto red = s.cursor.style_id;
  EXPECT_EQ(p.styles.refCount(p.memory, red), ref_counted_set::kPinned);
  test::feed(*t, "\x1b[m\x1b[2J");
  s.pages.assertIntegrity();
  EXPECT_EQ(p.styles.refCount(p.memory, red), ref_counted_set::kPinned);
  test::feed(*t, "\x1b[H\x1b[31my\x1b[32mz\x1b[m");
  s.pages.assertIntegrity();
  EXPECT_EQ(cellAt(s, 0, 0).styleId(), red);
  EXPECT_NE(cellAt(s, 1, 0).styleId(), red);
}

TEST(PrintSlice, WideRunWithOneColumnLeftWrapsThroughSpacerHead) {
  // Only wide characters (the uniform wide fill) and narrow then wide (the
  // mixed fill) meet the last column the same way.
  struct Case {
    std::u32string text;
    std::uint16_t col;  // 1-based start column
    std::string next_row;
    std::uint16_t end_x;
  };
  const Case cases[] = {
      {U"\u4e00\u4e01\u4e02", 6, "\u4e00\u4e01\u4e02", 5},
      {U"a\u4e00b\u4e01\u4e02", 2, "\u4e01\u4e02", 4},
  };
  for (const auto& c : cases) {
    auto t = makeTerm(6, 3);
    t->setCursorPos(1, c.col);
    std::vector<std::uint32_t> cps(c.text.begin(), c.text.end());
    ASSERT_TRUE(t->printSlice(cps));
    Screen& s = t->screen();
    EXPECT_EQ(cellAt(s, 5, 0).wide(), Wide::spacer_head);
    EXPECT_TRUE(rowAt(s, 0).wrap());
    EXPECT_TRUE(rowAt(s, 1).wrapContinuation());
    EXPECT_EQ(cellAt(s, 0, 1).wide(), Wide::wide);
    EXPECT_EQ(cellAt(s, 1, 1).wide(), Wide::spacer_tail);
    EXPECT_EQ(test::rowText(s, 1), c.next_row);
    EXPECT_EQ(s.cursor.y, 1);
    EXPECT_EQ(s.cursor.x, c.end_x);
    s.assertIntegrity();
  }
}

TEST(PrintSlice, RunOverGraphemeCellFreesItAndGoesOn) {
  auto t = makeTerm(10, 2);
  Screen& s = t->screen();
  test::printStr(*t, U"ab\u00e9e\u0301");
  ASSERT_TRUE(cellAt(s, 3, 0).hasGrapheme());
  t->setCursorPos(1, 1);
  std::vector<std::uint32_t> cps = {'w', 'x', 'y', 'z', 'q', 'r'};
  ASSERT_TRUE(t->printSlice(cps));
  EXPECT_EQ(test::rowText(s, 0), "wxyzqr");
  EXPECT_FALSE(cellAt(s, 3, 0).hasGrapheme());
  EXPECT_FALSE(rowAt(s, 0).grapheme());
  EXPECT_EQ(s.cursorPage().graphemeCount(), 0u);
  EXPECT_EQ(s.cursor.x, 6);
}

TEST(PrintSlice, LinkedRunLargerThanTheLinkMapGrowsThePage) {
  auto t = makeTerm(80, 4);
  Screen& s = t->screen();
  ASSERT_TRUE(s.setHyperlink({std::string("a"), "https://example.com/"}));
  std::size_t before = s.cursorPage().hyperlinkCapacity();
  std::vector<std::uint32_t> cps(before + 20, 'h');
  ASSERT_TRUE(t->printSlice(cps));
  const page::Page& p = s.cursorPage();
  EXPECT_GT(p.hyperlinkCapacity(), before);
  EXPECT_EQ(p.hyperlinkCount(), cps.size());
  for (std::uint16_t x = 0; x < 80; ++x) EXPECT_TRUE(cellAt(s, x, 0).hyperlink()) << x;
}

// Cases the random mix reaches rarely: clusters continued across slices at
// a pending wrap, and margins too narrow for a wide character.
TEST(PrintSlice, DirectedCasesMatchPerCodepointPrinting) {
  struct Case {
    const char* name;
    std::uint16_t cols;
    bool grapheme;
    std::size_t left, right;  // 1-based margins, 0 for none
    std::vector<std::u32string> slices;
  };
  const Case cases[] = {
      {"regional pair over pending wrap", 6, true, 0, 0, {U"abcd\U0001F1E6", U"\U0001F1E6x"}},
      {"modifier after base at the edge", 6, true, 0, 0, {U"abcde\u261D", U"\U0001F3FBz"}},
      {"wide pair then modifier", 7, true, 0, 0, {U"abcde\U0001F44D", U"\U0001F3FB\u4e00"}},
      {"two-column margin", 10, false, 3, 4, {U"\u4e00a\u4e01\u4e02b\u4e03c\u4e04", U"xy\u4e05"}},
      {"wide run into a margin", 10, false, 2, 8, {U"\u4e00\u4e01\u4e02\u4e03\u4e04\u4e05\u4e06"}},
      {"mixed run into a margin", 10, false, 2, 8, {U"a\u4e00b\u4e01c\u4e02d\u4e03e\u4e04"}},
      {"marks on the last column and on wide cells", 6, false, 0, 0,
       {U"abcde\u0301\u0302\u4e00\u0301g\u0300", U"\u0301\U0001F600\u0308x", U"\u4e01\u4e02\u0301"}},
      {"marks in a margin", 10, false, 2, 6, {U"ab\u0301cd\u4e00\u0300\u0301e\u0302\u4e01"}},
      {"a mark opening a slice", 8, false, 0, 0, {U"\u0301ab", U"\u0301\u0302c\u4e00", U"\u0303"}},
      // On a fresh row: one to five marks on letters back to back in a
      // block, and a block that is all marks of the letter before it.
      {"one to five marks a letter", 40, false, 0, 0,
       {U"a\u0301b\u0301\u0302c\u0301\u0302\u0303d\u0301\u0302\u0303\u0304e\u0301\u0302\u0303\u0304\u0305f\u0306g"
        U"h\u0300\u0301\u0302\u0303\u0304\u0305\u0306\u0307\u0308\u0309\u030a\u030b\u030c\u030d\u030e"
        U"\u030f\u0310\u0311\u0312\u0313\u0314\u0315\u0316\u0317i\u0301j"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto slice = makeTerm(c.cols, 3), single = makeTerm(c.cols, 3);
    for (auto* t : {slice.get(), single.get()}) {
      t->modes.set(Mode::grapheme_cluster, c.grapheme);
      if (c.left != 0) {
        t->modes.set(Mode::enable_left_and_right_margin, true);
        t->setLeftAndRightMargin(c.left, c.right);
      }
    }
    for (const auto& text : c.slices) {
      std::vector<std::uint32_t> cps(text.begin(), text.end());
      ASSERT_TRUE(slice->printSlice(cps));
      for (auto cp : cps) ASSERT_TRUE(single->print(cp));
      expectSameState(*slice, *single, c.name);
      if (HasFatalFailure()) return;
    }
  }
}

// A word over stretches of one to three cells of two styles and none, of
// every length from one to twenty and from six starting columns, in the
// pen of one of those styles, another, or none: what the printable-bytes
// route moves between styles is what printing a byte at a time moves,
// whichever cell of the word (the first, an odd one, the last) a stretch
// starts on.
TEST(PrintSlice, WordsOverStretchesOfStylesMatchPerBytePrinting) {
  const std::vector<std::vector<std::uint16_t>> pens = {{0}, {38, 5, 1}, {38, 5, 4}};
  for (const auto& pen : pens) {
    for (std::size_t len = 1; len <= 20; ++len) {
      for (std::size_t at = 0; at < 6; ++at) {
        auto whole = makeTerm(40, 2), single = makeTerm(40, 2);
        ASSERT_TRUE(whole && single);
        for (Terminal* t : {whole.get(), single.get()}) {
          for (std::uint16_t x = 0, k = 0; x < 40; ++k) {
            const std::uint16_t n = std::min<std::uint16_t>(1 + k % 3, 40 - x);
            const std::vector<std::uint16_t> sgr = k % 5 == 4 ? std::vector<std::uint16_t>{0}
                                                              : std::vector<std::uint16_t>{38, 5, static_cast<std::uint16_t>(1 + k % 2)};
            ASSERT_TRUE(t->setAttributes(sgr, 0));
            ASSERT_TRUE(t->printPrintable(std::string(n, 's')));
            x = static_cast<std::uint16_t>(x + n);
          }
          ASSERT_TRUE(t->setAttributes(pen, 0));
          t->setCursorPos(1, at + 1);
        }
        const std::string text(len, 'w');
        ASSERT_TRUE(whole->printPrintable(text));
        for (char ch : text) ASSERT_TRUE(single->print(static_cast<unsigned char>(ch)));
        expectSameState(*whole, *single,
                        "pen " + std::to_string(pen.back()) + " length " + std::to_string(len) + " at " + std::to_string(at));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Combining marks on more cells than the page has grapheme space for: the
// run hands the mark that does not fit to `print`, which grows the page.
TEST(PrintSlice, MarksBeyondThePagesGraphemeSpaceMatchPerCodepointPrinting) {
  auto slice = makeTerm(40, 4), single = makeTerm(40, 4);
  std::vector<std::uint32_t> cps;
  for (int i = 0; i < 1200; ++i) {
    cps.push_back(static_cast<std::uint32_t>('a' + i % 26));
    cps.push_back(0x0300 + static_cast<std::uint32_t>(i % 0x70));
    if (i % 3 == 0) cps.push_back(0x0323);
    if (i % 5 == 0) cps.push_back(0x4E00 + static_cast<std::uint32_t>(i));
  }
  ASSERT_TRUE(slice->printSlice(cps));
  for (auto c : cps) ASSERT_TRUE(single->print(c));
  expectSameState(*slice, *single, "marks");
}

// Lines of text mixing wide, narrow and combining codepoints at random (the
// shape that fills a blank row many codepoints at a time), each line a slice
// ended by CR LF, so that every line lands on a freshly scrolled-in row: with
// a plain, a styled and a linked pen, on rows narrower and wider than a
// line, with the page's grapheme space running out along the way. Some
// cases give a letter now and then more marks than one grapheme chunk holds
// (up to past a block of codepoints, so its marks go on in the next block).
TEST(PrintSlice, MixedWidthLinesOnFreshRowsMatchPerCodepointPrinting) {
  enum class Pen { plain, styled, linked };
  struct Case {
    std::uint16_t cols;
    Pen pen;
    std::uint32_t long_marks = 0;  // extra marks at most, on one letter in six
  };
  const Case cases[] = {{80, Pen::plain},     {80, Pen::styled},    {80, Pen::linked},
                        {13, Pen::plain},     {33, Pen::styled},    {7, Pen::linked},
                        {80, Pen::plain, 24}, {80, Pen::styled, 3}, {21, Pen::plain, 12}};
  for (const Case& c : cases) {
    const std::string what = "cols " + std::to_string(c.cols) + " pen " + std::to_string(int(c.pen)) +
                             " marks " + std::to_string(c.long_marks);
    auto slice = makeTerm(c.cols, 6), single = makeTerm(c.cols, 6);
    ASSERT_TRUE(slice && single);
    for (Terminal* t : {slice.get(), single.get()}) {
      if (c.pen == Pen::styled) {
        t->screen().cursor.style.setFg(style::Color::palette(3));
        ASSERT_TRUE(t->screen().manualStyleUpdate());
      }
      if (c.pen == Pen::linked) {
        ASSERT_TRUE(t->screen().setHyperlink({std::string("l"), "https://l.example/"}));
      }
    }
    std::mt19937 gen(c.cols * 3 + static_cast<unsigned>(c.pen) + c.long_marks * 7);
    auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(gen() % n); };
    for (int line = 0; line < 150; ++line) {
      std::vector<std::uint32_t> cps;
      for (std::size_t cols = 0; cols < 70;) {
        switch (below(5)) {
          case 0: cps.push_back(0x4E00 + below(0x5000)), cols += 2; break;
          case 1:
            cps.push_back(0x1F600 + below(0x50));
            if (below(4) == 0) cps.push_back(0x1F3FB + below(5));
            cols += 2;
            break;
          case 2:
            cps.push_back('a' + below(26));
            for (std::uint32_t m = c.long_marks != 0 && below(6) == 0 ? 4 + below(c.long_marks) : below(4); m > 0;
                 --m)
              cps.push_back(0x0300 + below(0x70));
            cols += 1;
            break;
          case 3: cps.push_back(below(2) ? 0x03B1 + below(20) : 0xE9), cols += 1; break;
          default: cps.push_back(' '), cols += 1;
        }
      }
      ASSERT_TRUE(slice->printSlice(cps));
      for (auto cp : cps) ASSERT_TRUE(single->print(cp));
      for (Terminal* t : {slice.get(), single.get()}) {
        t->carriageReturn();
        ASSERT_TRUE(t->linefeed());
      }
      expectSameState(*slice, *single, what + " line " + std::to_string(line));
      if (HasFatalFailure()) return;
    }
  }
}

// Lines on fresh rows that mix ordinary text with the codepoints a block of
// them must classify apart: variation selectors after a base they do and do
// not select for, the image placeholder, a regional indicator, the Latin-1
// range with its controls and soft hyphen, zero-width and unassigned
// codepoints, the last codepoint and one past it.
TEST(PrintSlice, UnusualCodepointsOnFreshRowsMatchPerCodepointPrinting) {
  log_sink::setStderrLevel(log_sink::Level::err);
  const std::uint32_t unusual[] = {0xFE0F, 0xFE0E, 0x10EEEE, 0x1F1E6, 0xAD,   0xA0,   0x85,    0xFF,
                                   0x10,   0x200B, 0x0378,  0xE000,  0x1160, 0x2028, 0x10FFFF, 0x110000};
  const std::uint32_t common[] = {'a', ' ', 0x4E00, 0x1F600, 0x0301, 0x1F3FB, 0x2764, 0x03B1};
  auto slice = makeTerm(80, 6), single = makeTerm(80, 6);
  ASSERT_TRUE(slice && single);
  std::mt19937 gen(7);
  for (int line = 0; line < 200; ++line) {
    std::vector<std::uint32_t> cps;
    for (int i = 0; i < 30; ++i) {
      if (gen() % 6 == 0) cps.push_back(unusual[gen() % std::size(unusual)]);
      else cps.push_back(common[gen() % std::size(common)]);
    }
    ASSERT_TRUE(slice->printSlice(cps));
    for (auto cp : cps) ASSERT_TRUE(single->print(cp));
    for (Terminal* t : {slice.get(), single.get()}) {
      t->carriageReturn();
      ASSERT_TRUE(t->linefeed());
    }
    expectSameState(*slice, *single, "line " + std::to_string(line));
    if (HasFatalFailure()) return;
  }
}

TEST(PrintSlice, MatchesPerCodepointPrinting) {
  // Zero-width characters with nothing before them are logged; not of interest here.
  log_sink::setStderrLevel(log_sink::Level::err);
  const page::CellKernels chosen = page::cellKernels();
  const auto kernels = page::availableCellKernels();
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    // The seeds take turns on each build of the cell kernels.
    page::useCellKernels(kernels[seed % kernels.size()]);
    Rng r{std::mt19937(seed)};
    std::uint16_t cols = r.chance(50) ? 13 : static_cast<std::uint16_t>(40 + r.below(50));
    std::uint16_t rows = static_cast<std::uint16_t>(3 + r.below(4));
    auto slice = makeTerm(cols, rows), single = makeTerm(cols, rows);
    ASSERT_TRUE(slice && single);
    bool ascii = false;
    Rng cfg{std::mt19937(seed * 7919)};
    configure(*slice, cfg, ascii);
    configure(*single, cfg, ascii);
    if (HasFatalFailure()) return;
    expectSameState(*slice, *single, "after setup, seed " + std::to_string(seed));
    for (int round = 0; round < 4; ++round) {
      Rng pos{std::mt19937(seed * 31 + static_cast<std::uint32_t>(round))};
      placeCursor(*slice, pos);
      placeCursor(*single, pos);
      auto cps = makeSlice(r, ascii);
      if (ascii) {
        // Printable bytes take the scanned-run entry on odd rounds.
        std::string bytes(cps.begin(), cps.end());
        if (round % 2 == 1) ASSERT_TRUE(slice->printPrintable(bytes));
        else ASSERT_TRUE(slice->printSliceAscii(bytes));
      } else {
        ASSERT_TRUE(slice->printSlice(cps));
      }
      for (auto c : cps) ASSERT_TRUE(single->print(c));
      expectSameState(*slice, *single,
                      "seed " + std::to_string(seed) + " round " + std::to_string(round));
      if (HasFatalFailure()) return;
    }
  }
  page::useCellKernels(chosen);
  log_sink::setStderrLevel(log_sink::Level::warn);
}

// A repeat of the last printed character against printing it that many
// times, as a repeat did before it went through the slice routes: every kind
// of character (joiners and zero-width ones leave the one before them as the
// one repeated), no count (one copy), counts across wraps and counts past a
// page's link room, on the configurations the slices meet.
TEST(PrintSlice, RepeatMatchesPerCodepointPrinting) {
  log_sink::setStderrLevel(log_sink::Level::err);
  const std::vector<std::uint32_t>* kinds[] = {&kAscii, &kLatin, &kNarrowUni, &kWide, &kJoiners, &kOdd};
  for (std::uint32_t seed = 1; seed <= 150; ++seed) {
    Rng r{std::mt19937(seed)};
    std::uint16_t cols = r.chance(50) ? 13 : static_cast<std::uint16_t>(40 + r.below(50));
    std::uint16_t rows = static_cast<std::uint16_t>(3 + r.below(4));
    auto repeat = makeTerm(cols, rows), single = makeTerm(cols, rows);
    ASSERT_TRUE(repeat && single);
    bool ascii = false;
    Rng cfg{std::mt19937(seed * 7919)};
    configure(*repeat, cfg, ascii);
    configure(*single, cfg, ascii);
    if (HasFatalFailure()) return;
    for (int round = 0; round < 3; ++round) {
      Rng pos{std::mt19937(seed * 31 + static_cast<std::uint32_t>(round))};
      placeCursor(*repeat, pos);
      placeCursor(*single, pos);
      const std::uint32_t c = r.pick(*kinds[r.below(std::size(kinds))]);
      const std::size_t count = r.chance(15) ? 0 : r.chance(30) ? 300 + r.below(700) : 1 + r.below(3u * cols);
      ASSERT_TRUE(repeat->print(c));
      ASSERT_TRUE(single->print(c));
      ASSERT_TRUE(repeat->printRepeat(count));
      if (const auto last = single->previous_char) {
        for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) ASSERT_TRUE(single->print(*last));
      }
      expectSameState(*repeat, *single,
                      "seed " + std::to_string(seed) + " round " + std::to_string(round) + " codepoint " +
                          std::to_string(c) + " count " + std::to_string(count));
      if (HasFatalFailure()) return;
    }
  }
  log_sink::setStderrLevel(log_sink::Level::warn);
}

// A full-screen program's writes: a cursor move, maybe a colour (with
// backgrounds, so erases leave coloured blanks), a printable run, an erase,
// now and then a wide character, a combining mark or a link in the way. One
// terminal per build of the cell kernels takes the runs whole, a twin prints
// them one character at a time; the build is switched before each step, so
// every one meets the cells the others left.
TEST(PrintSlice, CursorAddressedWritesMatchPerCodepointPrintingOnEveryCellKernel) {
  // Combining marks at a row's start are logged; not of interest here.
  log_sink::setStderrLevel(log_sink::Level::err);
  const page::CellKernels chosen = page::cellKernels();
  const auto kernels = page::availableCellKernels();
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    Rng r{std::mt19937(seed)};
    const std::uint16_t cols = seed % 3 == 0 ? 150 : 80, rows = 8;
    auto single = makeTerm(cols, rows);
    ASSERT_TRUE(single);
    std::vector<std::unique_ptr<Terminal>> whole;
    for (std::size_t i = 0; i < kernels.size(); ++i) {
      whole.push_back(makeTerm(cols, rows));
      ASSERT_TRUE(whole.back());
    }
    // Every terminal takes the same step, the twin on the portable build.
    auto each = [&](auto&& step) {
      page::useCellKernels(page::CellKernels::portable);
      step(*single, false);
      for (std::size_t i = 0; i < kernels.size(); ++i) {
        page::useCellKernels(kernels[i]);
        step(*whole[i], true);
      }
    };
    for (int line = 0; line < 600; ++line) {
      const std::size_t y = 1 + r.below(rows), x = 1 + r.below(cols / 2);
      each([&](Terminal& t, bool) { t.setCursorPos(y, x); });
      if (r.chance(30)) {
        const std::uint16_t target = r.chance(50) ? 38 : 48;
        const std::vector<std::uint16_t> sgr = {target, 5, static_cast<std::uint16_t>(r.below(6))};
        each([&](Terminal& t, bool) { ASSERT_TRUE(t.setAttributes(sgr, 0)); });
      }
      if (r.chance(6)) {
        const std::uint32_t c = r.chance(50) ? r.pick(kWide) : r.pick(kJoiners);
        each([&](Terminal& t, bool) { ASSERT_TRUE(t.print(c)); });
      }
      if (r.chance(4)) {
        each([&](Terminal& t, bool) {
          ASSERT_TRUE(t.screen().setHyperlink({std::string("w"), "https://w.example/"}));
          ASSERT_TRUE(t.print('L'));
          t.screen().endHyperlink();
        });
      }
      std::string text;
      const std::size_t len = 1 + r.below(r.chance(10) ? cols : 30);
      for (std::size_t i = 0; i < len; ++i) text += r.chance(10) ? ' ' : static_cast<char>('a' + r.below(26));
      each([&](Terminal& t, bool slice) {
        if (slice) {
          ASSERT_TRUE(t.printPrintable(text));
        } else {
          for (char ch : text) ASSERT_TRUE(t.print(static_cast<unsigned char>(ch)));
        }
      });
      const std::size_t erase = r.below(10);
      each([&](Terminal& t, bool) {
        if (erase < 7) t.eraseLine(Terminal::EraseLine::right, false);
        else if (erase == 7) t.eraseLine(Terminal::EraseLine::left, false);
        else if (erase == 8) t.eraseLine(Terminal::EraseLine::complete, false);
      });
      if (r.chance(30)) {
        const std::vector<std::uint16_t> reset = {0};
        each([&](Terminal& t, bool) { ASSERT_TRUE(t.setAttributes(reset, 0)); });
      }
      if (HasFatalFailure()) return;
      for (std::size_t i = 0; i < kernels.size(); ++i) {
        expectSameState(*whole[i], *single,
                        "seed " + std::to_string(seed) + " line " + std::to_string(line) + " kernels " +
                            std::to_string(static_cast<int>(kernels[i])));
        if (HasFatalFailure()) return;
      }
    }
  }
  page::useCellKernels(chosen);
  log_sink::setStderrLevel(log_sink::Level::warn);
}

}  // namespace
}  // namespace kel::terminal
