// The screen and terminal formatters over real terminals: the extras byte
// for byte, pin maps that cover every byte, and the attach road (format a
// terminal, replay it into a fresh one, compare).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/format/formatter.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/model/terminal.h"
#include "terminal/terminal_test_util.h"
#include "terminal/vt_corpus.h"

namespace kel::terminal::formatter {
namespace formatter_terminal_test {

using modes::Mode;
using test::printStr;

// A terminal as the session host creates it (cursor blink off, so the
// blink mode holds its default).
std::unique_ptr<Terminal> makeTerm(std::uint16_t cols, std::uint16_t rows) {
  Terminal::Options o;
  o.cols = cols;
  o.rows = rows;
  o.max_scrollback_bytes = 10'000'000;
  o.default_cursor_blink = false;
  auto t = Terminal::init(o);
  return t ? std::move(*t) : nullptr;
}

// The formatter comes in by value and writes into a string that grows as needed. The streamed
// r.error() is evaluated only when the check fails, so a successful result is never asked for its
// error.
std::string formatScreen(ScreenFormatter f) {
  std::string out;
  StringWriter w(out);
  auto r = f.format(w);
  EXPECT_TRUE(r) << errorName(r.error());
  return out;
}

// Builds a formatter that borrows the terminal's active screen. The pointer is read at each format
// call, so a test can change the screen and format again with the same formatter, but the terminal
// has to outlive it. With the default content of none, the output holds the extras alone.
ScreenFormatter screenOf(const Terminal& t, Options o, ScreenFormatter::Extra extra,
                         ScreenFormatter::Content c = ScreenFormatter::Content::none()) {
  ScreenFormatter f;
  f.screen = &t.screen();
  f.opts = o;
  f.content = c;
  f.extra = extra;
  return f;
}

// Formats the terminal in one call and returns the bytes. With pins given, the formatter also
// fills that map, which the caller owns; left null, no map is attached.
std::string formatTerminal(const Terminal& t, Options o, TerminalFormatter::Extra extra,
                           ScreenFormatter::Content c = ScreenFormatter::Content::none(),
                           PinMap::Map* pins = nullptr) {
  TerminalFormatter f;
  f.terminal = &t;
  f.opts = o;
  f.content = c;
  f.extra = extra;
  if (pins) f.pin_map = PinMap{pins};
  std::string out;
  StringWriter w(out);
  auto r = f.format(w);
  EXPECT_TRUE(r) << errorName(r.error());
  return out;
}


// Names one extra and leaves the others at their defaults, so the expected strings hold nothing
// but the cursor's sequences. The same value serves a screen formatter directly and a terminal
// formatter through its screen field.
ScreenFormatter::Extra cursorOnly() { return {.cursor = true}; }

TEST(ScreenFormatter, NothingWithoutContentOrExtrasAndNoExtrasOutsideVt) {
  auto t = makeTerm(10, 3);
  printStr(*t, U"ab");
  EXPECT_EQ(formatScreen(screenOf(*t, kVt, {})), "");
  const auto all = ScreenFormatter::Extra::all();
  // Plain and HTML output drop the extras even when all are asked for, since these are terminal
  // sequences; the text must come out alone.
  EXPECT_EQ(formatScreen(screenOf(*t, kPlain, all, ScreenFormatter::Content::wholeList())), "ab");
  EXPECT_EQ(formatScreen(screenOf(*t, kHtml, all, ScreenFormatter::Content::wholeList())),
            "<div style=\"font-family: monospace; white-space: pre;\">ab</div>");
}

TEST(ScreenFormatter, LinearAndRectangularSelections) {
  auto t = makeTerm(10, 4);
  // Thirty characters in ten columns fill three rows that soft-wrap into each other, which is what
  // lets the unwrap case below join them.
  printStr(*t, U"abcdefghij0123456789ABCDEFGHIJ");
  const Screen& s = t->screen();
  // Turns a column and row of the active area, both counted from 0, into a pin. The result is
  // dereferenced unchecked, so the point has to lie inside the screen.
  auto at = [&](std::uint16_t x, std::uint32_t y) { return *s.pages.pin({point::Tag::active, {x, y}}); };
  // In reading order the selection runs from column 2 of row 0 to column 3 of row 2, both ends
  // included: "cdefghij", all of row 1, then "ABCD".
  const Selection::Untracked ends{at(3, 2), at(2, 0)};  // given backwards
  EXPECT_EQ(formatScreen(screenOf(*t, kPlain, {}, ScreenFormatter::Content::of(Selection(ends, false)))),
            "cdefghij\n0123456789\nABCD");
  Options unwrap = kPlain;
  unwrap.unwrap = true;
  EXPECT_EQ(formatScreen(screenOf(*t, unwrap, {}, ScreenFormatter::Content::of(Selection(ends, false)))),
            "cdefghij0123456789ABCD");
  // As a rectangle the same two corners bound columns 2 to 3 on each of the three rows, so every
  // row gives two characters.
  EXPECT_EQ(formatScreen(screenOf(*t, kPlain, {}, ScreenFormatter::Content::of(Selection(ends, true)))),
            "cd\n23\nCD");
}

TEST(ScreenFormatter, CursorPositionAndOrigin) {
  auto t = makeTerm(20, 8);
  // Row and column count from 1 here, as in the escape sequence, so the cursor is at x 10, y 5
  // counted from 0.
  t->setCursorPos(6, 11);
  auto f = screenOf(*t, kVt, cursorOnly());
  EXPECT_EQ(formatScreen(f), "\033[6;11H");
  // The origin is an x and a y counted from 0. Column 10 - 2 + 1 = 9 and row 5 - 3 + 1 = 3 give
  // "3;9". An origin beyond the cursor would give numbers below 1, so both are clamped to 1.
  f.cursor_origin = {2, 3};
  EXPECT_EQ(formatScreen(f), "\033[3;9H");
  f.cursor_origin = {12, 7};  // cursor above and left of the origin
  EXPECT_EQ(formatScreen(f), "\033[1;1H");
}

// A cursor position sequence can't express a pending wrap: it puts the cursor on the last column
// with the wrap cleared. The formatter has to print something in that column again, and what it
// prints depends on the cell there.
TEST(ScreenFormatter, PendingWrapIsReproduced) {
  {  // over a letter: the letter is printed again
    auto t = makeTerm(5, 3);
    printStr(*t, U"abcde");
    ASSERT_TRUE(t->screen().cursor.pending_wrap);
    EXPECT_EQ(formatScreen(screenOf(*t, kVt, cursorOnly())), "\033[1;5He");
  }
  {  // over a blank cell: a space enters the wrap, then is erased
    auto t = makeTerm(5, 3);
    t->setCursorPos(2, 5);
    // Set by hand, because a cursor move alone leaves no pending wrap and printing would fill the
    // cell. The expected bytes save the cursor after the space and restore it after the erase, so
    // the wrap state survives the erase.
    t->screen().cursor.pending_wrap = true;
    EXPECT_EQ(formatScreen(screenOf(*t, kVt, cursorOnly())), "\033[2;5H \0337\033[X\0338");
  }
  {  // on the second half of a wide character: one column left, whole character
    auto t = makeTerm(6, 3);
    // The wide character takes columns 5 and 6 and the cursor rests on 6. Printing from column 6
    // could not rebuild it, so the output moves to column 5 and writes the whole character.
    printStr(*t, U"abcd漢");
    ASSERT_TRUE(t->screen().cursor.pending_wrap);
    EXPECT_EQ(formatScreen(screenOf(*t, kVt, cursorOnly())), "\033[1;5H漢");
  }
  {  // a wrap column left of the cursor does not count as pending
    auto t = makeTerm(5, 3);
    printStr(*t, U"abcde");
    auto f = screenOf(*t, kVt, cursorOnly());
    f.wrap_column = 3;
    EXPECT_EQ(formatScreen(f), "\033[1;5H");
  }
}

TEST(ScreenFormatter, PenLinkProtectionKeyboardAndCharsets) {
  auto t = makeTerm(10, 3);
  Screen& s = t->screen();
  // This formatter and the two below keep pointing at the same screen, so every later check
  // formats whatever state the lines before it have set.
  auto charsets = screenOf(*t, kVt, {.charsets = true});
  EXPECT_EQ(formatScreen(charsets), "");  // defaults write nothing
  s.charset.charsets[0] = Screen::Charset::dec_special;
  EXPECT_EQ(formatScreen(charsets), "\033(0");
  s.charset.charsets[0] = Screen::Charset::utf8;
  s.charset.charsets[1] = Screen::Charset::dec_special;
  s.charset.charsets[2] = Screen::Charset::british;
  // ASCII counts as a setting of its own: G3 is written as "B", while the utf8 slot G0 writes
  // nothing.
  s.charset.charsets[3] = Screen::Charset::ascii;
  s.charset.gl = Screen::Slot::G1;
  s.charset.gr = Screen::Slot::G3;
  // The slots come first, G1 to G3 by their introducers ")", "*" and "+", then the two shifts: SO
  // puts G1 in the left half and ESC | puts G3 in the right half.
  EXPECT_EQ(formatScreen(charsets), "\033)0\033*A\033+B\016\033|");
  s.charset.gl = Screen::Slot::G3;
  s.charset.gr = Screen::Slot::G1;
  EXPECT_EQ(formatScreen(charsets), "\033)0\033*A\033+B\033o\033~");

  auto keyboard = screenOf(*t, kVt, {.kitty_keyboard = true});
  EXPECT_EQ(formatScreen(keyboard), "");
  s.kitty_keyboard = {};
  EXPECT_EQ(formatScreen(keyboard), "");
  // Two entries are pushed but just the top one, 1, is written, as a set and not a push; the 3
  // below it doesn't reach the output.
  s.kitty_keyboard.push(3);
  s.kitty_keyboard.push(1);
  EXPECT_EQ(formatScreen(keyboard), "\033[=1;1u");

  auto pen = screenOf(*t, kVt, {.style = true, .hyperlink = true, .protection = true});
  // The style section begins with a reset even for a default pen, so the replayed pen doesn't
  // depend on what came before. No link and no protection write nothing.
  EXPECT_EQ(formatScreen(pen), "\033[0m");
  s.cursor.style.setFlag(style::kBold, true);
  ASSERT_TRUE(s.manualStyleUpdate());
  ASSERT_TRUE(s.setHyperlink({std::string("k"), "https://e.x/"}));
  s.cursor.protected_ = true;
  EXPECT_EQ(formatScreen(pen), "\033[0m\033[1m\033]8;id=k;https://e.x/\033\\\033[1\"q");
  // A numeric id is internal to the terminal, so the link is written without an id parameter,
  // unlike the string id "k" above.
  ASSERT_TRUE(s.setHyperlink({std::uint32_t{7}, "https://e.x/"}));
  s.cursor.protected_ = false;
  EXPECT_EQ(formatScreen(pen), "\033[0m\033[1m\033]8;;https://e.x/\033\\");
}

TEST(ScreenFormatter, PinMapCoversEveryByteAcrossPages) {
  // Enough rows that the list spans several pages.
  auto t = makeTerm(200, 5);
  std::u32string text;
  for (int i = 0; i < 3000; ++i) text += U"line " + std::u32string(1, U'a' + i % 26) + U"\n";
  printStr(*t, text);
  // Guards the test itself: if the rows fitted in one page, the checks across pages would prove
  // nothing.
  ASSERT_NE(t->screen().pages.first(), t->screen().pages.last());
  PinMap::Map pins;
  auto f = screenOf(*t, kVt, ScreenFormatter::Extra::all(), ScreenFormatter::Content::wholeList());
  f.pin_map = PinMap{&pins};
  const std::string out = formatScreen(f);
  EXPECT_EQ(pins.points.size(), out.size());
  EXPECT_GE(pins.nodes.size(), 2u);
  // The extras stand for the last content byte's page: no run of their own.
  std::size_t page_count = 0;
  for (auto* n = t->screen().pages.first(); n; n = n->next) ++page_count;
  EXPECT_EQ(pins.nodes.size(), page_count);
}

TEST(TerminalFormatter, NothingSelectedWritesNothingAndPlainIsContentOnly) {
  auto t = makeTerm(10, 3);
  printStr(*t, U"hi");
  t->pwd = "file:///tmp";
  EXPECT_EQ(formatTerminal(*t, kVt, {}), "");
  EXPECT_EQ(formatTerminal(*t, kPlain, TerminalFormatter::kAll, ScreenFormatter::Content::wholeList()),
            "hi");
}

TEST(TerminalFormatter, Palette) {
  auto t = makeTerm(10, 3);
  // One entry is changed, yet the section writes the whole palette, so the receiver's own colours
  // can't show through.
  t->colors.palette.current[1] = {0xCD, 0x00, 0x00};
  const std::string vt = formatTerminal(*t, kVt, {.palette = true});
  EXPECT_NE(vt.find("\033]4;1;rgb:cd/00/00\033\\"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // output begins with entry 0.
  EXPECT_EQ(vt.rfind("\033]4;0;", 0), 0u);
  std::size_t osc = 0;
  for (std::size_t i = vt.find("\033]4;"); i != std::string::npos; i = vt.find("\033]4;", i + 1)) ++osc;
  EXPECT_EQ(osc, 256u);

  const std::string html = formatTerminal(*t, kHtml, TerminalFormatter::kAll);
  ASSERT_EQ(html.rfind("<style>:root{", 0), 0u);
  EXPECT_EQ(html.substr(html.size() - 9), "}</style>");
  EXPECT_NE(html.find("--vt-palette-1: #cd0000;"), std::string::npos);
  std::size_t decl = 0;
  // No content is selected, so each match is a declaration in the style block and not a cell's
  // reference to a variable.
  for (std::size_t i = html.find("--vt-palette-"); i != std::string::npos;
       i = html.find("--vt-palette-", i + 1))
    ++decl;
  EXPECT_EQ(decl, 256u);
  EXPECT_EQ(formatTerminal(*t, kPlain, {.palette = true}), "");
}

TEST(TerminalFormatter, ModesTabstopsRegionKeyboardPwd) {
  auto t = makeTerm(20, 24);
  const TerminalFormatter::Extra modes{.modes = true};
  EXPECT_EQ(formatTerminal(*t, kVt, modes), "");
  t->modes.set(Mode::insert, true);
  t->modes.set(Mode::cursor_visible, false);
  // Synchronized output is set but must not appear in the result: replayed, it would have the
  // receiver hold back its drawing.
  t->modes.set(Mode::synchronized_output, true);
  EXPECT_EQ(formatTerminal(*t, kVt, modes), "\033[4h\033[?25l");
  EXPECT_EQ(formatTerminal(*t, kHtml, TerminalFormatter::kAll).find("\033"), std::string::npos);

  const TerminalFormatter::Extra tabs{.tabstops = true};
  // In 20 columns the default stops are at columns 9 and 17. All stops are cleared, the cursor
  // visits each column to set it again, and a final home undoes that movement. Without stops the
  // clear is still written, or the receiver would keep its defaults.
  EXPECT_EQ(formatTerminal(*t, kVt, tabs), "\033[3g\033[9G\033H\033[17G\033H\033[H");
  t->tabClear(Terminal::TabClear::all);
  EXPECT_EQ(formatTerminal(*t, kVt, tabs), "\033[3g\033[H");

  const TerminalFormatter::Extra region{.scrolling_region = true};
  EXPECT_EQ(formatTerminal(*t, kVt, region), "");
  t->setTopAndBottomMargin(3, 11);
  EXPECT_EQ(formatTerminal(*t, kVt, region), "\033[3;11r");

  const TerminalFormatter::Extra tail{.pwd = true, .keyboard = true};
  EXPECT_EQ(formatTerminal(*t, kVt, tail), "");
  t->flags |= Terminal::kModifyOtherKeys2;
  t->pwd = "file://h/tmp";
  // The keyboard sequence comes before the directory, whatever the order of the fields in the
  // extras.
  EXPECT_EQ(formatTerminal(*t, kVt, tail), "\033[>4;2m\033]7;file://h/tmp\033\\");
}

TEST(TerminalFormatter, OriginModeCursorIsRelativeToTheMargins) {
  auto t = makeTerm(80, 24);
  t->modes.set(Mode::enable_left_and_right_margin, true);
  t->setTopAndBottomMargin(3, 24);
  t->setLeftAndRightMargin(4, 80);
  const TerminalFormatter::Extra e{.modes = true, .scrolling_region = true, .screen = cursorOnly()};
  // This call takes x and y from 0, so the cursor is at row 6, column 11. With origin mode on and
  // margins from row 3 and column 4, that becomes 6 - 3 + 1 = 4 and 11 - 4 + 1 = 8. The cursor is
  // written last because setting margins homes it.
  t->screen().cursorAbsolute(10, 5);
  EXPECT_EQ(formatTerminal(*t, kVt, e), "\033[?69h\033[3;24r\033[4;80s\033[6;11H");
  t->modes.set(Mode::origin, true);
  EXPECT_EQ(formatTerminal(*t, kVt, e), "\033[?6h\033[?69h\033[3;24r\033[4;80s\033[4;8H");
  // Without both sections the cursor is absolute.
  EXPECT_EQ(formatTerminal(*t, kVt, {.modes = true, .screen = cursorOnly()}), "\033[?6h\033[?69h\033[6;11H");
}

TEST(TerminalFormatter, PendingWrapRightOfTheMarginCountsAgainstTheLastColumn) {
  auto t = makeTerm(10, 4);
  // Left and right margins have an effect only while this mode is on, so it is set before them,
  // and the expected output keeps the same order.
  t->modes.set(Mode::enable_left_and_right_margin, true);
  t->setLeftAndRightMargin(1, 5);
  // Column 10 is beyond the right margin 5, so the wrap is pending against the screen's last
  // column and must still be reproduced.
  t->setCursorPos(2, 10);
  t->screen().cursor.pending_wrap = true;
  const TerminalFormatter::Extra e{.modes = true, .scrolling_region = true, .screen = cursorOnly()};
  EXPECT_EQ(formatTerminal(*t, kVt, e), "\033[?69h\033[1;5s\033[2;10H \0337\033[X\0338");
  // Inside the margins the right margin is the wrap column.
  t->setCursorPos(2, 5);
  t->screen().cursor.pending_wrap = true;
  EXPECT_EQ(formatTerminal(*t, kVt, e), "\033[?69h\033[1;5s\033[2;5H \0337\033[X\0338");
}

TEST(TerminalFormatter, OnlyTheActiveScreenIsWritten) {
  auto t = makeTerm(10, 3);
  printStr(*t, U"primary");
  ASSERT_TRUE(t->switchScreenMode(Terminal::SwitchScreenMode::mode_1049, true));
  printStr(*t, U"alt");
  // "primary" leaves the cursor at x 7. "alt" then fills the last three columns, so the output
  // skips seven blanks, writes the text, and reprints the "t" at column 10 for the pending wrap.
  const std::string out = formatTerminal(*t, kVt, {.screen = cursorOnly()},
                                         ScreenFormatter::Content::wholeList());
  // The alternate screen's cursor starts where the primary one was.
  EXPECT_EQ(out, "\033[7Calt\033[1;10Ht");
}

TEST(TerminalFormatter, PinMapHasOnePointPerByte) {
  auto t = makeTerm(20, 6);
  printStr(*t, U"one\ntwo\nthree");
  // Margins, directory and mode are set so that the VT form writes bytes which belong to no cell;
  // these need a point in the map as well.
  t->setTopAndBottomMargin(2, 5);
  t->pwd = "file:///x";
  t->modes.set(Mode::insert, true);
  for (Emit e : {Emit::vt, Emit::html, Emit::plain}) {
    PinMap::Map pins;
    const std::string out = formatTerminal(*t, Options::preset(e), TerminalFormatter::kAll,
                                           ScreenFormatter::Content::wholeList(), &pins);
    EXPECT_EQ(pins.points.size(), out.size()) << static_cast<int>(e);
    // The palette block stands for the top-left cell.
    auto first = pins.get(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->x, 0);
    EXPECT_EQ(first->y, 0);
  }
}

// ---- the attach road ------------------------------------------------------

using stream_terminal::TerminalStream;

// Runs the bytes through the real stream parser into a new terminal. The stream is local and ends
// here; what it did stays in the terminal returned.
std::unique_ptr<Terminal> fed(std::string_view bytes, std::uint16_t cols, std::uint16_t rows) {
  auto t = makeTerm(cols, rows);
  TerminalStream s(stream::Options{}, *t);
  s.nextSlice(bytes);
  return t;
}

std::string attachReplay(const Terminal& t) {
  // Trimming is switched on over the VT preset, so blanks at row ends aren't sent to the attaching
  // terminal.
  Options o = kVt;
  o.trim = true;
  return formatTerminal(t, o, TerminalFormatter::kAttachReplay, ScreenFormatter::Content::wholeList());
}

std::string plainText(const Terminal& t) {
  return formatTerminal(t, kPlain, {}, ScreenFormatter::Content::wholeList());
}

// The parameter is a C string that becomes a string view, so the input stops at its first zero
// byte.
class AttachRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(AttachRoundTrip, ReplayRebuildsTheSameScreen) {
  constexpr std::uint16_t kCols = 40, kRows = 8;
  auto t1 = fed(GetParam(), kCols, kRows);
  const std::string replay = attachReplay(*t1);
  // The second terminal needs the same size: the replay holds absolute positions, and its rows
  // would wrap elsewhere at another width.
  auto t2 = fed(replay, kCols, kRows);

  const auto& c1 = t1->screen().cursor;
  const auto& c2 = t2->screen().cursor;
  EXPECT_EQ(plainText(*t2), plainText(*t1));
  EXPECT_EQ(c2.x, c1.x);
  EXPECT_EQ(c2.y, c1.y);
  EXPECT_EQ(c2.pending_wrap, c1.pending_wrap);
  EXPECT_TRUE(c2.style == c1.style);
  // The second replay must match the first byte for byte. This also catches differences in modes,
  // margins or other replayed state that the comparisons above don't look at.
  EXPECT_EQ(attachReplay(*t2), replay);
}

INSTANTIATE_TEST_SUITE_P(Corpus, AttachRoundTrip, ::testing::ValuesIn(kel::test::kVtCorpus));

}  // namespace
}  // namespace kel::terminal::formatter
