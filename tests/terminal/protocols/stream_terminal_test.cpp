#include "terminal/protocols/stream_terminal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal/log_capture.h"
#include "terminal/primitives/history_budget.h"
#include "terminal/stream_terminal_fixture.h"
#include "terminal/vt_corpus.h"

namespace kel::test {
namespace stream_terminal_test {

using terminal::Terminal;
using terminal::stream_terminal::Handler;
namespace modes = terminal::modes;
namespace style = terminal::style;
namespace page = terminal::page;

struct ReplyCase {
  const char* input;
  const char* reply;
};

// Requests with the replies a real terminal gives, byte for byte. Each runs on
// a fresh 20x6 terminal with XTCHECKSUM reports allowed and a terminfo name.
constexpr ReplyCase kReplies[] = {
    {"\033[4h\033[4$p", "\033[4;1$y"},
    {"\033[?4$p", "\033[?4;2$y"},
    {"\033[?2004h\033[?2004$p", "\033[?2004;1$y"},
    {"\033[12$p\033[?25$p\033[?1$p", "\033[12;1$y\033[?25;1$y\033[?1;2$y"},
    {"\033[13$p\033[?117$p\033[117$p", "\033[13;4$y\033[?117;4$y\033[117;0$y"},
    {"\033[?9999$p", "\033[?9999;0$y"},
    {"\033[?5522$p", "\033[?5522;0$y"},
    {"\033[5n", "\033[0n"},
    {"\033[4;10H\033[6n", "\033[4;10R"},
    // origin mode with a scrolling region: reported relative to the region
    {"\033[?69h\033[3;6r\033[6;20s\033[?6h\033[2;5H\033[6n\033[?6n", "\033[2;5R\033[?2;5;1R"},
    {"\033[?2033h", "\033[?999;1n"},
    {"\033[?998n", "\033[?999;1n"},
    {"\033[>q", "\033P>|devudaduza\033\\"},
    {"\033[?u", "\033[?0u"},
    {"\033[>5u\033[?u", "\033[?5u"},
    {"\033[>1u\033[>2u\033[=4;2u\033[?u\033[<u\033[?u", "\033[?6u\033[?1u"},
    {"\033P$qm\033\\", "\033P1$r0m\033\\"},
    {"\033[1;4:3;91;48;2;1;2;3m\033P$qm\033\\", "\033P1$r0;1;4:3;91;48:2::1:2:3m\033\\"},
    {"\033[2;3;53;38;5;200;100m\033P$qm\033\\", "\033P1$r0;2;3;53;38:5:200;100m\033\\"},
    {"\033P$qx\033\\", "\033P0$r\033\\"},
    {"\033P$qxyz\033\\", ""},
    {"\033P$qs\033\\", "\033P0$r\033\\"},
    {"\033[?69h\033[3;12s\033P$qs\033\\", "\033P1$r3;12s\033\\"},
    {"\033[2;5r\033P$qr\033\\", "\033P1$r2;5r\033\\"},
    {"\033[6 q\033P$q q\033\\", "\033P1$r6 q\033\\"},
    {"\033[3 q\033P$q q\033\\", "\033P1$r3 q\033\\"},
    {"\033P+q544E\033\\", "\033P1+r544E=787465726D2D64657669766164\033\\"},
    {"\033P+q636f6c6f7273\033\\", "\033P1+r636F6C6F7273=323536\033\\"},
    {"\033P+q6B6E6F776E;436F;;61\033\\", "\033P1+r436F=323536\033\\"},
    {"\033P+q616D;5463\033\\", "\033P1+r616D\033\\\033P1+r5463\033\\"},
    {"\033Pxq\033\\\033P$$q\033\\", ""},
    {"A\033[7;1;1;1;1;1*y", "\033P7!~FFBF\033\\"},
    {"\033[1#yA\033[0;1;1;1;1;1*y", "\033P0!~0041\033\\"},
    {"\033[0;1;3;1;2;1*y", "\033P0!~0000\033\\"},
    {"\033]4;1;#102030\x07\033]4;1;?\x07", "\033]4;1;rgb:1010/2020/3030\x07"},
    {"\033]4;1;#102030\033\\\033]104\033\\\033]4;1;?\033\\", "\033]4;1;rgb:cdcd/0000/0000\033\\"},
    {"\033]11;?\033\\", ""},
    {"\033]11;#0a0b0c\033\\\033]11;?\033\\", "\033]11;rgb:0a0a/0b0b/0c0c\033\\"},
    {"\033]4;2;#ff8000\x07\033]21;foreground=?;2=?;cursor_text=?\x07", "\033]21;foreground=;2=rgb:ff/80/00\x07"},
    {"\033]2;hi\x07\033[21t", "\033]lhi\033\\"},
    {"\033[c\033[>c\033[=c\033[18t\005", ""},
};

TEST(StreamTerminalReplies, ByteForByte) {
  for (const auto& c : kReplies) {
    HandlerFixture f;
    f.s.handler.xt_checksum_report = true;
    f.s.handler.title_report = true;
    f.s.handler.terminfo_name = "xterm-devivad";
    EXPECT_EQ(f.ask(c.input), c.reply) << testing::PrintToString(std::string(c.input));
    EXPECT_FALSE(f.s.handler.semantic_failure);
  }
}

// The session host installs only desktop_notification: requests still take
// effect on the terminal, nothing is answered and nothing fails.
TEST(StreamTerminalReplies, SessionHostConfigurationAnswersNothing) {
  HandlerFixture recorded;
  recorded.s.handler.xt_checksum_report = true;
  HandlerFixture host(20, 6, false);
  int notes = 0;
  host.s.handler.effects.desktop_notification = [&](Handler&, const terminal::osc::ShowDesktopNotification& n) {
    EXPECT_EQ(n.title, "t");
    ++notes;
  };
  host.s.handler.xt_checksum_report = true;
  for (const auto& c : kReplies) {
    recorded.feed(c.input);
    host.feed(c.input);
  }
  host.feed("\033]777;notify;t;b\x07\033]7501;?\x07");
  // An unfinished XTGETTCAP holds a buffer that the handler frees with itself.
  host.feed("\033P+q6162");
  EXPECT_EQ(notes, 1);
  EXPECT_FALSE(host.s.handler.semantic_failure);
  EXPECT_EQ(describe(*host.t), describe(*recorded.t));
}

TEST(StreamTerminalReplies, HooksShapeTheAnswers) {
  HandlerFixture f;
  const terminal::device_attributes::Primary::Feature features[] = {
      terminal::device_attributes::Primary::Feature::ansi_color,
      terminal::device_attributes::Primary::Feature::clipboard};
  f.s.handler.effects.device_attributes = [&](Handler&) {
    terminal::device_attributes::Attributes a;
    a.primary.features = features;
    a.secondary = {terminal::device_attributes::DeviceType::vt220, 10, 0};
    a.tertiary.unit_id = 0x1A2B;
    return a;
  };
  EXPECT_EQ(f.ask("\033[c\033[>c\033[=c"), "\033[?62;22;52c\033[>1;10;0c\033P!|00001A2B\033\\");

  std::string answer(255, 'a');
  f.s.handler.effects.enquiry = [&](Handler&) { return std::string_view(answer); };
  EXPECT_EQ(f.ask("\005"), answer);
  answer += 'a';
  EXPECT_EQ(f.ask("\005"), "");

  std::string version = "kel 1.0";
  f.s.handler.effects.xtversion = [&](Handler&) { return std::string_view(version); };
  EXPECT_EQ(f.ask("\033[>q"), "\033P>|kel 1.0\033\\");
  version.assign(300, 'v');
  EXPECT_EQ(f.ask("\033[>q"), "");

  // Paste events exist only for a host that reads the clipboard.
  f.s.handler.effects.clipboard_read = [](Handler&, const terminal::clipboard::Read&) {};
  EXPECT_EQ(f.ask("\033[?5522h\033[?5522$p"), "\033[?5522;1$y");

  f.s.handler.effects.color_scheme = [](Handler&) { return std::optional(Handler::ColorScheme::dark); };
  EXPECT_EQ(f.ask("\033[?996n"), "\033[?997;1n");

  std::vector<terminal::osc::parsers::program_status::State> statuses;
  f.s.handler.effects.program_status = [&](Handler&, const terminal::osc::parsers::program_status::Report& r) {
    statuses.push_back(r.state);
  };
  EXPECT_EQ(f.ask("\033]7501;?\x07"), "\033]7501;?\x07");
  EXPECT_EQ(f.ask("\033]7501;?\033\\"), "\033]7501;?\033\\");
  f.feed("\033]7501;state=working\x07");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0], terminal::osc::parsers::program_status::State::working);

