/*
 * Runs terminal byte streams through a Stream whose handler records what it is given, then
 * compares the recorded events and log lines. feed is the common path: it clears the once-only log
 * table, builds a new stream, passes the bytes whole or in pieces to nextSlice, and returns both
 * lists. Several tests compare two routes for the same bytes: whole against split input, or the
 * dispatch table against a handler with direct entries. The Sequences table pins the actual
 * results. The last tests keep one stream across several slices to check positions, the log limit
 * and unfinished input.
 */
#include "terminal/vt/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "terminal/log_capture.h"
#include "support/stream_recorder.h"
#include "terminal/vt_corpus.h"

namespace kel::test {
namespace stream_test {

using terminal::stream::Options;

// Both lists are compared because a rejected sequence may leave no event and show only as a log
// line.
struct Fed {
  std::vector<std::string> events;
  std::vector<std::string> logs;
};

// Feeds `bytes` in pieces of `piece` bytes (0: whole).
template <class S = RecordingStream>
Fed feed(std::string_view bytes, std::size_t piece = 0) {
  // Without this reset, a message logged by an earlier feed would stay silent in the next, and two
  // feeds of the same bytes would differ in their logs.
  terminal::stream::resetUnsupportedLogForTest();
  LogCapture logs;
  S s(Options{});
  // Zero means one piece of the full length. An empty input gets 1, which keeps the step of the
  // loop above zero.
  if (piece == 0) piece = bytes.size() == 0 ? 1 : bytes.size();
  // substr shortens the last piece: 10 bytes in pieces of 4 go in as 4, 4 and 2. Nothing marks the
  // end of input, so a sequence still open at that point stays unfinished.
  for (std::size_t i = 0; i < bytes.size(); i += piece) s.nextSlice(bytes.substr(i, piece));
  return {s.handler.all(), LogCapture::lines()};
}

// The recording handler with the direct SGR, EL and CUP entries the
// terminal's handler has, each recorded as the action the dispatch table
// gives for the same sequence.
struct DirectEntryHandler : RecordingHandler {
  using Action = terminal::stream::Action;
  using T = terminal::stream::ActionTag;
  void vtSetAttributes(std::span<const std::uint16_t> params, std::uint32_t params_sep) {
    Action a{.tag = T::set_attributes};
    // Borrows the caller's parameters without copying them, so the pointer is good only during
    // this call and vt must record the values before returning.
    a.csi.params_ptr = params.data();
    a.csi.params_len = static_cast<std::uint8_t>(params.size());
    a.csi.params_sep = params_sep;
    a.csi.final = 'm';
    vt(a);
  }
  void vtEraseLine(std::uint16_t mode) {
    constexpr T kTags[] = {T::erase_line_right, T::erase_line_left, T::erase_line_complete};
    // The mode indexes kTags: 0 is right, 1 left and 2 the complete line. The stream must turn
    // larger modes away before this entry, as "\033[3K" has to log an invalid command; the
    // assertion ends the call before the array is read out of range.
    ASSERT_LT(mode, 3u);
    vt(Action{.tag = kTags[mode]});
  }
  void vtCursorPos(std::uint32_t row, std::uint32_t col) {
    // Row and column are recorded as given, so the stream has to fill in defaults first: "\033[H"
    // must arrive as 1,1 to match the table.
    vt(Action{.tag = T::cursor_pos, .value = row, .value2 = col});
  }
};
using DirectEntryStream = terminal::stream::Stream<DirectEntryHandler>;

TEST(Stream, SplitInvariance) {
  for (const char* fixture : kVtCorpus) {
    const Fed whole = feed(fixture);
    // A fixture without events would leave the event comparison below with nothing to show.
    ASSERT_FALSE(whole.events.empty()) << fixture;
    for (std::size_t piece : {1, 2, 3, 4, 5, 7, 11, 13, 17, 4096}) {
      const Fed split = feed(fixture, piece);
      EXPECT_EQ(split.events, whole.events) << "piece " << piece << " of " << fixture;
      EXPECT_EQ(split.logs, whole.logs) << "piece " << piece << " of " << fixture;
    }
  }
}

TEST(Stream, LongInputCrossesChunks) {
  std::string big(10000, 'a');
  big += "\033[3A";
  big += std::string(5000, 'b');
  const Fed r = feed(big);
  // Adjacent text is recorded as one event however many chunks carried it, so the list is the
  // 10000 letters, the cursor move and the 5000 letters.
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[1], "cursor_up 3");
  EXPECT_EQ(r.events[2], "text:" + std::string(5000, 'b'));
  // Pieces of 4097 bytes cut the 15004-byte input at 4097, 8194 and 12291: twice in the first run
  // of letters and once in the second.
  EXPECT_EQ(feed(big, 4097).events, r.events);
}

// Parameters of every length from one digit to nine (past what fits in the
// eight bytes read at once), with leading zeros, clamped above 65535; each
// followed by text so the bytes after it are in reach, fed whole and a byte
// at a time.
TEST(Stream, ParameterNumbersOfEveryLength) {
  const std::string digits = "987654321";
  for (std::size_t len = 1; len <= digits.size(); ++len) {
    for (const std::string& lead : {std::string(), std::string("000")}) {
      const std::string number = lead + digits.substr(0, len);
      // stoul reads base 10 here, so leading zeros do not change the value: "0009876" gives 9876,
      // while the five digits 98765 are clamped to 65535.
      const unsigned long value = std::min(std::stoul(number), 65535ul);
      // The closing CSI is the end of the input, so its number is also read with nothing after the
      // final byte.
      const std::string bytes = "\033[" + number + ";" + number + "Hxxxxxxxxx\033[" + number + "A";
      SCOPED_TRACE(bytes);
      const std::vector<std::string> want = {"cursor_pos " + std::to_string(value) + "," +
                                                 std::to_string(value),
                                             "text:xxxxxxxxx", "cursor_up " + std::to_string(value)};
      EXPECT_EQ(feed(bytes).events, want);
      EXPECT_EQ(feed(bytes, 1).events, want);
    }
  }
}

// The byte classes behind reading a CSI whole, for every byte value at every
// position among neighbours that would show a carry between bytes: the
// word-at-a-time form (other processors) and the sixteen-byte form both
// agree with a byte-by-byte test.
TEST(Stream, ParameterByteClasses) {
  // '/' and ':' sit just outside the digits, ';' is the separator, and 0x00, 0x7F, 0x80 and 0xFF
  // are extremes at which arithmetic on a whole word could borrow from or carry into the next
  // byte.
  const std::uint8_t neighbours[] = {0x00, '0', '9', ';', ':', '/', 0x7F, 0x80, 0xFF};
  for (unsigned b = 0; b < 256; ++b) {
    for (std::uint8_t n : neighbours) {
      for (unsigned k = 0; k < 16; ++k) {
        std::uint8_t bytes[16];
        std::fill(std::begin(bytes), std::end(bytes), n);
        bytes[k] = static_cast<std::uint8_t>(b);
        // Bit i stands for byte i, and a digit sets neither mask. With ';' at position 9 among '0'
        // characters, semi is 512 and other is 0.
        unsigned other = 0, semi = 0;
        for (unsigned i = 0; i < 16; ++i) {
          const bool digit = bytes[i] >= '0' && bytes[i] <= '9';
          if (bytes[i] == ';') semi |= 1u << i;
          else if (!digit) other |= 1u << i;
        }
        const auto lo = terminal::stream::detail::paramBytes8(bytes);
        const auto hi = terminal::stream::detail::paramBytes8(bytes + 8);
        const auto all = terminal::stream::detail::paramBytes16(bytes);
        // Each eight-byte result covers one half, so the upper one moves up by 8 bits: with ';' at
        // position 9, hi.semi is 2, and 2 << 8 is 512.
        ASSERT_EQ(lo.other | hi.other << 8, other) << b << " at " << k << " among " << int{n};
        ASSERT_EQ(lo.semi | hi.semi << 8, semi) << b << " at " << k << " among " << int{n};
        ASSERT_EQ(all.other, other) << b << " at " << k << " among " << int{n};
        ASSERT_EQ(all.semi, semi) << b << " at " << k << " among " << int{n};
      }
    }
  }
}

// A CSI of digits and ";" whose final byte comes within 32 bytes is
// read whole when enough input follows it; every neighbour of that form
// (too long, a number of nine digits, markers, colons, intermediates,
// controls) is left to the state machine. Fed whole (with text after it, so
// the bytes are in reach) and a byte at a time (never in reach), each gives
// the same actions and logs.
TEST(Stream, WholeCsiMatchesTheStateMachine) {
  // Literals are split after an escape such as "\x08" when the next character is a hex digit,
  // because "\x082" would be read as one escape. A body without a final byte, such as "1;", takes
  // the first "z" of the tail as its final.
  const char* bodies[] = {
      "m", "H", "K", "0m", ";m", ";;m", "1;m", ";5H", "5;H", "5;;6H", "12;40H", "38;5;123m",
      "48;2;1;22;255m", "1;1;1;1;1;1;1;1m", "1;1;1;1;1;1;1;1;1m", ";;;;;;;;;;;;;;;m",
      "48;2;255;255;255m", "38;2;100;200;255;48;2;1;2;3m", "38;2;100;200;255;48;2;10;20;3m",
      "38;2;100;200;255;48;2;10;20;30m", ";;;;;;;;;;;;;;;;;;;;;;;5m", ";;;;;;;;;;;;;;;;;;;;;;;;m",
      ";;;;;;;;;;;;;;;;;;;;;;;;5m",
      "12345678;1H", "123456789;1H", "00000065535A", "65536A", "99999999A", "0A", "2K", "3J",
      "1;2;3H", "1;2A", "24;80f", "?25h", ">1m", "1:2m", "38:2:1:2:3m", "1 q", "1\x08" "2H",
      "1m", "9H", "1K", "7@", "5~", "1;", "1:", "1?", "1 ", "1\x7F", "1\x1B", "1\x9B", "1\x80",
      "1\x7F" "2H", "1\x18" "2m", "2\033[3H", "1;2\x9b" "3H",
      "@", "~", "J", "`", "?", "<", " q", "\x7F", "\x1B", "\x9B",
  };
  // Forty bytes exceed the 32-byte reach even after the shortest body, so the whole feed has
  // enough input for the short path.
  const std::string tail(40, 'z');
  for (const char* body : bodies) {
    const std::string bytes = "ab\033[" + std::string(body) + tail;
    SCOPED_TRACE(bytes);
    const Fed whole = feed(bytes);
    const Fed bytewise = feed(bytes, 1);
    // This shows only that the two routes agree; the Sequences table holds the expected results
    // for some of the same sequences.
    EXPECT_EQ(whole.events, bytewise.events);
    EXPECT_EQ(whole.logs, bytewise.logs);
  }
}

// A handler with the direct entries gets, through them, exactly what one
// without them gets from the dispatch table: for every form of SGR, EL and
// CUP the short paths take or leave (defaults, empty and extra parameters,
// out-of-range modes, colons, intermediates and private markers), read whole
// and a byte at a time.
TEST(Stream, DirectEntriesMatchTheTable) {
  std::vector<std::string> inputs(std::begin(kVtCorpus), std::end(kVtCorpus));
  const char* bodies[] = {
      "m", "0m", ";m", "1;m", "38;5;123m", "48;2;1;22;255m", "38;2;100;200;255;48;2;1;2;3m",
      "1:2m", "38:2:1:2:3m", "4:3m", ">1m", ">4;2m", "?1m", "1 m",
      "K", "0K", "1K", "2K", "3K", ";K", "1;2K", "?1K", "?K", "1:2K", "!K",
      "H", "f", "5H", ";5H", "5;H", "12;40f", "1;2;3H", "1:2H", ">1H", "?5H", "1 H", "65536;99999999H",
      "A", "2J", "?25h",
  };
  const std::string tail(40, 'z');
  // Each body appears twice: first with 40 bytes of text behind it, then as the last bytes of the
  // input, where a short path has nothing to look ahead to.
  for (const char* body : bodies) inputs.push_back("ab\033[" + std::string(body) + tail + "\033[" + body);
  for (const std::string& bytes : inputs) {
    SCOPED_TRACE(bytes);
    for (std::size_t piece : {0, 1}) {
      const Fed table = feed(bytes, piece);
      const Fed direct = feed<DirectEntryStream>(bytes, piece);
      EXPECT_EQ(direct.events, table.events) << "piece " << piece;
      EXPECT_EQ(direct.logs, table.logs) << "piece " << piece;
    }
  }
}

// An empty list requires that the sequence causes no event, or no log line.
struct Case {
  const char* bytes;
  std::vector<std::string> events;
  std::vector<std::string> logs;
};

TEST(Stream, Sequences) {
  // An empty first parameter counts as 0, while an empty last one is not counted and takes the
  // default: ";5H" gives 0,5 but "5;H" gives 5,1. Modes without "?" carry an extra 32768, so "4h"
  // is 32772 and "?4l" is 4; for device status it is the "?" form that carries it, so "?6n" is
  // 32774. A repeated bad sequence logs once: "?c" twice gives one line. An octal escape stops
  // after three digits, so "\0337" is ESC followed by "7".
  const Case cases[] = {
      {"\033[38:2:255:0:0m", {"sgr 38:2:255:0:0m"}, {}},
      {"\033[1:2H", {}, {"stream: CSI colon or mixed separators only allowed for 'm' command, got: ESC [  { 1, 2 } H"}},
      {"\033[;5H", {"cursor_pos 0,5"}, {}},
      {"\033[5;H", {"cursor_pos 5,1"}, {}},
      {"\033[H", {"cursor_pos 1,1"}, {}},
      {"\033[99999A", {"cursor_up 65535"}, {}},
      {"\033[0A", {"cursor_up 0"}, {}},
      {"\033[0@", {"insert_blanks 1"}, {}},
      {"\033[0'}", {"insert_columns 1"}, {}},
      {"\033[3'~", {"delete_columns 3"}, {}},
      {"\033[2k", {"cursor_up 2"}, {}},
      {"\033[1;2A", {}, {"stream: invalid cursor up command: ESC [  { 1, 2 } A"}},
      {"\033[!k", {}, {"stream: ignoring unimplemented CSI A with intermediates: !"}},
      {"\033[1;2;3H", {}, {"stream: invalid CUP command: ESC [  { 1, 2, 3 } H"}},
      {"\033[22J", {"ed_scroll_complete false"}, {}},
      {"\033[?2J", {"ed_complete true"}, {}},
      {"\033[4J", {}, {"stream: invalid erase display command: ESC [  { 4 } J"}},
      {"\033[>2J", {}, {"stream: invalid erase display command: ESC [ > { 2 } J"}},
      {"\033[?K", {"el_right true"}, {}},
      {"\033[3K", {}, {"stream: invalid erase line command: ESC [  { 3 } K"}},
      {"\033[2W", {"tab_clear_current"}, {}},
      {"\033[1W", {}, {"stream: invalid cursor tabulation control: ESC [  { 1 } W"}},
      {"\033[?5W", {"tab_reset"}, {}},
      {"\033[2g", {}, {"stream: unknown tab clear mode: @fromBackingInt(2)"}},
      {"\033[300g", {}, {"stream: invalid tab clear mode: 300"}},
      {"\033[1$}", {"status_display 1"}, {}},
      {"\033[2$}", {}, {"stream: unimplemented CSI callback: ESC [ $ { 2 } }"}},
      {"\033[5~", {}, {"stream: unimplemented CSI action: ESC [  { 5 } ~"}},
      {"\033[3x", {}, {"stream: unimplemented CSI action: ESC [  { 3 } x"}},
      {"\033[2E", {"cursor_down 2", "cr"}, {}},
      {"\033[2\bJ", {"bs", "ed_complete false"}, {}},
      {"\033[1\x18" "2m", {"text:2m"}, {}},
      // 24 parameters are dispatched; 25, or 24 closed by a separator, are dropped
      {"\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1m",
       {"sgr 1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1m"}, {}},
      {"\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1m", {}, {}},
      {"\033[1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;1;m", {}, {}},
      // modes, reports, attributes, keyboard
      {"\033[?1049;9999h\033[?9999h", {"set_mode 1049"}, {"stream: unimplemented mode: 9999"}},
      {"\033[4h\033[?4l", {"set_mode 32772", "reset_mode 4"}, {}},
      {"\033[>1h", {}, {"stream: invalid set mode command: ESC [ > { 1 } h"}},
      {"\033[?2026$p\033[?9999$p\033[2$p", {"request_mode 2026", "request_mode_unknown 9999 false", "request_mode 32770"}, {}},
      {"\033[$p", {}, {"stream: invalid DECRQM command: ESC [ $ {  } p"}},
      {"\033[!p\033[5p", {"soft_reset"}, {"stream: ignoring unimplemented CSI p with intermediates: "}},
      {"\033[6n\033[?6n\033[7n", {"device_status 6", "device_status 32774"}, {"stream: invalid device status report command: ESC [  { 7 } n"}},
      {"\033[c\033[>c\033[?c\033[?c", {"device_attributes 0", "device_attributes 1"}, {"stream: invalid device attributes command: ESC [ ? {  } c"}},
      {"\033[8;24t\033[22;0t\033[11t", {"resize_window 24,0", "title_push"}, {"stream: ignoring CSI t with unimplemented parameter: ESC [  { 11 } t"}},
      {"\033[18;1t", {}, {"stream: ignoring CSI 18 t with extra parameters: ESC [  { 18, 1 } t"}},
      {"\033[1;0;2;3;4;5*y", {"checksum 1 2,3,4,5"}, {}},
      {"\033[>4;2m\033[>3m", {"modify_key_format 5"}, {"stream: invalid setModifyKeyFormat: ESC [ > { 3 } m"}},
      {"\033[!m\033[!m", {}, {"stream: unknown CSI m with intermediate: 33"}},
      {"\033[38:2::255:0:0m\033[m", {"sgr 38:2:0:255:0:0m", "sgr m"}, {}},
      {"\033[2 q\033[7 q\033[>q", {"cursor_style 2", "xtversion"}, {"stream: invalid cursor style value: 7"}},
      {"\033[r\033[5r", {"tb_margin 0,0", "tb_margin 5,0"}, {}},
      {"\033[?1049;2s", {"save_mode 1049"}, {"stream: unimplemented save mode: 2"}},
      {"\033[>31u\033[>32u\033[>1;2u", {"kitty_push 31", "kitty_push 0"}, {"stream: invalid pushKittyKeyboard command: ESC [ > { 32 } u"}},
      // ESC
      {"\0337\0338\033#8", {"save_cursor", "restore_cursor", "decaln"}, {}},
      {"\033(8\033(8", {}, {"stream: unimplemented ESC action: ESC ( 8"}},
      {"\033(0\033)B", {"charset G0 3", "charset G1 1"}, {}},
      {"\033-A", {}, {"stream: invalid charset intermediate: { 45 }"}},
      {"\033N\033n\033O\033o", {"invoke 0 G2 true", "invoke 0 G2 false", "invoke 0 G3 true", "invoke 0 G3 false"}, {}},
      {"\033\\", {}, {}},
      {"\033#D", {}, {"stream: invalid index command: ESC # D"}},
      {"\033=", {"set_mode 66"}, {}},
      {"\033[\x84", {"index"}, {"stream: executing C1 0x84 as ESC D"}},
      {"\x03\x03", {}, {"stream: invalid C0 character, ignoring: 0x3"}},
      // text
      {"\xC2\x9B" "a\xC2\x9B", {"text:a"}, {"stream: ignoring UTF-8-decoded C1 controls, first: 0x9b"}},
      {"\xFF", {"text:\xEF\xBF\xBD"}, {}},
      {"\xE2\033[A", {"text:\xEF\xBF\xBD", "cursor_up 1"}, {}},
      {"\xE2\x82" "A", {"text:\xEF\xBF\xBD" "A"}, {}},
      // OSC and APC strings
      {"\033]7501;state=idle\033[A", {"cursor_up 1"}, {}},
      {"\033]7577;pid=1:mac=x\033\\\033]7577;?\x07", {"program_resume pid=1:mac=x", "program_resume ?"}, {}},
      {"\033]7727;{}\x07", {"kel_session_plan {}"}, {}},
      {"\033]2;t\033", {"window_title"}, {}},
      {"\033]2;\xFF\x07", {}, {"stream: change title request: invalid utf-8, ignoring request"}},
      {"\033]22;hand\x07\033]22;xy\x07", {"mouse_shape 3"}, {"stream: unknown cursor shape: xy"}},
      {"\033]8;;http://x\x07\033]8;;\x07", {"start_hyperlink", "end_hyperlink"}, {}},
      {"\033]2;a\x9C" "b\x07", {}, {"stream: change title request: invalid utf-8, ignoring request"}},
      {"\033_Gx\033\\", {"apc_start", "apc_end Gx true"}, {}},
      {"\033_Gx\x9C", {"apc_start", "apc_end Gx true"}, {}},
      {"\033_Gx\x18", {"apc_start", "apc_end Gx false"}, {"stream: invalid C0 character, ignoring: 0x18"}},
      {"\033P1$qm\033\\", {"dcs_hook q", "dcs_put m", "dcs_unhook"}, {}},
  };
  for (const Case& c : cases) {
    // Byte-by-byte feeding must meet the same expectations, so a row pins the result both with the
    // whole sequence in reach and without.
    for (std::size_t piece : {0, 1}) {
      const Fed r = feed(c.bytes, piece);
      EXPECT_EQ(r.events, c.events) << c.bytes;
      EXPECT_EQ(r.logs, c.logs) << c.bytes;
    }
  }
}

TEST(Stream, ProgramStatusNeedsTheWholeTerminator) {
  // Either terminator delivers the status exactly once; in the Sequences table, the same string
  // cut off by "\033[A" delivers nothing.
  for (const char* end : {"\033\\", "\x07"}) {
    const Fed r = feed(std::string("\033]7501;state=idle") + end);
    ASSERT_EQ(r.events.size(), 1u) << end;
    EXPECT_EQ(r.events[0], "program_status");
  }
}

TEST(Stream, CommandSpanStartsAtTheIntroducer) {
  RecordingStream s(Options{});
  s.nextSlice(std::string_view("abc\033]"));
  // Positions count from the start of the stream: "abc" fills 0 to 2, so ESC is at 3.
  EXPECT_EQ(s.positions.start, 3u);
  s.nextSlice(std::string_view("4;1;?"));
  // The second slice starts at 5, yet the open command keeps the position of its ESC from the
  // first slice.
  EXPECT_EQ(s.commandSpan().start, 3u);
}

TEST(Stream, OnceOnlyTableHoldsSixteenKeys) {
  terminal::stream::resetUnsupportedLogForTest();
  LogCapture logs;
  RecordingStream s(Options{});
  // 16 different unimplemented ESC finals fill the table.
  const std::string finals = "abdefghijklmpqrs";
  // "n" and "o" are absent from the finals because ESC n and ESC o are implemented, as the
  // Sequences table shows, and would not log as unimplemented.
  for (char f : finals) s.nextSlice(std::string("\033") + f);
  s.nextSlice(std::string_view("\033t\x03"));
  std::size_t n = 0;
  // rfind with position 0 can match only at the start, which makes it a prefix test; the result
  // adds 0 or 1.
  for (const auto& l : LogCapture::lines()) n += l.rfind("stream: unimplemented ESC action", 0) == 0;
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(LogCapture::lines().size(), 16u);  // ESC t and ETX come too late
}

TEST(Stream, ContinuationTracker) {
  Options o;
  o.continuation_max_bytes = 1024;
  RecordingStream s(o);
  s.nextSlice(std::string_view("abc"));
  EXPECT_TRUE(s.continuation->bytes().empty());
  s.nextSlice(std::string_view("x\033]2;tit"));
  // The OSC is still open at the end of the slice, so its bytes have to be kept.
  EXPECT_FALSE(s.continuation->bytes().empty());
  s.nextSlice(std::string_view("le\x07"));
  // BEL completes the OSC, so the kept bytes are dropped even though this slice brought no ESC of
  // its own.
  EXPECT_TRUE(s.continuation->bytes().empty());
}

}  // namespace
}  // namespace kel::test
