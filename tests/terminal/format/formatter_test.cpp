#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/page_test_util.h"
#include "terminal/format/formatter.h"
#include "terminal/format/style_output.h"

namespace kel::terminal::formatter {
namespace formatter_test {

using page::Cell;
using test::OwnedPage;
using Wide = page::Cell::Wide;

// A page of standard capacity that shows 10 columns by 3 rows. The size is a plain field, so tests
// that need wider rows set it again before filling them.
struct SmallPage {
  OwnedPage p{page::kStdCapacity};
  SmallPage() { p->size = {10, 3}; }
  Cell& at(std::size_t x, std::size_t y) { return *p->getRowAndCell(x, y).cell; }
  page::Row& row(std::size_t y) { return *p->getRow(y); }
  // Adds the style to the page's own set and returns its id. The id means something in this page
  // only.
  std::uint16_t style(const style::Style& s) { return *p->styles.add(p->memory, s, {}); }
  // Writes one cell for each byte and decodes no UTF-8; the cast keeps bytes from 0x80 up from
  // turning negative. Each cell is replaced whole, so links, protection and other marks have to be
  // set after the text. The caller keeps the string within the row.
  void text(std::size_t x, std::size_t y, std::string_view s, std::uint16_t sid = 0) {
    for (char ch : s) {
      auto& c = at(x++, y);
      c = Cell::init(static_cast<unsigned char>(ch));
      c.setStyleId(sid);
    }
  }
  // Places a base code point with its extra ones. A wide cell also gets its spacer tail, except in
  // the last column, where there is no room for one. A failed ASSERT leaves just this helper; the
  // test goes on.
  void grapheme(std::size_t x, std::size_t y, std::uint32_t base, std::vector<std::uint32_t> extra,
                bool wide = false) {
    auto rc = p->getRowAndCell(x, y);
    *rc.cell = Cell::init(base);
    if (wide) {
      rc.cell->setWide(Wide::wide);
      if (x + 1 < p->size.cols) at(x + 1, y).setWide(Wide::spacer_tail);
    }
    if (!extra.empty()) {
      ASSERT_TRUE(p->setGraphemes(rc.row, rc.cell, extra));
    }
  }
  // The link is first stored in the page, then tied to the cell by its id. Every call inserts it
  // again, even for neighbouring cells that share one link.
  void link(std::size_t x, std::size_t y, hyperlink::Hyperlink l) {
    auto id = p->insertHyperlink(l);
    ASSERT_TRUE(id);
    auto rc = p->getRowAndCell(x, y);
    ASSERT_TRUE(p->setHyperlink(rc.row, rc.cell, *id));
  }
};

// The state is what a caller would hand to the formatter of the next page, so it is compared along
// with the text.
struct Out {
  std::string text;
  PageFormatter::TrailingState state;
};

// After a failed format the state keeps its default value, and the failure is already reported by
// the check above it.
Out run(PageFormatter f) {
  Out o;
  StringWriter w(o.text);
  auto r = f.formatWithState(w);
  EXPECT_TRUE(r) << errorName(r.error());
  if (r) o.state = *r;
  return o;
}

// Formats the whole page. The formatter borrows the page for the length of this call.
Out run(SmallPage& sp, Options opts) {
  PageFormatter f;
  f.page = &*sp.p;
  f.opts = opts;
  return run(f);
}

// The foreground is palette entry 1, not a fixed colour, so the output shows whether a formatter
// was given a palette to resolve it with.
style::Style boldRed() {
  style::Style s;
  s.setFlag(style::kBold, true);
  s.setFg(style::Color::palette(1));
  return s;
}

TEST(StyleOutput, VtAndHtmlForms) {
  style::Palette pal{};
  pal[1] = {205, 0, 0};
  style::Style def, br = boldRed(), bg, ul, curly, blink, fi;
  bg.setBg(style::Color::rgb(255, 0, 128));
  ul.setUnderlineColor(style::Color::palette(200));
  curly.setUnderline(style::Underline::curly);
  curly.setFlag(style::kStrikethrough, true);
  blink.setFlag(style::kBlink, true);
  fi.setFlag(style::kFaint, true);
  fi.setFlag(style::kInverse, true);
  struct Case {
    const style::Style* s;
    const style::Palette* pal;
    std::string vt, html;
  };
  // Without a palette an indexed colour stays an index in VT and a CSS variable in HTML; with one,
  // both write its RGB value. VT puts a reset first, then flags, underline and colours, while HTML
  // writes colours first and nothing at all for the default style.
  const Case cases[] = {
      {&def, nullptr, "\033[0m", ""},
      {&br, nullptr, "\033[0m\033[1m\033[38;5;1m", "color: var(--vt-palette-1);font-weight: bold;"},
      {&br, &pal, "\033[0m\033[1m\033[38;2;205;0;0m", "color: rgb(205, 0, 0);font-weight: bold;"},
      {&bg, nullptr, "\033[0m\033[48;2;255;0;128m", "background-color: rgb(255, 0, 128);"},
      {&ul, nullptr, "\033[0m\033[58;5;200m", "text-decoration-color: var(--vt-palette-200);"},
      {&curly, nullptr, "\033[0m\033[9m\033[4:3m",
       "text-decoration-line: underline line-through;text-decoration-style: wavy;"},
      {&blink, nullptr, "\033[0m\033[5m", "text-decoration-line: blink;"},
      {&fi, nullptr, "\033[0m\033[2m\033[7m", "opacity: 0.5;filter: invert(100%);"},
  };
  for (const auto& c : cases) {
    std::string vt, html;
    StringWriter wv(vt), wh(html);
    // The extra parentheses keep the commas inside the braces from being read as separators of the
    // macro's arguments.
    ASSERT_TRUE((style::VTFormatter{c.s, c.pal}.format(wv)));
    ASSERT_TRUE((style::HtmlFormatter{c.s, c.pal}.format(wh)));
    EXPECT_EQ(vt, c.vt);
    EXPECT_EQ(html, c.html);
  }
}

TEST(StyleOutput, LongestSequenceFitsAndDecimalsHaveNoLeadingZeros) {
  style::Style s;
  for (auto f : {style::kBold, style::kItalic, style::kFaint, style::kBlink, style::kInverse,
                 style::kInvisible, style::kStrikethrough, style::kOverline})
    s.setFlag(f, true);
  s.setUnderline(style::Underline::dashed);
  s.setFg(style::Color::rgb(255, 255, 255));
  // One, two and three digits in a single colour show that numbers are written without padding,
  // and that a zero still gets its digit.
  s.setBg(style::Color::rgb(100, 10, 0));
  s.setUnderlineColor(style::Color::rgb(255, 255, 255));
  std::string vt;
  StringWriter w(vt);
  ASSERT_TRUE((style::VTFormatter{&s, nullptr}.format(w)));
  EXPECT_EQ(vt,
            "\033[0m\033[1m\033[2m\033[3m\033[5m\033[7m\033[8m\033[9m\033[53m\033[4:5m"
            "\033[38;2;255;255;255m\033[48;2;100;10;0m\033[58;2;255;255;255m");
  // The string is 97 bytes: 43 for the reset, flags and underline, then 19, 16 and 19 for the
  // three colours.
  EXPECT_LE(vt.size(), style::VTFormatter::kBufferSize);
}

TEST(PageFormatter, BoldPaletteWordInEveryForm) {
  SmallPage sp;
  sp.text(0, 0, "hi", sp.style(boldRed()));
  auto plain = run(sp, kPlain);
  EXPECT_EQ(plain.text, "hi");
  // Three rows are pending: row 0, whose line end is not written yet, and the two blank rows below
  // it. The 8 cells are the 10 columns less the two of "hi".
  EXPECT_EQ(plain.state, (PageFormatter::TrailingState{3, 8}));
  auto vt = run(sp, kVt);
  EXPECT_EQ(vt.text, "\033[0m\033[1m\033[38;5;1mhi\033[0m");
  EXPECT_EQ(vt.state, (PageFormatter::TrailingState{3, 8}));
  auto html = run(sp, kHtml);
  EXPECT_EQ(html.text,
            "<div style=\"font-family: monospace; white-space: pre;\"><div style=\"display: "
            "inline;color: var(--vt-palette-1);font-weight: bold;\">hi</div></div>");
  // HTML counts 2 pending rows for the page where the other forms count 3, so compare a state only
  // with one from the same form.
  EXPECT_EQ(html.state, (PageFormatter::TrailingState{2, 8}));
}

TEST(PageFormatter, RangeOutsideThePageKeepsTheCarriedState) {
  SmallPage sp;
  sp.text(0, 0, "x");
  for (Options o : {kPlain, kVt, kHtml}) {
    PageFormatter f;
    f.page = &*sp.p;
    f.opts = o;
    f.trailing_state = PageFormatter::TrailingState{2, 5};
    // Rows are 0 to 2, so row 3 is past the end. Nothing is written, not even the HTML wrapper,
    // and the state passed in comes back for the next page to use.
    f.start_y = 3;
    auto out = run(f);
    EXPECT_EQ(out.text, "");
    EXPECT_EQ(out.state, (PageFormatter::TrailingState{2, 5}));
  }
}

TEST(PageFormatter, BlanksSpacesAndTrim) {
  SmallPage sp;
  sp.text(0, 0, "a");
  sp.text(6, 0, "b ");  // five empty cells between, a space after
  sp.text(0, 2, "c");
  auto vt = run(sp, kVt);
  // VT crosses the five empty cells with one cursor movement but keeps the written space after
  // "b". The empty row 1 shows up as the second of two line breaks.
  EXPECT_EQ(vt.text, "a\033[5Cb \r\n\r\nc");
  EXPECT_EQ(run(sp, kPlain).text, "a     b\n\nc");
  Options keep = kPlain;
  keep.trim = false;
  // Without trimming, the space that was written stays at the end of the row. The two cells after
  // it were never written and still don't appear.
  EXPECT_EQ(run(sp, keep).text, "a     b \n\nc");
  auto html = run(sp, kHtml);
  EXPECT_EQ(html.text,
            "<div style=\"font-family: monospace; white-space: pre;\">a     b \n\nc</div>");
}

TEST(PageFormatter, SoftWrapJoinsOnlyWithUnwrap) {
  SmallPage sp;
  sp.text(0, 0, "abcdefgh");  // two empty cells at the end of the row
  // A soft wrap is marked on both sides: this row says it wraps, and the next says it continues.
  sp.row(0).set(page::Row::kWrap, true);
  sp.row(1).set(page::Row::kWrapContinuation, true);
  sp.text(0, 1, "ij");
  Options uw = kPlain;
  uw.unwrap = true;
  EXPECT_EQ(run(sp, kPlain).text, "abcdefgh\nij");
  // The two empty cells become spaces, or "ij" would move two columns to the left in the joined
  // line. VT writes spaces here too, since no row ends at which cursor movement could stop.
  EXPECT_EQ(run(sp, uw).text, "abcdefgh  ij");
  Options vt = kVt;
  vt.unwrap = true;
  EXPECT_EQ(run(sp, vt).text, "abcdefgh  ij");
}

// A wide row whose cells past its text are zero, with a styled space and a
// protected blank among them: the zero cells are counted off in blocks, and
// what they owe a joined continuation is the same as cell by cell.
TEST(PageFormatter, LongBlankTailsCarryIntoTheContinuation) {
  SmallPage sp;
  sp.p->size = {60, 3};
  style::Style s;
  s.setFlag(style::kItalic, true);
  sp.text(0, 0, "a");
  sp.text(21, 0, " ", sp.style(s));
  // This cell is not zero, because of its protection bit, yet it holds no text. It interrupts the
  // counting in blocks and must still count as one blank.
  sp.at(40, 0).setProtected(true);
  sp.row(0).set(page::Row::kWrap, true);
  sp.row(1).set(page::Row::kWrapContinuation, true);
  sp.text(0, 1, "b");
  sp.text(0, 2, "c");
  struct Case {
    Options o;
    bool unwrap;
    std::string want;
  };
  // Row 0 is "a", 20 blanks, the italic space at column 21 and 38 blanks: 1 + 20 + 1 + 38 = 60.
  // Joined plain text therefore has 59 spaces before "b". VT resets the style before the last 38,
  // while HTML writes them inside the italic element.
  const Case cases[] = {
      {kPlain, false, "a\nb\nc"},
      {kPlain, true, "a" + std::string(59, ' ') + "b\nc"},
      {kVt, false, "a\033[20C\033[0m\033[3m \033[0m\r\nb\r\nc"},
      {kVt, true, "a\033[20C\033[0m\033[3m \033[0m" + std::string(38, ' ') + "b\r\nc"},
      {kHtml, true, "<div style=\"font-family: monospace; white-space: pre;\">a" + std::string(20, ' ') +
           "<div style=\"display: inline;font-style: italic;\"> " + std::string(38, ' ') + "</div>b\nc</div>"},
  };
  for (const auto& c : cases) {
    Options o = c.o;
    o.unwrap = c.unwrap;
    auto out = run(sp, o);
    EXPECT_EQ(out.text, c.want) << static_cast<int>(o.emit) << " " << c.unwrap;
  }
}

TEST(PageFormatter, WideStartsSpacerHeadAndBackgrounds) {
  SmallPage sp;
  // The character covers columns 3 and 4. A range that starts on its tail at column 4 must give
  // the whole character, not half of it or nothing.
  sp.grapheme(3, 0, 0x4E00, {}, true);
  sp.at(9, 1).setWide(Wide::spacer_head);
  sp.text(0, 1, "z");
  PageFormatter f;
  f.page = &*sp.p;
  f.opts = kPlain;
  f.start_x = 4;  // the spacer tail
  f.end_y = 0;
  EXPECT_EQ(run(f).text, "\xe4\xb8\x80");
  // Row 1 ends in a spacer head, a filler cell with no text of its own. A range made of that cell
  // alone writes nothing and counts no pending row. The "z" in the same row lies before the start.
  f.start_x = 9;
  f.start_y = 1;
  f.end_y = 1;
  auto skipped = run(f);
  EXPECT_EQ(skipped.text, "");
  EXPECT_EQ(skipped.state.rows, 0u);

  SmallPage bg;
  bg.text(0, 0, "a");
  // Background cells hold a colour and no text. VT sets the colour, erases three cells to paint
  // them, and then moves three columns, because erasing doesn't move the cursor. Plain text treats
  // them as blanks.
  for (int x = 2; x < 5; ++x) bg.at(x, 0) = Cell::bgPalette(4);
  for (int x = 0; x < 3; ++x) bg.at(x, 1) = Cell::bgRgb({1, 2, 3});
  bg.text(0, 2, "q");
  EXPECT_EQ(run(bg, kVt).text,
            "a\033[1C\033[0m\033[48;5;4m\033[3X\033[3C\033[0m\r\n\033[0m\033[48;2;1;2;3m\033[3X"
            "\033[3C\033[0m\r\nq");
  EXPECT_EQ(run(bg, kPlain).text, "a\n\nq");
  EXPECT_EQ(run(bg, kHtml).text,
            "<div style=\"font-family: monospace; white-space: pre;\">a <div style=\"display: "
            "inline;background-color: var(--vt-palette-4);\">   </div>\n\nq</div>");
}

TEST(PageFormatter, HyperlinksAndHtmlEscapes) {
  SmallPage sp;
  sp.text(0, 0, "ab<\"&'>");
  // The numeric id is left out of the VT output, while the string id on the next cell is written
  // as "id=k". HTML has no place for either.
  sp.link(0, 0, {std::uint32_t{7}, "https://x/\xc3\xa9"});
  sp.link(1, 0, {std::string("k"), "http://y"});
  sp.at(7, 0) = Cell::init(0xE9);
  // In VT a new link simply replaces the open one, so there is no closing sequence between "a" and
  // "b"; one comes when the links end.
  EXPECT_EQ(run(sp, kVt).text,
            "\033]8;;https://x/\xc3\xa9\033\\a\033]8;id=k;http://y\033\\b\033]8;;\033\\<\"&'>\xc3\xa9");
  // HTML closes each anchor before the next. Code points beyond ASCII become numeric references,
  // in the address as well as in the text: U+00E9 is 233.
  EXPECT_EQ(run(sp, kHtml).text,
            "<div style=\"font-family: monospace; white-space: pre;\"><a "
            "href=\"https://x/&#233;\">a</a><a href=\"http://y\">b</a>&lt;&quot;&amp;&#39;&gt;"
            "&#233;</div>");
}

TEST(PageFormatter, HtmlWritesOnlyHarmlessSchemesAsLinks) {
  const std::string head = "<div style=\"font-family: monospace; white-space: pre;\">";
  struct Case {
    const char* uri;
    bool link;
  };
  // The scheme is compared without regard to case, as "MAILTO" shows. An address without a scheme
  // gets no anchor. In the refused cases the cell's text is still written.
  const Case cases[] = {
      {"javascript:alert(1)", false}, {"data:text/html,x", false}, {"vbscript:x", false},
      {"no-scheme", false},           {"MAILTO:me@x", true},       {"https://a", true},
      {"http://a", true},             {"ftp://a", true},           {"file:///etc", true},
  };
  for (const auto& c : cases) {
    SmallPage sp;
    sp.text(0, 0, "ab");
    sp.link(0, 0, {std::uint32_t{1}, c.uri});
    const std::string want = c.link ? head + "<a href=\"" + c.uri + "\">a</a>b</div>" : head + "ab</div>";
    EXPECT_EQ(run(sp, kHtml).text, want) << c.uri;
    // VT output carries the link whatever its scheme.
    EXPECT_EQ(run(sp, kVt).text, std::string("\033]8;;") + c.uri + "\033\\a\033]8;;\033\\b");
  }
}

TEST(PageFormatter, HtmlStyleChangeInsideALinkKeepsNesting) {
  // Both cells carry the same link, but the style changes between them. HTML elements can't
  // overlap, so the anchor is closed, the style element opened, and the anchor opened again inside
  // it.
  SmallPage sp;
  style::Style s;
  s.setFlag(style::kItalic, true);
  sp.text(0, 0, "ab");
  sp.at(1, 0).setStyleId(sp.style(s));
  sp.link(0, 0, {std::uint32_t{1}, "http://a"});
  sp.link(1, 0, {std::uint32_t{1}, "http://a"});
  EXPECT_EQ(run(sp, kHtml).text,
            "<div style=\"font-family: monospace; white-space: pre;\"><a href=\"http://a\">a</a>"
            "<div style=\"display: inline;font-style: italic;\"><a href=\"http://a\">b</a></div>"
            "</div>");
}

TEST(PageFormatter, CodepointMapLaterEntryWins) {
  SmallPage sp;
  sp.text(0, 0, "ax");
  // "a" matches both entries and takes the second one, "x" matches the range alone. A replacement
  // may be a string, and HTML escapes it like cell text, while plain output writes its bytes as
  // they are.
  const CodepointMap map[] = {
      {{'a', 'z'}, std::uint32_t{'?'}},
      {{'a', 'a'}, std::string("<\xc3\xa9")},
  };
  Options o = kHtml;
  o.codepoint_map = map;
  EXPECT_EQ(run(sp, o).text,
            "<div style=\"font-family: monospace; white-space: pre;\">&lt;&#233;?</div>");
  o.emit = Emit::plain;
  EXPECT_EQ(run(sp, o).text, "<\xc3\xa9?");
}

// The zero cells after a row's last written one only count as blanks: with
// the last cell at every place around a group of eight and in the row's
// short last group (203 columns), the text stops there and the state
// carries exactly the cells after it; the same for a background cell in VT.
TEST(PageFormatter, TrailingZeroCellsWhereverTheLastCellIs) {
  // 203 columns are 25 groups of eight and a rest of three, columns 200 to 202. The list takes
  // both sides of several group borders and each column of the rest. For x = 7 the state must
  // count 202 - 7 = 195 cells, for x = 202 none.
  for (std::size_t x : {0u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 191u, 199u, 200u, 201u, 202u}) {
    SmallPage sp;
    sp.p->size = {203, 1};
    sp.text(x, 0, "z");
    const Out plain = run(sp, kPlain);
    EXPECT_EQ(plain.text, std::string(x, ' ') + "z") << x;
    EXPECT_EQ(plain.state, (PageFormatter::TrailingState{1, 202 - x})) << x;
    sp.at(x, 0) = Cell::bgPalette(4);
    const Out vt = run(sp, kVt);
    // The blanks before the cell come out as cursor movement that varies with x, so just the end
    // is compared: one cell erased in colour, one column moved, then the reset.
    EXPECT_TRUE(vt.text.ends_with("\033[1X\033[1C\033[0m")) << x;
    EXPECT_EQ(vt.state, (PageFormatter::TrailingState{1, 202 - x})) << x;
  }
}

// Runs of ASCII text take a shorter road than the cell-by-cell writer. A
// code point map that replaces nothing sends every cell down the long road,
// so both must give the same bytes and state, for rows that mix runs with
// styles, links, spaces, wide cells, graphemes, backgrounds and control
// codes, and for runs longer than the formatter's buffer.
TEST(PageFormatter, AsciiRunsMatchTheCellByCellRoad) {
  SmallPage sp;
  sp.p->size = {200, 6};
  std::string long_run;
  // Runs through the 94 printable characters from "!" to "~", without the space, so no cell of a
  // long row counts as a blank.
  for (int i = 0; i < 200; ++i) long_run += static_cast<char>('!' + i % 94);
  sp.text(0, 0, long_run);
  sp.row(0).set(page::Row::kWrap, true);
  sp.row(1).set(page::Row::kWrapContinuation, true);
  const std::uint16_t red = sp.style(boldRed());
  sp.text(0, 1, "ab");
  sp.text(2, 1, "cd", red);
  sp.text(4, 1, "ef  g h ");
  sp.grapheme(12, 1, 0x4E00, {}, true);
  sp.text(14, 1, "ijk");
  sp.link(15, 1, {std::uint32_t{1}, "http://a"});
  sp.link(16, 1, {std::uint32_t{1}, "http://a"});
  sp.grapheme(17, 1, 'e', {0x301});
  sp.text(18, 1, "lm\x01n\x7f~");
  sp.at(24, 1) = Cell::bgPalette(4);
  sp.text(25, 1, "op   ");
  sp.text(0, 2, long_run);
  // A single styled cell in the middle splits the run, and so does the unstyled "t" in the styled
  // row further down.
  sp.text(100, 2, "q", red);
  sp.text(0, 4, "  rs");
  sp.text(0, 5, long_run, red);
  sp.text(50, 5, "t");

  // None of the cells above holds this code point, so the map changes no output.
  const CodepointMap none[] = {{{0x10FFFE, 0x10FFFE}, std::uint32_t{'?'}}};
  Options plain_keep = kPlain, plain_unwrap = kPlain, vt_replay = kVt;
  plain_keep.trim = false;
  plain_unwrap.unwrap = true;
  vt_replay.reconstruct_graphemes = true;
  for (Options o : {kPlain, plain_keep, plain_unwrap, kVt, vt_replay}) {
    const Out fast = run(sp, o);
    // The loop variable is a copy, so the map set here does not reach the next round.
    o.codepoint_map = none;
    const Out slow = run(sp, o);
    EXPECT_EQ(fast.text, slow.text) << static_cast<int>(o.emit) << o.trim << o.unwrap;
    EXPECT_EQ(fast.state, slow.state);
    // Both roads could fail in the same way and still agree; finding the whole run in the output
    // rules out that they both dropped or cut it.
    EXPECT_NE(fast.text.find(long_run), std::string::npos);
  }
}

TEST(PageFormatter, PointMapHasOneCoordinatePerByte) {
  SmallPage sp;
  sp.text(5, 2, "x");
  sp.text(1, 2, "y");
  sp.row(1).set(page::Row::kWrap, true);
  sp.text(0, 1, "abcdefg");  // three blanks at the end of row 1
  sp.row(2).set(page::Row::kWrapContinuation, true);
  std::vector<point::Coordinate> pts;
  PageFormatter f;
  f.page = &*sp.p;
  f.opts = kPlain;
  f.opts.unwrap = true;
  f.point_map = PageFormatter::PointMap{&pts, 0};
  auto out = run(f);
  // Row 0 is blank and owes a line break; row 1 joins its continuation.
  ASSERT_EQ(out.text, "\nabcdefg    y   x");
  // The 17 bytes are the line break, seven letters, three blanks from row 1, one blank, "y", three
  // blanks and "x". Blanks that are written late still have to point at the cells they stand for.
  ASSERT_EQ(pts.size(), out.text.size());
  EXPECT_EQ(pts[0].x, 0);
  EXPECT_EQ(pts[0].y, 0u);
  // Three blanks at the end of row 1 and column 0 of row 2 before "y" at (1, 2).
  EXPECT_EQ(pts[8].x, 7);
  EXPECT_EQ(pts[8].y, 1u);
  EXPECT_EQ(pts[10].x, 9);
  EXPECT_EQ(pts[11].x, 0);
  EXPECT_EQ(pts[11].y, 2u);
  EXPECT_EQ(pts[12].x, 1);
  // Before "x" at (5, 2): (2, 2), (3, 2), (4, 2).
  EXPECT_EQ(pts[13].x, 2);
  EXPECT_EQ(pts[15].x, 4);
  EXPECT_EQ(pts[16].x, 5);

  for (Options o : {kVt, kHtml}) {
    // Emptied first, so that the size counts this run alone. Bytes of tags and escape sequences
    // need a coordinate just as text does.
    pts.clear();
    f.opts = o;
    f.opts.unwrap = false;
    auto v = run(f);
    EXPECT_EQ(pts.size(), v.text.size());
  }
}

// One cell to be replayed: its base, its extra code points, whether it is wide, and its column in
// a page ten columns wide.
struct ReplayCase {
  const char* name;
  std::uint32_t base;
  std::vector<std::uint32_t> extra;
  bool wide;
  std::uint16_t x;
  int want;  // 0 plain, 1 clustered, -1 fails
};

TEST(GraphemeReplay, Cases) {
  // The acute accent has no width, while the skin tone code points have one. The same count of 65
  // passes with the first and fails with the second.
  std::vector<std::uint32_t> zw65(65, 0x0301), sp65(65, 0x1F3FB);
  // A plain cell is rebuilt by printing its code points, a clustered one needs grapheme mode for
  // its extras, and a failing one can't come back as this cell. An emoji in a narrow cell would
  // print two columns wide, and a wide one at column 9 of 10 has no second column.
  const ReplayCase cases[] = {
      {"e+acute", 0x65, {0x301}, false, 0, 0},
      {"heart+vs16 wide", 0x2764, {0xFE0F}, true, 0, 1},
      {"heart+vs16 narrow", 0x2764, {0xFE0F}, false, 0, 0},
      {"wave+skin", 0x1F44B, {0x1F3FB}, true, 0, 1},
      {"e+vs16", 0x65, {0xFE0F}, false, 0, -1},
      {"e+A", 0x65, {0x41}, false, 0, -1},
      {"grin narrow", 0x1F600, {}, false, 0, -1},
      {"grin wide at last column", 0x1F600, {}, true, 9, -1},
      {"zero width base", 0x0301, {}, false, 0, -1},
      {"65 zero width extras", 0x65, zw65, false, 0, 0},
      {"65 measured extras", 0x1F44B, sp65, true, 0, -1},
  };
  for (const auto& c : cases) {
    OwnedPage p(page::kStdCapacity);
    p->size = {10, 1};
    auto rc = p->getRowAndCell(c.x, 0);
    *rc.cell = Cell::init(c.base);
    if (c.wide) rc.cell->setWide(Wide::wide);
    if (!c.extra.empty()) {
      ASSERT_TRUE(p->setGraphemes(rc.row, rc.cell, c.extra)) << c.name;
    }
    PageFormatter f;
    f.page = &*p;
    auto r = f.replayClustered(rc.cell, c.x);
    if (c.want < 0) {
      EXPECT_FALSE(r) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, c.want == 1) << c.name;
    }
  }
}

TEST(GraphemeReplay, VtWritesModeAroundExtrasAndDegradesBadCells) {
  SmallPage sp;
  sp.grapheme(0, 0, 0x2764, {0xFE0F}, true);
  sp.grapheme(2, 0, 0x65, {0x41});  // cannot be rebuilt
  sp.grapheme(3, 0, 0x1F600, {}, false);
  sp.at(3, 0).setContentTag(Cell::ContentTag::codepoint);
  sp.text(4, 0, "z");
  Options o = kVt;
  o.reconstruct_graphemes = true;
  // Grapheme mode is on just around the extra code point. The two cells that can't be rebuilt
  // become one space each, which keeps "z" in column 4.
  EXPECT_EQ(run(sp, o).text, "\xe2\x9d\xa4\033[?2027h\xef\xb8\x8f\033[?2027l  z");
  // Without reconstruction the code points are written as stored. The literal is split after \x8f
  // because "e" and "A" are hex digits and would be taken into the escape.
  EXPECT_EQ(run(sp, kVt).text, "\xe2\x9d\xa4\xef\xb8\x8f" "eA\xf0\x9f\x98\x80z");
}

TEST(GraphemeBreak, EmojiZwjAndRegionalIndicators) {
  using GB = unicode::GraphemeBreak;
  // Pictograph ZWJ pictograph stays one cluster; a third regional indicator breaks.
  auto s = graphemeBreak(GB::extended_pictographic, GB::zwj, 0);
  EXPECT_FALSE(s.boundary);
  // The answer depends on this state, not on the two classes alone: the joiner followed by a
  // pictograph holds together with state 2 and breaks with state 0, as the next checks show.
  EXPECT_EQ(s.state, 2);
  EXPECT_FALSE(graphemeBreak(GB::zwj, GB::extended_pictographic, s.state).boundary);
  EXPECT_TRUE(graphemeBreak(GB::zwj, GB::extended_pictographic, 0).boundary);
  // The first pair joins, and its state records that the pair is complete. Passed on, it makes the
  // same two classes break before a third indicator.
  auto ri = graphemeBreak(GB::regional_indicator, GB::regional_indicator, 0);
  EXPECT_FALSE(ri.boundary);
  EXPECT_TRUE(graphemeBreak(GB::regional_indicator, GB::regional_indicator, ri.state).boundary);
  EXPECT_FALSE(graphemeBreak(GB::prepend, GB::other, 0).boundary);
  EXPECT_TRUE(graphemeBreak(GB::other, GB::other, 0).boundary);
}

TEST(PinMap, RunsAndLookups) {
  PinMap::Map m;
  EXPECT_FALSE(m.get(0));
  EXPECT_FALSE(m.getLastOrNull());
  // Made-up addresses serve as nodes: this test compares them and never reads through them.
  auto* a = reinterpret_cast<PageList::Node*>(0x1000);
  auto* b = reinterpret_cast<PageList::Node*>(0x2000);
  ASSERT_TRUE(m.append(3, {a, 1, 2}));
  // Appending zero bytes must not open a run for the new node, or lookups would find a run that
  // covers no byte.
  ASSERT_TRUE(m.append(0, {b, 0, 0}));
  EXPECT_EQ(m.nodes.size(), 1u);
  ASSERT_TRUE(m.append(2, {b, 4, 5}));
  ASSERT_EQ(m.nodes.size(), 2u);
  // A run stores the index of its first byte. The first append covered bytes 0 to 2, so the second
  // run starts at 3.
  EXPECT_EQ(m.nodes[1].offset, 3u);
  for (std::size_t i = 0; i < 5; ++i) {
    auto p = m.get(i);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->node, i < 3 ? a : b);
    EXPECT_EQ(p->y, i < 3 ? 1 : 4);
    EXPECT_EQ(p->x, i < 3 ? 2 : 5);
  }
  EXPECT_FALSE(m.get(5));
  // Changing the node opens a run even before a byte follows, and setting the same node again adds
  // none: 2 + 1 + 1 + 0 = 4 runs.
  ASSERT_TRUE(m.setNode(a));
  ASSERT_TRUE(m.setNode(b));
  ASSERT_TRUE(m.setNode(b));
  EXPECT_EQ(m.nodes.size(), 4u);
  ASSERT_TRUE(m.append(1, {b, 0, 0}));
  // Two runs now start at offset 5, an empty one for a and then b's. The lookup has to take the
  // later one, which owns the byte.
  EXPECT_EQ(m.get(5)->node, b);
  EXPECT_EQ(m.getLastOrNull()->node, b);
}