  terminal::size_report::Size size{10, 20, 6, 20};
  f.s.handler.effects.size = [&](Handler&) { return std::optional(size); };
  EXPECT_EQ(f.ask("\033[18t"), "\033[8;6;20t");
  EXPECT_EQ(f.ask("\033[?2048h"), "\033[48;6;20;120;200t");
  // Each reply leaves in one write.
  f.writes = 0;
  f.feed("\033]4;1;?;2;?\x07");
  EXPECT_EQ(f.writes, 1);
}

TEST(StreamTerminalReplies, ColorCommandsGoToTheHostFirst) {
  HandlerFixture f;
  std::array<terminal::native_color::Operation, terminal::native_color::kMaxOperations> storage;
  std::vector<terminal::native_color::Command> seen;
  f.s.handler.effects.color_command = Handler::ColorCommand{
      [&](Handler&, const terminal::native_color::Command& c) { seen.push_back(c); }, &storage};
  f.feed("\033]4;1;#010203\x07");
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(f.ask("\033]4;1;?;2;#000000\033\\"), "\033]4;1;rgb:0101/0202/0303\033\\");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].family, terminal::native_color::Family::palette);
  EXPECT_EQ(seen[0].terminator, terminal::native_color::Terminator::st);
  ASSERT_EQ(seen[0].operations.size(), 2u);
  EXPECT_EQ(seen[0].operations[0].kind, terminal::native_color::OperationKind::query);

  // The stream that owns the handler is its span source: the command covers
  // the whole OSC.
  seen.clear();
  const std::string prefix = "ab";
  const std::string osc = "\033]4;1;?\x07";
  f.feed(prefix);
  const std::uint64_t base = f.s.positions.base;
  f.feed(osc);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].span.start, base);
  EXPECT_EQ(seen[0].span.end, base + osc.size());

  // The colour-scheme query goes to the host; only the scheme hook answers.
  seen.clear();
  EXPECT_EQ(f.ask("\033[?996n"), "");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].family, terminal::native_color::Family::scheme);
  EXPECT_EQ(seen[0].terminator, terminal::native_color::Terminator::csi);
}

// ---- modes -----------------------------------------------------------------

