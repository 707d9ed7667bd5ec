// Printing that must match what the program drew and what its line editor
// believes: DEL in ground text, regional indicators outside grapheme
// clustering, variation selectors after keycap bases, and the width of every
// code point against the C library's wcwidth.
#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <string>
#include <vector>

#include "terminal/stream_terminal_fixture.h"
#include "terminal/format/formatter.h"
#include "terminal/terminal_test_util.h"

namespace kel::terminal {
namespace print_fidelity_test {

using kel::test::HandlerFixture;
using test::rowText;

struct Repro {
  const char* name;
  std::uint16_t cols;
  std::string bytes;
  std::string row0;
  std::uint16_t cursor_x;
};

const Repro kRepros[] = {
    {"del between letters", 10, "x\x7fy|", "xy|", 3},
    {"del after utf8 text", 10, "\xc3\xa9\x7f" "a\x7f\x7f", "\xc3\xa9" "a", 2},
    {"del under dec special graphics", 10, "\x1b(0q\x7fq\x1b(B", "\xe2\x94\x80\xe2\x94\x80", 2},
    {"del alone", 10, "\x7f", "", 0},
    {"flag in an edited line", 20,
     "$ echo \xf0\x9f\x87\xab\xf0\x9f\x87\xb7 ok\r\x1b[8C\x1b[1@X",
     "$ echo \xf0\x9f\x87\xabX\xf0\x9f\x87\xb7 ok", 9},
    {"flag pair clustered", 10, "\x1b[?2027h\xf0\x9f\x87\xab\xf0\x9f\x87\xb7|",
     "\xf0\x9f\x87\xab\xf0\x9f\x87\xb7|", 3},
    {"keycap one", 10, "1\xef\xb8\x8f\xe2\x83\xa3|", "1\xef\xb8\x8f\xe2\x83\xa3|", 2},
    {"keycap hash and star", 10, "#\xef\xb8\x8f\xe2\x83\xa3*\xef\xb8\x8f\xe2\x83\xa3",
     "#\xef\xb8\x8f\xe2\x83\xa3*\xef\xb8\x8f\xe2\x83\xa3", 2},
    {"text selector after digit", 10, "7\xef\xb8\x8e.", "7\xef\xb8\x8e.", 2},
    {"selector after a letter dropped", 10, "a\xef\xb8\x8f.", "a.", 2},
};

TEST(PrintFidelity, ReproducersWholeAndByteByByte) {
  for (const Repro& r : kRepros) {
    SCOPED_TRACE(r.name);
    HandlerFixture whole(r.cols, 2);
    whole.feed(r.bytes);
    EXPECT_EQ(rowText(whole.t->screen(), 0), r.row0);
    EXPECT_EQ(whole.t->screen().cursor.x, r.cursor_x);
    EXPECT_EQ(whole.t->screen().cursor.y, 0);
    HandlerFixture bytes(r.cols, 2);
    for (char c : r.bytes) bytes.feed(std::string_view(&c, 1));
    EXPECT_EQ(kel::test::describe(*bytes.t), kel::test::describe(*whole.t));
    whole.t->screen().assertIntegrity();
  }
}

std::string formatWhole(const Terminal& t, formatter::Options o) {
  formatter::ScreenFormatter f;
  f.screen = &t.screen();
  f.opts = o;
  f.content = formatter::ScreenFormatter::Content::wholeList();
  std::string out;
  formatter::StringWriter w(out);
  auto r = f.format(w);
  EXPECT_TRUE(r) << errorName(r.error());
  return out;
}

// The three output forms give back the selector of a keycap, and the VT
// form replayed into a fresh terminal rebuilds the same cells.
TEST(PrintFidelity, FormattersKeepTheKeycapSelector) {
  const std::string keycaps = "1\xef\xb8\x8f\xe2\x83\xa3#\xef\xb8\x8f\xe2\x83\xa3";
  HandlerFixture f(10, 2);
  f.feed(keycaps);
  formatter::Options vt_replay = formatter::kVt;
  vt_replay.reconstruct_graphemes = true;
  struct Case {
    const char* name;
    formatter::Options opts;
    std::string want;
  };
  const Case cases[] = {
      {"plain", formatter::kPlain, keycaps},
      {"vt", formatter::kVt, keycaps},
      {"vt replay", vt_replay, keycaps},
      {"html", formatter::kHtml, "1&#65039;&#8419;#&#65039;&#8419;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = formatWhole(*f.t, c.opts);
    EXPECT_NE(out.find(c.want), std::string::npos) << out;
    if (c.opts.emit != formatter::Emit::vt) continue;
    HandlerFixture replay(10, 2);
    replay.feed(out);
    EXPECT_EQ(kel::test::describe(*replay.t), kel::test::describe(*f.t));
  }
}

// Columns the engine gives one code point in the default mode, measured by
// printing it after a letter (a zero-width code point joins the letter).
int engineWidth(Terminal& t, std::uint32_t cp) {
  t.carriageReturn();
  EXPECT_TRUE(t.print('a').has_value());
  EXPECT_TRUE(t.print(cp).has_value());
  return t.screen().cursor.x - 1;
}

// Where the engine is meant to count otherwise than the C library. Beyond
// these, a code point the C library does not know (wcwidth -1: unassigned in
// its Unicode version, or the line and paragraph separators) still takes the
// cells the engine's own tables give it, since a screen cannot print nothing
// for a character a program sent.
struct Intended {
  std::uint32_t first, last;
  int engine, libc;
  const char* reason;
};
constexpr Intended kIntended[] = {
    {0x115F, 0x115F, 0, 2, "Hangul choseong filler: only opens a syllable, takes no column itself"},
    {0x3164, 0x3164, 0, 2, "Hangul filler: default ignorable, drawn as nothing"},
    {0x3248, 0x324F, 1, 2, "circled numbers on black squares: East Asian ambiguous, narrow as every ambiguous one"},
    {0x4DC0, 0x4DFF, 1, 2, "Yijing hexagrams: neutral width in the engine's Unicode data, wide in the C library's"},
    {0xFFA0, 0xFFA0, 0, 1, "halfwidth Hangul filler: default ignorable, drawn as nothing"},
    {0xFFF9, 0xFFFB, 1, 0, "interlinear annotation controls: the engine's tables give them a column"},
    {0x13430, 0x13438, 1, 0, "Egyptian hieroglyph format controls: the engine's tables give them a column"},
};

TEST(PrintFidelity, WidthsAgreeWithTheCLibrary) {
  const char* old = std::setlocale(LC_CTYPE, nullptr);
  const std::string saved = old ? old : "C";
  ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  auto t = test::makeTerm(8, 2);
  std::vector<bool> used(std::size(kIntended));
  int unexpected = 0;
  for (std::uint32_t cp = 0xA0; cp <= 0x3FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;  // no code point of text
    const int engine = engineWidth(*t, cp);
    const int libc = ::wcwidth(static_cast<wchar_t>(cp));
    if (engine == libc || libc < 0) continue;
    bool listed = false;
    for (std::size_t i = 0; i < std::size(kIntended); ++i) {
      const Intended& d = kIntended[i];
      if (cp < d.first || cp > d.last) continue;
      listed = d.engine == engine && d.libc == libc;
      used[i] = used[i] || listed;
    }
    if (!listed && ++unexpected <= 20)
      ADD_FAILURE() << fmt::format("U+{:04X}: engine {} columns, wcwidth {}", cp, engine, libc);
  }
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_EQ(unexpected, 0);
  for (std::size_t i = 0; i < std::size(kIntended); ++i)
    EXPECT_TRUE(used[i]) << fmt::format("U+{:04X} no longer differs: {}", kIntended[i].first, kIntended[i].reason);
  // Regional indicators, the reason for the check: one column each.
  EXPECT_EQ(engineWidth(*t, 0x1F1E6), 1);
  EXPECT_EQ(engineWidth(*t, 0x1F1FF), 1);
}

}  // namespace
}  // namespace kel::terminal