TEST(Writers, FixedWriterFailsWhenFull) {
  char buf[4];
  FixedWriter w(buf);
  EXPECT_TRUE(w.write("ab"));
  // Two of the four bytes are free, so "cd" is stored before the write fails. A failed write
  // leaves its first part in the buffer.
  EXPECT_FALSE(w.write("cde"));
  EXPECT_EQ(w.written(), "abcd");
}

}  // namespace
}  // namespace kel::terminal::formatter

namespace kel::terminal::formatter {
namespace formatter_test {

TEST(PageListFormatter, WholeListAndTrailingRows) {
  PageList::Options lo;
  lo.cols = 10;
  lo.rows = 4;
  auto list = PageList::init(lo);
  ASSERT_TRUE(list);
  auto pin = list->getTopLeft(point::Tag::screen);
  *pin.rowAndCell().cell = page::Cell::init('a');
  // The cell was set directly through the pin, so the row has to be marked as written by hand.
  pin.rowAndCell().row->markWritten();
  std::string plain, vt;
  StringWriter wp(plain), wv(vt);
  ASSERT_TRUE(PageListFormatter::init(*list, kPlain).format(wp));
  EXPECT_EQ(plain, "a");
  Options o = kVt;
  // With trimming off, the three empty rows below the text are written as line breaks, where the
  // plain run above gave "a" alone.
  o.trim = false;
  PinMap::Map m;
  auto f = PageListFormatter::init(*list, o);
  f.pin_map = PinMap{&m};
  ASSERT_TRUE(f.format(wv));
  EXPECT_EQ(vt, "a\r\n\r\n\r\n");  // four pending rows: three line breaks
  // The "a" and three breaks of two bytes make 7 bytes, and each needs its point, though the empty
  // rows have no text.
  EXPECT_EQ(m.points.size(), vt.size());
}

}  // namespace
}  // namespace kel::terminal::formatter