TEST(StreamTerminalModes, SideEffects) {
  HandlerFixture f;
  Terminal& t = *f.t;
  int holds = 0;
  bool last_hold = false;
  f.s.handler.effects.render_hold = [&](Handler&, bool on) {
    ++holds;
    last_hold = on;
  };
  f.feed("\033[?2026h\033[?2026h");
  EXPECT_EQ(holds, 1);
  EXPECT_TRUE(last_hold);
  EXPECT_EQ(f.ask("\033[?2026$p"), "\033[?2026;1$y");
  f.feed("\033[?2026s\033[?2026r");  // saved equals current: nothing
  EXPECT_EQ(holds, 1);

  f.feed("\033[?3h");  // mode 40 off: refused
  EXPECT_FALSE(t.modes.get(modes::Mode::_132_column));
  EXPECT_EQ(t.cols, 20);
  f.feed("abc\033[?40h\033[?3h");
  EXPECT_EQ(t.cols, 132);
  EXPECT_EQ(t.screen().cursor.x, 0);
  EXPECT_EQ(describe(t).find("97"), std::string::npos);  // the screen was cleared

  f.feed("\033[?1006h\033[?1005l");
  EXPECT_EQ((t.flags >> Terminal::kMouseFormatShift) & 7u, 0u);
  f.feed("\033[?1002h");
  EXPECT_EQ((t.flags >> Terminal::kMouseEventShift) & 7u, 3u);
  f.feed("\033[?1000l");
  EXPECT_EQ((t.flags >> Terminal::kMouseEventShift) & 7u, 0u);

  f.feed("\033[?1049h");
  EXPECT_EQ(t.screens.active, t.screens.get(terminal::ScreenSet::Key::alternate));
  f.feed("\033[?1049l");
  EXPECT_EQ(t.screens.active, t.screens.get(terminal::ScreenSet::Key::primary));

  // save and restore of an ordinary mode applies its side effects again
  f.feed("\033[?6s\033[?6h\033[5;5H\033[?6r");
  EXPECT_FALSE(t.modes.get(modes::Mode::origin));
  EXPECT_EQ(t.screen().cursor.x, 0);
  EXPECT_EQ(t.screen().cursor.y, 0);
}

// The system's own reports from programs (a resume report, a session plan)
// are not the terminal's business: the standard handler changes nothing,
// answers nothing and logs nothing for them.
TEST(StreamTerminalModes, ProgramResumeAndSessionPlansLeaveTheTerminalAlone) {
  HandlerFixture f;
  f.feed("abc");
  const std::string before = describe(*f.t);
  LogCapture logs;
  EXPECT_EQ(f.ask("\033]7577;pid=1:time=2:clear=1:mac=x\x07\033]7727;{}\x07\033]7727;{\"a\":1}\033\\"), "");
  EXPECT_EQ(describe(*f.t), before);
  EXPECT_TRUE(logs.lines().empty());
}

// A failing action logs once, latches semantic_failure, keeps what it had
// already changed, and the next action is applied as usual.
TEST(StreamTerminalModes, FailedActionIsLoggedAndTheStreamGoesOn) {
  HandlerFixture f;
  f.feed("abc\033[?40h");
  LogCapture logs;
  {
    terminal::HistoryBudget budget;  // the resize of mode 3 may allocate nothing
    terminal::HistoryAllocationScope scope(budget);
    f.feed("\033[?3h");
  }
  EXPECT_TRUE(f.s.handler.semantic_failure);
  EXPECT_EQ(logs.count("stream_terminal: error handling VT action action=.set_mode err=error.OutOfMemory"), 1u);
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(f.t->modes.get(modes::Mode::_132_column));  // stored before the resize
  EXPECT_EQ(f.t->cols, 20);
  EXPECT_NE(describe(*f.t).find(" 0@97/"), std::string::npos);  // not erased
  f.feed("d");
  EXPECT_NE(describe(*f.t).find(" 3@100/"), std::string::npos);
}

TEST(StreamTerminalModes, FullResetRestoresTheSavedModes) {
  HandlerFixture f;
  int holds = 0, resets = 0, progress = 0, status = 0;
  f.s.handler.effects.render_hold = [&](Handler&, bool on) { holds += on ? 0 : 1; };
  f.s.handler.effects.reset = [&](Handler&) { ++resets; };
  f.s.handler.effects.progress_report = [&](Handler&, const terminal::osc::ProgressReport& p) {
    EXPECT_EQ(p.state, terminal::osc::ProgressReport::State::remove);
    ++progress;
  };
  f.s.handler.effects.program_status = [&](Handler&, const terminal::osc::parsers::program_status::Report& r) {
    EXPECT_EQ(r.state, terminal::osc::parsers::program_status::State::clear);
    ++status;
  };
  f.feed("\033[?1049hx\033]2;title\x07\033[?7l\033[?7s\033[?2026h\033[>3u\033]4;1;#ffffff\x07");
  f.feed("\033c");
  EXPECT_EQ(holds, 1);
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(progress, 1);
  EXPECT_EQ(status, 1);
  Terminal& t = *f.t;
  EXPECT_EQ(t.screens.get(terminal::ScreenSet::Key::alternate), nullptr);
  EXPECT_EQ(t.getTitle(), "");
  EXPECT_EQ(t.screen().kitty_keyboard.current(), 0);
  EXPECT_FALSE(t.colors.palette.mask.any());
  EXPECT_FALSE(t.modes.get(modes::Mode::synchronized_output));
  f.feed("\033[?7l\033[?7r");
  EXPECT_TRUE(t.modes.get(modes::Mode::wraparound));
  EXPECT_TRUE(t.tabstops.get(8));
  EXPECT_TRUE(t.tabstops.get(16));
  EXPECT_FALSE(t.tabstops.get(9));
  f.feed("\033c");
  EXPECT_EQ(holds, 1);  // synchronized output was off this time
}

TEST(StreamTerminalModes, SoftResetKeepsTheScreen) {
  HandlerFixture f;
  Terminal& t = *f.t;
  f.feed("hello\033[2;4r\033[4h\033[?6h\033[1;31m\033[3;3H");
  const auto flags_before = t.flags & Terminal::kPaletteChanged;
  f.feed("\033[!p");
  EXPECT_FALSE(t.modes.get(modes::Mode::insert));
  EXPECT_FALSE(t.modes.get(modes::Mode::origin));
  EXPECT_EQ(t.scrolling_region.top, 0);
  EXPECT_EQ(t.scrolling_region.bottom, 5);
  EXPECT_TRUE(t.screen().cursor.style.isDefault());
  EXPECT_EQ(t.screen().cursor.x, 2);
  EXPECT_EQ(t.screen().cursor.y, 3);
  EXPECT_EQ(t.flags & Terminal::kPaletteChanged, flags_before);
  EXPECT_NE(describe(t).find(" 0@104/"), std::string::npos);  // "h" still there
}

TEST(StreamTerminalModes, Decaln) {
  HandlerFixture f(4, 3);
  Terminal& t = *f.t;
  f.feed("\033[2;3r\033[1;31m\033#8");
  EXPECT_EQ(t.scrolling_region.top, 0);
  EXPECT_EQ(t.scrolling_region.bottom, 2);
  EXPECT_EQ(t.screen().cursor.x, 0);
  EXPECT_EQ(t.screen().cursor.y, 0);
  style::Style red;
  red.setFg(style::Color::palette(1));
  EXPECT_EQ(t.screen().cursor.style, red);
  const std::string d = describe(t);
  for (const char* cell : {" 0@69/", " 3@69/"}) EXPECT_NE(d.find(cell), std::string::npos);
  EXPECT_NE(d.find(fmt::format("{:x}.0/", red.words[0])), std::string::npos);
  t.screen().assertIntegrity();
  f.feed("\033[m");  // the pen holds a reference of its own
  t.screen().pages.assertIntegrity();
}

// ---- SGR -------------------------------------------------------------------

struct SgrCase {
  const char* params;
  style::Style expected;
};

style::Style pen(std::initializer_list<style::Flag> flags, style::Color fg = {}, style::Color bg = {},
                 style::Underline u = style::Underline::none, style::Color ul = {}) {
  style::Style s;
  for (auto f : flags) s.setFlag(f, true);
  s.setFg(fg);
  s.setBg(bg);
  s.setUnderline(u);
  s.setUnderlineColor(ul);
  return s;
}

TEST(StreamTerminalSgr, AttributeTable) {
  using style::Color;
  using U = style::Underline;
  const SgrCase cases[] = {
      {"", pen({})},
      {"1;3;0", pen({})},
      {"1;31;4:3", pen({style::kBold}, Color::palette(1), {}, U::curly)},
      {"4:9", pen({}, {}, {}, U::single)},
      {"4;4:0", pen({})},
      {"21", pen({}, {}, {}, U::double_)},
      {"38;2;10;20;30", pen({}, Color::rgb(10, 20, 30))},
      {"38:2:10:20:30", pen({}, Color::rgb(10, 20, 30))},
      {"38:2:0:10:20:30", pen({}, Color::rgb(10, 20, 30))},
      {"48;5;300", pen({}, {}, Color::palette(44))},
      {"48:5:17", pen({}, {}, Color::palette(17))},
      {"38;5", pen({style::kBlink})},
      {"1:2", pen({})},
      {"1;2;22", pen({})},
      {"58;5;1", pen({}, {}, {}, U::none, Color::palette(1))},
      {"58:2::1:2:3;59", pen({})},
      {"95;105", pen({}, Color::palette(13), Color::palette(13))},
      {"2;3;5;7;8;9;53", pen({style::kFaint, style::kItalic, style::kBlink, style::kInverse,
                              style::kInvisible, style::kStrikethrough, style::kOverline})},
      {"38:2:1:2;1", pen({style::kBold})},
      {"31;39;41;49;999", pen({})},
  };
  for (const auto& c : cases) {
    HandlerFixture f;
    f.feed(std::string("\033[") + c.params + "m");
    EXPECT_EQ(f.t->screen().cursor.style, c.expected) << c.params;
    EXPECT_FALSE(f.s.handler.semantic_failure);
  }
}

TEST(StreamTerminalSgr, UnchangedPenLeavesTheStyleTableAlone) {
  HandlerFixture f;
  f.feed("\033[1;31mx");
  auto& s = f.t->screen();
  const auto id = s.cursor.style_id;
  ASSERT_NE(id, 0);
  auto& styles = s.cursorPage().styles;
  const auto refs = styles.refCount(s.cursorPage().memory, id);
  const auto next = styles.nextId();
  f.feed("\033[1;31m\033[31;1m\033[1;31;38;5;1m");
  EXPECT_EQ(s.cursor.style_id, id);
  EXPECT_EQ(styles.refCount(s.cursorPage().memory, id), refs);
  EXPECT_EQ(styles.nextId(), next);
}

// A style enters the page's style set when a cell first takes it: pens that
// print nothing leave the set alone, a background pen still colours erased
// cells, and the pen that prints holds one reference besides its cells.
TEST(StreamTerminalSgr, PenIsInternedWhenACellTakesIt) {
  HandlerFixture f;
  auto& s = f.t->screen();
  auto& p = s.cursorPage();
  const auto next = p.styles.nextId();
  f.feed("\033[31m\033[1;32m\033[38;2;1;2;3m\033[44m");
  EXPECT_EQ(p.styles.count(), 0u);
  EXPECT_EQ(p.styles.nextId(), next);
  EXPECT_EQ(s.cursor.style_id, 0);
  f.feed("\033[K");  // erased under the pending pen: its background, no style
  const page::Cell* row = p.getCells(s.cursor.page_row);
  EXPECT_EQ(row[5].bits, page::Cell::bgPalette(4).bits);
  EXPECT_EQ(p.styles.count(), 0u);
  f.feed("ab");
  ASSERT_NE(s.cursor.style_id, 0);
  EXPECT_EQ(p.styles.count(), 1u);
  EXPECT_EQ(p.styles.refCount(p.memory, s.cursor.style_id), 3u);
  EXPECT_EQ(p.styles.get(p.memory, row[0].styleId()).bg(), style::Color::palette(4));
  f.feed("\033[0m\033[33mc\033[0m");  // the old pen lets go; the new one is interned
  EXPECT_EQ(p.styles.refCount(p.memory, row[0].styleId()), 2u);
  EXPECT_EQ(p.styles.refCount(p.memory, row[2].styleId()), 1u);
  EXPECT_EQ(s.cursor.style_id, 0);
  s.assertIntegrity();
  p.assertIntegrity();
}

// Output that keeps changing colour over the same cells (a full-screen
// program) reuses the ids its overwritten styles left behind: the cursor's
// page keeps its buffer instead of being copied each time the ids run out.
TEST(StreamTerminalSgr, StyleIdsOfOverwrittenCellsAreReusedInPlace) {
  HandlerFixture f(20, 4);
  auto& s = f.t->screen();
  const auto* node = s.cursor.page_pin->node;
  const auto* memory = node->record.memory;
  const auto capacity = node->record.styles.capacity();
  for (int i = 0; i < 20 * static_cast<int>(capacity); ++i) {
    f.feed(fmt::format("\033[{};{}H\033[38;2;{};{};{}mword\033[K", 1 + i % 4, 1 + (i * 7) % 12,
                       i & 0xFF, (i >> 8) & 0xFF, 7));
  }
  EXPECT_EQ(s.cursor.page_pin->node, node);
  EXPECT_EQ(node->record.memory, memory);
  EXPECT_EQ(node->record.styles.capacity(), capacity);
  EXPECT_FALSE(f.s.handler.semantic_failure);
  s.assertIntegrity();
  f.feed("\033[0m");  // the page's own check counts cells' references only
  s.cursorPage().assertIntegrity();
}

// ---- cursor, editing, OSC ----------------------------------------------------

TEST(StreamTerminalActions, CursorMoves) {
  struct Case {
    const char* input;
    std::uint16_t x, y;
  };
  const Case cases[] = {
      {"\033[5;5H\033[0C", 5, 4},
      {"\033[?69h\033[1;10s\033[1;15H\033[50C", 19, 0},  // right of the margin: up to the edge
      {"\033[?69h\033[1;10s\033[1;5H\033[50C", 9, 0},
      {"\033[3;4r\033[?6h\033[2d", 0, 3},                // row relative to the region
      {"\033[3;4r\033[?6h\033[9d", 0, 3},
      {"\033[2;3H\033[2a", 4, 1},
      {"\033[2;3H\033[3e", 2, 4},
      {"\033[2;3H\033[7`", 6, 1},
      {"\033[5;5H\033[s\033[H\033[u", 4, 4},            // CSI s saves without margin mode
      {"\033[?69h\033[3;8s\033[5;5H\033[s", 0, 0},      // ... and resets the margins with it
      {"\033[1;20H\033[3D\0336", 15, 0},
      {"\033[3;4r\033[3;1H\033M\033M", 0, 2},           // reverse index scrolls at the top margin
      {"\033[2;1H\033M\033M", 0, 0},
  };
  for (const auto& c : cases) {
    HandlerFixture f;
    f.feed(c.input);
    EXPECT_EQ(f.t->screen().cursor.x, c.x) << testing::PrintToString(std::string(c.input));
    EXPECT_EQ(f.t->screen().cursor.y, c.y) << testing::PrintToString(std::string(c.input));
  }
  HandlerFixture f;
  f.feed("\033[?69h\033[3;8s\033[5;5H\033[s");
  EXPECT_EQ(f.t->scrolling_region.left, 0);
  EXPECT_EQ(f.t->scrolling_region.right, 19);
}

TEST(StreamTerminalActions, KittyKeyboardStack) {
  HandlerFixture f;
  auto& stack = f.t->screen().kitty_keyboard;
  for (int i = 1; i <= 9; ++i) f.feed(fmt::format("\033[>{}u", i));
  EXPECT_EQ(stack.current(), 9);
  f.feed("\033[<7u");
  EXPECT_EQ(stack.current(), 2);  // the oldest push was overwritten
  f.feed("\033[<0u");
  EXPECT_EQ(stack.current(), 2);
  f.feed("\033[<8u");
  EXPECT_EQ(stack.idx, 0);
  for (auto v : stack.flags) EXPECT_EQ(v, 0);
}

TEST(StreamTerminalActions, FlagsAndShapes) {
  HandlerFixture f;
  Terminal& t = *f.t;
  f.feed("\033[>4;2m");
  EXPECT_TRUE(t.flags & Terminal::kModifyOtherKeys2);
  f.feed("\033[>4;1m");
  EXPECT_FALSE(t.flags & Terminal::kModifyOtherKeys2);
  f.feed("\033[>1s");
  EXPECT_EQ((t.flags >> Terminal::kMouseShiftCaptureShift) & 3u, 2u);
  f.feed("\033]22;pointer\x07");
  EXPECT_EQ(t.mouse_shape, static_cast<std::uint8_t>(terminal::stream::MouseShape::pointer));
  f.feed("\033]22;\x07");
  EXPECT_EQ(t.mouse_shape, static_cast<std::uint8_t>(terminal::stream::MouseShape::text));
  const std::string before = describe(t);
  f.feed("\033[22;0t\033[23;0t");
  EXPECT_EQ(describe(t), before);
}

TEST(StreamTerminalActions, ColumnsTabsAndCharsets) {
  HandlerFixture f(10, 3);
  Terminal& t = *f.t;
  f.feed("abcdefghij\r\n0123456789\033[1;1H");
  f.feed("\033[2'}");  // insert two columns at column 0 on every row
  EXPECT_NE(describe(t).find(" 2@97/"), std::string::npos);
  f.feed("\033[2'~");
  f.feed("\033[1;10H\0339");  // forward index at the right margin
  EXPECT_EQ(t.screen().cursor.x, 9);
  EXPECT_NE(describe(t).find(" 0@98/"), std::string::npos);

  f.feed("\033[3g\033[1;1H\033[4G\033H\033[8G\033H\033[1G\t\t");
  EXPECT_EQ(t.screen().cursor.x, 7);
  f.feed("\033[Z");
  EXPECT_EQ(t.screen().cursor.x, 3);

  f.feed("\033(0\033[3;1Hq\033(B");
  EXPECT_EQ(t.screen().charset.charsets[0], terminal::Screen::Charset::ascii);
  f.feed("\033)0\016");
  EXPECT_EQ(t.screen().charset.gl, terminal::Screen::Slot::G1);
  f.feed("\017\033N");
  EXPECT_EQ(t.screen().charset.gl, terminal::Screen::Slot::G0);
  EXPECT_EQ(t.screen().charset.single_shift, terminal::Screen::Slot::G2);
}

TEST(StreamTerminalActions, TitlePwdAndLinks) {
  HandlerFixture f;
  LogCapture logs;
  Terminal& t = *f.t;
  int titles = 0, pwds = 0;
  f.s.handler.effects.title_changed = [&](Handler&) { ++titles; };
  f.s.handler.effects.pwd_changed = [&](Handler&) { ++pwds; };
  f.feed("\033]2;" + std::string(1024, 'a') + "\x07");
  EXPECT_EQ(t.getTitle().size(), 1024u);
  EXPECT_TRUE(logs.lines().empty());
  f.feed("\033]2;" + std::string(1025, 'b') + "\x07");
  EXPECT_EQ(t.getTitle(), std::string(1024, 'b'));
  EXPECT_EQ(logs.count("stream_terminal: title length 1025 exceeds max length 1024, truncating"), 1u);
  f.feed("\033]2;\x07");
  EXPECT_EQ(t.getTitle(), "");
  EXPECT_EQ(titles, 3);
  f.feed("\033]7;file://h/tmp\x07");
  EXPECT_EQ(t.getPwd(), "file://h/tmp");
  EXPECT_EQ(t.pwd.size(), t.getPwd().size() + 1);  // stored with its NUL
  EXPECT_EQ(pwds, 1);

  auto& c = t.screen().cursor;
  f.feed("\033]8;;http://a\x07");
  ASSERT_TRUE(c.hyperlink);
  const auto first = std::get<std::uint32_t>(c.hyperlink->id);
  f.feed("\033]8;;http://b\x07");
  EXPECT_EQ(std::get<std::uint32_t>(c.hyperlink->id), first + 1);
  f.feed("\033]8;id=x;http://c\x07");
  EXPECT_EQ(std::get<std::string>(c.hyperlink->id), "x");
  f.feed("\033]8;;\x07");
  EXPECT_FALSE(c.hyperlink);
}

TEST(StreamTerminalActions, SemanticPromptHook) {
  HandlerFixture f;
  struct Seen {
    Handler::SemanticPrompt::Kind kind;
    std::string command, err;
    std::optional<std::int32_t> exit_code;
    Handler::SemanticPrompt::PromptKind prompt_kind;
  };
  std::vector<Seen> seen;
  f.s.handler.effects.semantic_prompt = [&](Handler&, const Handler::SemanticPrompt& p) {
    seen.push_back({p.kind, std::string(p.command), std::string(p.err), p.exit_code, p.prompt_kind});
  };
  using K = Handler::SemanticPrompt::Kind;
  struct Case {
    const char* body;
    K kind;
    const char* command;
    std::optional<std::int32_t> exit_code;
    const char* err;
  };
  const Case cases[] = {
      {"A", K::prompt_start, "", std::nullopt, ""},
      {"B", K::input_start, "", std::nullopt, ""},
      {"C;cmdline=$'ls\\tx'", K::output_start, "ls\tx", std::nullopt, ""},
      {"C;cmdline='a b'", K::output_start, "a b", std::nullopt, ""},
      {"C;cmdline=$'bad\\q'", K::output_start, "", std::nullopt, ""},
      {"C;cmdline_url=a%20b%2f", K::output_start, "a b/", std::nullopt, ""},
      {"C;cmdline_url=a%2", K::output_start, "", std::nullopt, ""},
      {"D;1", K::command_end, "", 1, ""},
      {"D;abc", K::command_end, "", std::nullopt, ""},
      {"D;-5;err=boom", K::command_end, "", -5, "boom"},
  };
  for (const auto& c : cases) {
    seen.clear();
    f.feed(std::string("\033]133;") + c.body + "\x07");
    ASSERT_EQ(seen.size(), 1u) << c.body;
    EXPECT_EQ(seen[0].kind, c.kind) << c.body;
    EXPECT_EQ(seen[0].command, c.command) << c.body;
    EXPECT_EQ(seen[0].exit_code, c.exit_code) << c.body;
    EXPECT_EQ(seen[0].err, c.err) << c.body;
    EXPECT_EQ(seen[0].prompt_kind, Handler::SemanticPrompt::PromptKind::primary);
  }
  seen.clear();
  f.feed("\033]133;A;k=r\x07");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].prompt_kind, Handler::SemanticPrompt::PromptKind::right);
}

TEST(StreamTerminalActions, UnknownOscReachesTheCallback) {
  terminal::stream::Options o = HandlerFixture::options();
  o.osc_unknown_max_bytes = 64;
  auto t = HandlerFixture::makeTerminal(10, 3);
  terminal::stream_terminal::TerminalStream s(o, *t);
  std::string content;
  s.handler.unknown_sequence = [&](Handler&, const Handler::UnknownSequence& u) {
    const auto* osc = std::get_if<terminal::osc::Unknown>(&u.value);
    ASSERT_NE(osc, nullptr);
    content = osc->content;
  };
  s.nextSlice(std::string_view("\033]12345;hello\x07"));
  EXPECT_NE(content.find("hello"), std::string::npos);
}

// ---- rejected input and split invariance -------------------------------------

TEST(StreamTerminalInput, RejectedSequencesLogAndChangeNothing) {
  HandlerFixture f;
  f.feed("ab");
  const std::string before = describe(*f.t);
  LogCapture logs;
  f.feed("\033[1;2A\033[1:2H");
  EXPECT_EQ(logs.count("stream: invalid cursor up command: ESC [  { 1, 2 } A"), 1u);
  EXPECT_EQ(logs.count("stream: CSI colon or mixed separators only allowed for 'm' command, got: ESC [  { 1, 2 } H"),
            1u);
  EXPECT_EQ(logs.lines().size(), 2u);
  EXPECT_EQ(describe(*f.t), before);
  EXPECT_TRUE(f.reply.empty());
  EXPECT_FALSE(f.s.handler.semantic_failure);
}

std::string sgrHeavy() {
  std::string s;
  for (int i = 0; i < 40; ++i)
    s += fmt::format("\033[{};{};38:2::{}:{}:{};4:{}m{}\033[0m ", i % 2 ? 1 : 3, 30 + i % 8, i, 2 * i, 3 * i, i % 6,
                     static_cast<char>('a' + i % 26));
  return s;
}

TEST(StreamTerminalInput, SplitInvariance) {
  std::vector<std::string> corpus(std::begin(kVtCorpus), std::end(kVtCorpus));
  corpus.push_back(sgrHeavy());
  std::string all;
  for (const auto& c : corpus) all += c;
  corpus.push_back(all);
  for (const auto& bytes : corpus) {
    HandlerFixture whole(30, 8);
    whole.feed(bytes);
    const std::string expected = describe(*whole.t);
    for (std::size_t piece = 1; piece <= 17; ++piece) {
      HandlerFixture split(30, 8);
      for (std::size_t i = 0; i < bytes.size(); i += piece) split.feed(std::string_view(bytes).substr(i, piece));
      ASSERT_EQ(describe(*split.t), expected) << "pieces of " << piece;
      EXPECT_EQ(split.reply, whole.reply);
    }
    HandlerFixture big(30, 8);
    for (std::size_t i = 0; i < bytes.size(); i += 4096) big.feed(std::string_view(bytes).substr(i, 4096));
    EXPECT_EQ(describe(*big.t), expected);
  }
}

// The terminal as describe() gives it, and each screen row's flags.
std::string rowsAndCursor(const HandlerFixture& f) {
  const terminal::Screen& sc = f.t->screen();
  std::string out = describe(*f.t);
  for (std::size_t y = 0; y < sc.pages.totalRows(); ++y) {
    auto pin = sc.pages.pin({terminal::point::Tag::screen, {0, static_cast<std::uint32_t>(y)}});
    if (!pin) break;
    out += fmt::format(" {:x}", pin->rowAndCell().row->bits >> 32);
  }
  return out;
}

// CR LF within one slice is taken as one step; each byte in a slice of its
// own takes the two controls one after the other. Under every setup that
// changes what either control does, both give the same rows (flags
// included), cursor and images' change count.
TEST(StreamTerminalInput, CarriageReturnLinefeedInOneStepMatchesTheTwoControls) {
  struct Case {
    const char* name;
    std::string setup;
  };
  const Case cases[] = {
      {"plain, into history", ""},
      {"scroll region", "\033[2;5r\033[5;1H"},
      {"below the scroll region", "\033[2;4r\033[6;1H"},
      {"left and right margins, inside", "\033[?69h\033[3;12s\033[6;4H"},
      {"left and right margins, left of them", "\033[?69h\033[3;12s\033[6;1H"},
      {"origin mode in a region", "\033[2;5r\033[?6h\033[4;1H"},
      {"line feed mode", "\033[20h"},
      {"alternate screen", "\033[?1049h\033[6;1H"},
      {"coloured background", "\033[44m"},
      {"semantic prompt", "\033]133;A\007$ "},
      {"pending wrap", "\033[6;1H0123456789abcdefghij"},
  };
  std::string lines;
  for (int i = 0; i < 12; ++i) lines += fmt::format("line {} {}\r\n", i, std::string(i % 5, 'x'));
  const auto state = [](const HandlerFixture& f) {
    return rowsAndCursor(f) + fmt::format(" images {}", f.t->screen().kitty_images->dirty);
  };
  for (const Case& c : cases) {
    const std::string bytes = c.setup + lines;
    HandlerFixture whole(20, 6);
    whole.feed(bytes);
    HandlerFixture bytewise(20, 6);
    for (char b : bytes) bytewise.feed(std::string_view(&b, 1));
    EXPECT_EQ(state(whole), state(bytewise)) << c.name;
  }
}

// Printable runs of every length up to past the scan's window, each ended
// by one of the bytes that can stop it, one after another so that every run
// starts at a different place of a slice: fed whole, the scan sees each run
// and its end in one window; fed byte by byte it never does. Both give the
// same rows (flags included) and cursor.
TEST(StreamTerminalInput, TextRunsOfEveryLengthEndTheSameWholeAndByteByByte) {
  const std::string ends[] = {"\r\n", "\n", "\r", "\x7f", "\t", "\xc3\xa9", "\033[1m", "\r\r\n", "\x08"};
  std::string bytes;
  for (std::size_t len = 0; len <= 2 * simd::vt::kLineWindow + 3; ++len) {
    for (std::size_t k = 0; k < std::size(ends); ++k) {
      std::string run;
      for (std::size_t i = 0; i < len; ++i) run += static_cast<char>('a' + (i * 7 + k + len) % 26);
      if (len % 11 == 5) run[len / 2] = ' ';
      bytes += run + ends[(len + k) % std::size(ends)];
    }
    if (len % 13 == 0) bytes += "\033[0m\r\n";
  }
  HandlerFixture whole(120, 8);
  for (std::size_t i = 0; i < bytes.size(); i += 4096) whole.feed(std::string_view(bytes).substr(i, 4096));
  HandlerFixture bytewise(120, 8);
  for (char b : bytes) bytewise.feed(std::string_view(&b, 1));
  EXPECT_EQ(rowsAndCursor(whole), rowsAndCursor(bytewise));
}

// Cursor addressing of every shape the whole-sequence read takes in one
// step (one or two digits a number) and of the shapes next to them that it
// must leave to the state machine (three digits, leading zeros, empty or
// missing numbers, a third number, another final byte, an intermediate, a
// control inside), each followed by a word and now and then an erase: fed
// in slices, every sequence with its window in reach, the screen and cursor
// are those of the same bytes fed one at a time.
TEST(StreamTerminalInput, CursorAddressingOfEveryShapeMatchesByteByByte) {
  const std::string shapes[] = {
      "1;1H",  "9;9H",   "1;12H",  "12;1H",  "24;80H", "30;99H", "99;99H", "0;0H",  "00;00H", "01;02H",
      "7;123H", "123;7H", "12;34f", "12;34",  ";5H",    "5;H",    ";H",     "H",     "5H",     "12H",
      "1;2;3H", "1;2 H",  "1;2\rH", "1;2:3H", "?1;2H",  "12;34x", "3;4d",   "9;9;H", "1;2\033[H",
  };
  std::string bytes;
  for (std::size_t round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < std::size(shapes); ++k) {
      std::string shape = shapes[k];
      for (std::size_t at; (at = shape.find("\\r")) != std::string::npos;) shape.replace(at, 2, "\r");
      for (std::size_t at; (at = shape.find("\\033")) != std::string::npos;) shape.replace(at, 4, "\033");
      bytes += "\033[" + shape;
      bytes += std::string(1 + (k + round) % 6, static_cast<char>('a' + (k * 5 + round) % 26));
      if ((k + round) % 4 == 0) bytes += "\033[K";
    }
  }
  HandlerFixture whole(100, 30);
  for (std::size_t i = 0; i < bytes.size(); i += 4096) whole.feed(std::string_view(bytes).substr(i, 4096));
  HandlerFixture bytewise(100, 30);
  for (char b : bytes) bytewise.feed(std::string_view(&b, 1));
  EXPECT_EQ(rowsAndCursor(whole), rowsAndCursor(bytewise));
  // And the values themselves, the sequence followed by NULs (nothing in
  // ground) so that its window is in reach: two-digit numbers, one digit,
  // zeros, numbers clamped to the screen.
  for (const auto& [seq, x, y] : {std::tuple{"\033[12;34Hz", 34, 11}, std::tuple{"\033[99;99Hz", 99, 29},
                                  std::tuple{"\033[3;7H", 6, 2}, std::tuple{"\033[0;0H", 0, 0}}) {
    HandlerFixture g(100, 30);
    g.feed(std::string(seq) + std::string(64, '\0'));
    EXPECT_EQ(g.t->screen().cursor.x, x) << testing::PrintToString(std::string(seq));
    EXPECT_EQ(g.t->screen().cursor.y, y) << testing::PrintToString(std::string(seq));
  }
}

// Mixed UTF-8 (wide, narrow, combining marks, selectors, ill-formed and
// truncated sequences, C1 controls spelled in UTF-8, ASCII runs long enough
// to be printed as bytes) with escapes and grapheme clustering switched on
// and off: the whole, every cut into two pieces and pieces of every small
// size give the same screen. A piece of one byte at a time takes the
// byte-at-a-time decoder throughout, so it is the reference for how
// ill-formed input reads.
TEST(StreamTerminalInput, MixedUtf8SplitAnywhereGivesTheSameScreen) {
  const std::vector<std::string> parts = {
      "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "e\xcc\x81", "a\xcc\x81\xcc\xa7",
      "\xe2\x9d\xa4\xef\xb8\x8f", " ", "x", "\xc3\xa9", "\xd0\x96", "\xff", "\xc0\xaf", "\xed\xa0\x80",
      "\xf4\x90\x80\x80", "\xe4\xb8", "\xf0\x9f\x98", "\x80\xbf", "\xc2\x9b", "\r\n", "\t", "\033[31m",
      "\033[m", "\xf0\x9f\x98\x1b[1m", std::string(40, 'q'), "\xef\xbf\xbd", "\xe1\x84\x80\xe1\x85\xa1",
      "\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa", "\xe2\x80\x8d", "\x7f"};
  std::mt19937 rng(2027);
  std::string bytes;
  while (bytes.size() < 1500) {
    if (rng() % 60 == 0) bytes += rng() % 2 ? "\033[?2027h" : "\033[?2027l";
    bytes += parts[rng() % parts.size()];
  }
  HandlerFixture whole(17, 6, false);
  whole.feed(bytes);
  const std::string expected = describe(*whole.t);
  for (std::size_t piece = 1; piece <= 13; ++piece) {
    HandlerFixture split(17, 6, false);
    for (std::size_t i = 0; i < bytes.size(); i += piece) split.feed(std::string_view(bytes).substr(i, piece));
    ASSERT_EQ(describe(*split.t), expected) << "pieces of " << piece;
  }
  for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
    HandlerFixture two(17, 6, false);
    two.feed(std::string_view(bytes).substr(0, cut));
    two.feed(std::string_view(bytes).substr(cut));
    ASSERT_EQ(describe(*two.t), expected) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace kel::test
