/*
 * Turns the VT bytes of a screen into plain text or into JSON of schema 2 or 3, and checks both
 * the document and the exact error when decoding is refused. Most tests build a Shot, pass it
 * through render, then parse the result with json or run it through validate. The BoundedHandler
 * tests skip that path and feed hand-built actions to the handler, watching its work counter, its
 * stop flags and the terminal's cursor. Tests with a counted clock share g_ticks, which has to go
 * back to zero before a render whose readings matter.
 */
#include "history/history_screen_decode.h"

#include <gtest/gtest.h>

#include <string>

#include "base/log_sink.h"
#include "history/screen_fixture.h"
#include "support/json.h"
#include "support/temp_home.h"
#include "terminal/primitives/history_budget.h"

namespace kel {
namespace history_screen_decode_test {

using history_screen::Output;
using history_screen_decode::BoundedHandler;
using history_screen_decode::renderBefore;
using history_test::raw;
using history_test::Shot;
using history_test::shoot;
using terminal::stream::Action;
using terminal::stream::ActionTag;

// With this deadline no clock reading of a test run comes near the limit, so a failure has a cause
// other than time.
constexpr std::int64_t kFar = INT64_MAX;

// Errors pass through unchanged, so tests can compare them. On success the bytes are copied into a
// string before the document goes back to the same heap allocator that renderBefore was given; the
// copy must come first, as the document's memory is gone afterwards.
Result<std::string> render(const Shot& s, Output out, std::uint32_t max_bytes = 1048576,
                           std::int64_t deadline = kFar, history_screen::Clock clock = history_screen::monotonicMs) {
  auto& heap = datastruct::heapAllocator();
  auto doc = renderBefore(heap, s.backing, s.viewport(), {max_bytes, out}, deadline, clock);
  if (!doc) return fail(doc.error());
  std::string text(doc->data(), doc->size());
  history_screen::freeDocument(heap, *doc);
  return text;
}

// A failed render is recorded as a test failure and gives a null JSON value, so the error is never
// dereferenced or parsed.
nlohmann::json json(const Result<std::string>& doc) {
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : errorName(doc.error()));
  return doc ? nlohmann::json::parse(*doc) : nlohmann::json();
}

// The id passed here has to equal the backing_id that the rendered JSON carries, which the schema
// 2 prefix check below shows to be s1.g1.
Result<void> validate(const std::string& doc, Output asked) {
  return history_screen::validateJson(datastruct::heapAllocator(), doc, 1048576, asked, "s1.g1");
}

// What a shell prompt and a colourful command leave on screen.
constexpr std::string_view kSession =
    "\x1b[1;32muser@host\x1b[0m:\x1b[34m~/src\x1b[0m$ ls\r\n"
    "\x1b[0m\x1b[01;34mbuild\x1b[0m  README.md  \x1b[01;32mrun.sh\x1b[0m\r\n"
    "caf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 tab\there\r\n"
    "\x1b[1;32muser@host\x1b[0m:\x1b[34m~/src\x1b[0m$ ";

TEST(HistoryScreenDecode, ServedScreenComesBackAsItsRows) {
  const Shot s = shoot(kSession);
  auto plain = render(s, Output::plain);
  ASSERT_TRUE(plain) << errorName(plain.error());
  std::string expected =
      "user@host:~/src$ ls\nbuild  README.md  run.sh\ncaf\xc3\xa9 \xe4\xb8\xad\xe6\x96\x87 tab   here\n"
      "user@host:~/src$\n";
  // The session fills four of the 24 rows, and each remaining row still gives a newline. Trailing
  // blanks are dropped, so the last prompt ends at "$". The tab became three spaces: "caf\xc3\xa9
  // " takes 5 columns, the two wide characters 4, a space 1 and "tab" 3, which leaves the cursor
  // at column 13 and the next stop at 16.
  expected.append(20, '\n');
  EXPECT_EQ(*plain, expected);

  auto v2 = render(s, Output::json_v2);
  ASSERT_TRUE(v2);
  EXPECT_TRUE(v2->starts_with(R"({"schema_version":2,"backing_id":"s1.g1","screen":"primary",)")) << *v2;
  EXPECT_TRUE(v2->ends_with("]}\n"));
  const auto j = json(v2);
  EXPECT_EQ(j["lines"].size(), 24u);
  EXPECT_EQ(j["lines"][1], "build  README.md  run.sh");
  const std::string hash = j["screen_hash"];
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(j["run"], "7");
  EXPECT_EQ(j["revision"], "42");
  // Counted from zero, and including the blank that the text drops: "user@host" 9, ":" 1, "~/src"
  // 5 and "$ " 2 make 17.
  EXPECT_EQ(j["cursor_x"], 17);
  EXPECT_EQ(j["cursor_y"], 3);
  EXPECT_TRUE(validate(*v2, Output::json_v2));
  // Asking for another schema than the document has gives ScreenUnavailable. A document of the
  // right schema but the wrong form, such as styled runs where plain schema 3 was asked, gives
  // ScreenInvalidReply, as checked further down.
  EXPECT_EQ(validate(*v2, Output::json_v3).error(), Error::ScreenUnavailable);

  auto v3 = render(s, Output::styled_v3);
  const auto k = json(v3);
  EXPECT_EQ(k["schema_version"], 3);
  EXPECT_EQ(k["runs"].size(), 24u);
  EXPECT_EQ(k["style_context"]["palette"].size(), 256u);
  EXPECT_EQ(k["style_context"]["default_fg"], (nlohmann::json{{"r", 255}, {"g", 255}, {"b", 255}}));
  EXPECT_EQ(k["cursor_line"]["row"], 3);
  EXPECT_EQ(k["cursor_line"]["before"], "user@host:~/src$");
  EXPECT_EQ(k["cursor_line"]["after"], "");
  // Row 0: bold green, default ":", blue, default "$ ls".
  const auto& row0 = k["runs"][0];
  // An assertion that ends the test, because the lines below index up to row0[3].
  ASSERT_EQ(row0.size(), 4u);
  EXPECT_EQ(row0[0]["text"], "user@host");
  EXPECT_EQ(row0[0]["bold"], true);
  EXPECT_EQ(row0[0]["fg"], (nlohmann::json{{"kind", "palette"}, {"index", 2}}));
  EXPECT_EQ(row0[2]["text"], "~/src");
  EXPECT_EQ(row0[3]["text"], "$ ls");
  EXPECT_EQ(row0[3]["fg"], (nlohmann::json{{"kind", "default"}}));
  EXPECT_TRUE(validate(*v3, Output::styled_v3)) << *v3;
  EXPECT_EQ(validate(*v3, Output::json_v2).error(), Error::ScreenUnavailable);
  EXPECT_EQ(validate(*v3, Output::json_v3).error(), Error::ScreenInvalidReply);

  auto plain3 = render(s, Output::json_v3);
  const auto p = json(plain3);
  // The plain form of schema 3 keeps both keys but sets them to null, while its cursor line must
  // equal that of the styled form.
  EXPECT_TRUE(p["runs"].is_null());
  EXPECT_TRUE(p["style_context"].is_null());
  EXPECT_EQ(p["cursor_line"], k["cursor_line"]);
  EXPECT_TRUE(validate(*plain3, Output::json_v3));
}

// One refused input: the name identifies it in failure messages, and the error is the exact one
// expected, so failing for another reason does not pass.
struct Refusal {
  const char* name;
  std::string vt;
  Output output;
  Error error;
};

TEST(HistoryScreenDecode, BadViewportsAreRefusedByName) {
  // A complete prefix: clear, home, reset the style, turn mode 2027 off. With it in front, the
  // refusal comes from the unfinished or forbidden tail and not from how the stream begins.
  const std::string ok_vt = "\x1b[2J\x1b[H\x1b[0m\x1b[?2027l";
  const Refusal cases[] = {
      {"vt over the input limit", std::string(1048537, 'a'), Output::plain, Error::ScreenLimit},
      {"ends inside a CSI", ok_vt + "\x1b[3", Output::plain, Error::ScreenInvalidReply},
      {"ends inside an OSC", ok_vt + "\x1b]0;title", Output::plain, Error::ScreenInvalidReply},
      {"ends inside a DCS", ok_vt + "\x1bP1$r", Output::plain, Error::ScreenInvalidReply},
      {"ends inside a UTF-8 character", ok_vt + "ab\xe2\x82", Output::json_v2, Error::ScreenInvalidReply},
      {"resizes the terminal", ok_vt + "\x1b[?40h\x1b[?3h", Output::plain, Error::ScreenInvalidReply},
      {"full-screen erases past the work cap", ok_vt + [] {
         std::string s;
         for (int i = 0; i < 900; ++i) s += "\x1b[2J";
         return s;
       }(),
       Output::plain, Error::ScreenLimit},
  };
  for (const auto& c : cases) {
    // Picked by the case's name, so renaming that case means changing both comparisons. The size
    // matters: 900 erases of 400 x 200 cells cost 72,000,000 units and pass the cap, while on 80 x
    // 24 they would cost only 1,728,000.
    Shot s = raw(c.vt, std::string_view(c.name) == "full-screen erases past the work cap" ? 400 : 80,
                 std::string_view(c.name) == "full-screen erases past the work cap" ? 200 : 24);
    auto r = render(s, c.output);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": " << errorName(r.error());
  }
}

TEST(HistoryScreenDecode, InputOfExactlyTheLimitIsDecoded) {
  // 349,512 SGR resets: 1,048,536 bytes, one work unit each.
  std::string vt;
  for (int i = 0; i < 349512; ++i) vt += "\x1b[m";
  // Pins the limit to the byte: 349,512 times 3 is 1,048,536. One byte more is the first refusal
  // case of the test above.
  ASSERT_EQ(vt.size(), history_screen_decode::kMaxVtBytes);
  auto r = render(raw(vt), Output::plain);
  ASSERT_TRUE(r) << errorName(r.error());
  EXPECT_EQ(*r, std::string(24, '\n'));
}

TEST(HistoryScreenDecode, FloodOfErasesStopsAtTheWorkCap) {
  // 838 full-screen erases of a 400 x 200 screen fit the cap; the 839th not.
  std::string vt;
  for (int i = 0; i < 838; ++i) vt += "\x1b[2J";
  // Each erase costs 200 rows times 400 columns, 80,000 units. 838 of them make 67,040,000 and 839
  // make 67,120,000, so the cap lies between these two; changing it or the cost of an erase means
  // counting again.
  EXPECT_TRUE(render(raw(vt, 400, 200), Output::plain));
  vt += "\x1b[2J";
  EXPECT_EQ(render(raw(vt, 400, 200), Output::plain).error(), Error::ScreenLimit);
  // Megabytes of them end the same way, and nothing is printed after.
  std::string flood;
  while (flood.size() + 4 <= history_screen_decode::kMaxVtBytes) flood += "\x1b[2J";
  EXPECT_EQ(render(raw(flood, 400, 200), Output::plain).error(), Error::ScreenLimit);
}

TEST(HistoryScreenDecode, HashAndCursorChecks) {
  Shot s = shoot("hello\r\nworld");
  // Without a hash only plain can be given.
  s.stamped = false;
  EXPECT_TRUE(render(s, Output::plain));
  for (Output o : {Output::json_v2, Output::json_v3, Output::styled_v3})
    EXPECT_EQ(render(s, o).error(), Error::ScreenUnavailable);
  // A hash over other content is a broken reply.
  s.stamped = true;
  // The viewport is taken after stamped is set again, since the next line writes through its hash.
  // Flipping one bit leaves a well-formed hash that no longer matches the content.
  auto v = s.viewport();
  v.screen_hash->bytes[0] ^= 1;
  auto bad = renderBefore(datastruct::heapAllocator(), s.backing, v, {65536, Output::json_v2}, kFar);
  EXPECT_EQ(bad.error(), Error::ScreenInvalidReply);
  // A cursor the VT does not put there: schema 3 refuses, the rest report
  // what the viewport says.
  s.cursor_x = 40;
  EXPECT_EQ(render(s, Output::json_v3).error(), Error::ScreenInvalidReply);
  EXPECT_EQ(render(s, Output::styled_v3).error(), Error::ScreenInvalidReply);
  EXPECT_EQ(json(render(s, Output::json_v2))["cursor_x"], 40);
  // Column 5 is where "world" leaves the cursor, so the position agrees again and only the
  // visibility differs from what the VT says.
  s.cursor_x = 5;
  s.cursor_visible = false;
  EXPECT_EQ(render(s, Output::json_v3).error(), Error::ScreenInvalidReply);
  EXPECT_EQ(json(render(s, Output::json_v2))["cursor_visible"], false);
}

TEST(HistoryScreenDecode, EmptyVtAndAlternateFlag) {
  Shot s = raw("");
  EXPECT_EQ(*render(s, Output::plain), std::string(24, '\n'));
  auto v3 = json(render(s, Output::styled_v3));
  EXPECT_EQ(v3["cursor_line"]["before"], "");
  for (const auto& row : v3["runs"]) EXPECT_TRUE(row.empty());
  // An empty VT leaves the cursor at column 0, so even a claim of column 1 contradicts it.
  s.cursor_x = 1;
  EXPECT_EQ(render(s, Output::json_v3).error(), Error::ScreenInvalidReply);
  s.cursor_x = 0;
  s.alternate = true;  // reported from the viewport alone
  EXPECT_EQ(json(render(s, Output::json_v2))["screen"], "alternate");
}

TEST(HistoryScreenDecode, RowsBeyondTheBudgetAreALimitNotACut) {
  std::string vt;
  for (int r = 0; r < 24; ++r) vt += std::string(80, 'x') + (r < 23 ? "\r\n" : "");
  const Shot s = shoot(vt);
  EXPECT_EQ(render(s, Output::plain, 1024).error(), Error::ScreenLimit);
  // 24 rows of 80 characters and a newline are 1,944 bytes: a budget of exactly that size is
  // enough. With 1,024 the call fails as a whole and returns no shortened text.
  EXPECT_TRUE(render(s, Output::plain, 24 * 81));
}

// A clock that ticks once per reading.
std::int64_t g_ticks = 0;
// Increments before returning, so after a reset the first reading is 1 and g_ticks then equals the
// number of readings taken.
std::int64_t tickingClock() { return ++g_ticks; }

TEST(HistoryScreenDecode, DeadlineEndsTheCallWherePassed) {
  const Shot s = shoot(kSession);
  g_ticks = 0;
  EXPECT_EQ(render(s, Output::plain, 1048576, 0, tickingClock).error(), Error::ScreenTimeout);
  Shot bare = s;
  bare.stamped = false;
  // The deadline has passed here too, yet the missing hash is what gets reported: that check takes
  // precedence over the timeout.
  EXPECT_EQ(render(bare, Output::json_v2, 1048576, 0, tickingClock).error(), Error::ScreenUnavailable);
  // Count the readings of a whole call, then let the deadline fall at every
  // reading in turn: each call fails with the timeout, none with anything
  // else, and the one with a reading to spare succeeds.
  g_ticks = 0;
  ASSERT_TRUE(render(s, Output::styled_v3, 1048576, kFar, tickingClock));
  const std::int64_t readings = g_ticks;
  // Guards the loop below against proving nothing, which would happen if a render hardly looked at
  // the clock.
  ASSERT_GT(readings, 10);
  // The step keeps the number of renders low: it is 1 below 194 readings, and with 1,000 readings
  // it is 10, which gives 100 renders. A reading equal to the deadline already counts as late, so
  // a deadline of d fails at reading d, and readings + 1 is the first value that succeeds.
  for (std::int64_t d = 1; d <= readings; d += std::max<std::int64_t>(1, readings / 97)) {
    g_ticks = 0;
    auto r = render(s, Output::styled_v3, 1048576, d, tickingClock);
    ASSERT_FALSE(r) << d;
    EXPECT_EQ(r.error(), Error::ScreenTimeout) << d;
  }
  g_ticks = 0;
  EXPECT_TRUE(render(s, Output::styled_v3, 1048576, readings + 1, tickingClock));
}

TEST(HistoryScreenDecode, LeavesThreadScopesAsTheyWere) {
  const Shot s = shoot(kSession);
  const auto depth = log_sink::Silence::currentDepth();
  for (Output o : {Output::plain, Output::styled_v3}) {
    EXPECT_TRUE(render(s, o));
    // The unfinished CSI makes decoding fail midway, so the scopes must be restored on the error
    // path as well as after a success.
    EXPECT_FALSE(render(raw("\x1b[3"), o));
    EXPECT_EQ(log_sink::Silence::currentDepth(), depth);
    EXPECT_EQ(terminal::allocationScopeBudget(), nullptr);
  }
}

TEST(BoundedHandler, Costs) {
  std::vector<std::uint32_t> cps(4096, 'a');
  Action slice{.tag = ActionTag::print_slice};
  slice.codepoints = cps;
  // A slice is charged one row width per codepoint: 4,096 times 100 columns. In the table below a
  // repeat count of 0 is charged like 1, erasing characters costs one row whatever the count, and
  // a linefeed costs the whole screen, 30 times 100.
  EXPECT_EQ(BoundedHandler::cost(slice, 30, 100), 409600u);
  struct Case {
    ActionTag tag;
    std::uint32_t value;
    std::uint64_t cost;  // on 30 rows x 100 columns
  };
  const Case cases[] = {
      {ActionTag::print, 'a', 100},
      {ActionTag::print_repeat, 0, 100},
      {ActionTag::print_repeat, 5, 500},
      {ActionTag::erase_chars, 3, 100},
      {ActionTag::linefeed, 0, 3000},
      {ActionTag::erase_display_complete, 0, 3000},
      {ActionTag::set_mode, static_cast<std::uint32_t>(terminal::modes::Mode::grapheme_cluster), 1},
      {ActionTag::reset_mode, static_cast<std::uint32_t>(terminal::modes::Mode::grapheme_cluster), 1},
      {ActionTag::set_mode, static_cast<std::uint32_t>(terminal::modes::Mode::alt_screen_save_cursor_clear_enter), 3000},
      {ActionTag::insert_columns, 4, 1},
      {ActionTag::apc_put_slice, 0, 1},
      {ActionTag::apc_end, 0, 1},
      {ActionTag::cursor_pos, 0, 1},
  };
  for (const auto& c : cases) {
    Action a{.tag = c.tag, .value = c.value};
    EXPECT_EQ(BoundedHandler::cost(a, 30, 100), c.cost) << static_cast<int>(c.tag);
  }
}

TEST(BoundedHandler, StopsForGoodAtTheCapTheDeadlineOrAFailure) {
  terminal::Terminal::Options o;
  o.cols = 100;
  o.rows = 30;
  // The three blocks below share this terminal. The print in the first one moves the cursor to
  // column 1, and the later blocks rely on finding it there, so their order matters.
  auto term = terminal::Terminal::init(o);
  ASSERT_TRUE(term);
  const Action print{.tag = ActionTag::print, .value = 'x'};
  {
    BoundedHandler h(**term, kFar);
    // A print costs one row width, 100 units on this terminal, so the remaining room is exactly
    // one print. Reaching the cap is allowed; the cursor move after it, at 1 unit, is what goes
    // over.
    h.work = history_screen_decode::kWorkCap - 100;
    h.vt(print);  // exactly fills the cap
    EXPECT_EQ(h.work, history_screen_decode::kWorkCap);
    EXPECT_FALSE(h.limited);
    h.vt(Action{.tag = ActionTag::cursor_pos, .value = 1, .value2 = 1});
    EXPECT_TRUE(h.limited);
    EXPECT_EQ((*term)->screen().cursor.x, 1);  // the refused move was not made
  }
  {
    g_ticks = 0;
    BoundedHandler h(**term, 1, tickingClock);  // the first reading is the deadline
    // A carriage return would put the cursor back at column 0, so column 1 shows that it was not
    // carried out, and zero work shows that it was not charged either.
    h.vt(Action{.tag = ActionTag::carriage_return});
    EXPECT_TRUE(h.timed_out);
    EXPECT_EQ(h.work, 0u);
    EXPECT_EQ((*term)->screen().cursor.x, 1);
  }
  {
    BoundedHandler h(**term, kFar);
    h.inner.semantic_failure = true;
    h.vt(print);
    // Printable ASCII has its own entry point beside vt, and it must obey the failure flag too.
    // The length 3 leaves out the literal's terminating zero.
    h.vtPrintAscii(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("abc"), 3));
    EXPECT_EQ(h.work, 0u);
    EXPECT_EQ((*term)->screen().cursor.x, 1);
  }
}

// ---- projection, through whole reads ----

struct CursorCase {
  const char* name;
  std::string vt;
  // When false, cursor_line must be JSON null and the three fields after this one are not
  // compared.
  bool has_cursor_line;
  std::string before;
  std::string after;
  bool after_dim;
};

TEST(HistoryScreenProjection, CursorLine) {
  const CursorCase cases[] = {
      {"column 0 of a row with text", "hello world\r", true, "", "hello world", false},
      {"in the blanks after the text", "hello   ", true, "hello", "", false},
      {"in the middle", "hello world\x1b[6G", true, "hello", " world", false},
      {"pending wrap", std::string(80, 'w'), true, std::string(80, 'w'), "", false},
      {"right half of a wide character", "\xe4\xb8\xad\x1b[1;2H", false, "", "", false},
      {"hidden cursor", "abc\x1b[?25l\x1b[1G", false, "", "", false},
      {"faint after the cursor", "$ \x1b[2mhint\x1b[m\x1b[3G", true, "$ ", "hint", true},
      {"palette 8 after the cursor", "$ \x1b[90mhint\x1b[m\x1b[3G", true, "$ ", "hint", true},
      {"one normal character after dim text", "$ \x1b[2mhint\x1b[mX\x1b[3G", true, "$ ", "hintX", false},
      {"invisible text after dim text", "$ \x1b[2mhint\x1b[8mX\x1b[m\x1b[3G", true, "$ ", "hintX", true},
      {"only spaces after the cursor", "$ a \x1b[41m \x1b[mb\x1b[3G", true, "$ ", "a  b", false},
  };
  // Columns in the escapes count from 1, so CSI 6 G puts the cursor on index 5 and splits "hello
  // world" into "hello" and " world". Blanks before the cursor are kept when text follows, as in
  // "$ " before "hint", and dropped when none does, as in "hello   ". One normal character among
  // dim ones makes after_dim false.
  for (const auto& c : cases) {
    const Shot s = shoot(c.vt);
    for (Output o : {Output::json_v3, Output::styled_v3}) {
      auto doc = render(s, o);
      ASSERT_TRUE(doc) << c.name << ": " << errorName(doc.error());
      const auto j = nlohmann::json::parse(*doc);
      const auto& line = j["cursor_line"];
      ASSERT_EQ(!line.is_null(), c.has_cursor_line) << c.name << "\n" << *doc;
      if (c.has_cursor_line) {
        EXPECT_EQ(line["before"], c.before) << c.name;
        EXPECT_EQ(line["after"], c.after) << c.name;
        EXPECT_EQ(line["after_dim"], c.after_dim) << c.name;
      }
      EXPECT_TRUE(validate(*doc, o)) << c.name;
    }
  }
}

TEST(HistoryScreenProjection, StyleRuns) {
  struct RunCase {
    const char* name;
    std::string vt;
    std::vector<std::string> texts;  // runs of row 0
  };
  const RunCase cases[] = {
      {"two red words around an empty cell", "\x1b[31mab\x1b[m\x1b[C\x1b[31mcd\x1b[m", {"ab", " ", "cd"}},
      {"equal neighbours merge", "\x1b[1mab\x1b[22m\x1b[1mcd\x1b[m", {"abcd"}},
      {"empty cell joins a default run", "ab\x1b[Ccd", {"ab cd"}},
      {"wide character is one run", "\x1b[32m\xe4\xb8\xad\x1b[mx", {"\xe4\xb8\xad", "x"}},
      {"background-only cell before text", "\x1b[44m\x1b[X\x1b[m\x1b[3Gx", {" ", " x"}},
      {"blank row", "", {}},
  };
  // An empty cell between texts counts as a space in the default style: it splits two red words
  // but joins default text. In the background case, the erase colours cell 0 blue, cell 1 stays
  // empty and x lands on cell 2, which gives " " and " x".
  for (const auto& c : cases) {
    const Shot s = shoot(c.vt);
    auto doc = render(s, Output::styled_v3);
    ASSERT_TRUE(doc) << c.name << ": " << errorName(doc.error());
    const auto j = nlohmann::json::parse(*doc);
    std::vector<std::string> texts;
    for (const auto& r : j["runs"][0]) texts.push_back(r["text"]);
    EXPECT_EQ(texts, c.texts) << c.name;
    EXPECT_TRUE(validate(*doc, Output::styled_v3)) << c.name;
  }
  const auto bg = nlohmann::json::parse(*render(shoot("\x1b[44m\x1b[X\x1b[m\x1b[3Gx"), Output::styled_v3));
  EXPECT_EQ(bg["runs"][0][0]["bg"], (nlohmann::json{{"kind", "palette"}, {"index", 4}}));
  EXPECT_EQ(bg["runs"][0][0]["fg"], (nlohmann::json{{"kind", "default"}}));
  const auto rgb = nlohmann::json::parse(
      *render(shoot("\x1b[38;2;1;2;3m\x1b[4:3mq\x1b[m\x1b]10;rgb:10/20/30\x1b\\\x1b[?5h"), Output::styled_v3));
  EXPECT_EQ(rgb["runs"][0][0]["fg"], (nlohmann::json{{"kind", "rgb"}, {"r", 1}, {"g", 2}, {"b", 3}}));
  EXPECT_EQ(rgb["runs"][0][0]["underline"], "curly");
  // OSC 10 sets the default foreground in hexadecimal: 10/20/30 is 16, 32, 48.
  EXPECT_EQ(rgb["style_context"]["default_fg"], (nlohmann::json{{"r", 16}, {"g", 32}, {"b", 48}}));
  EXPECT_EQ(rgb["style_context"]["reverse_screen"], true);
}

}  // namespace
}  // namespace kel

namespace kel {
namespace history_screen_decode_test {

// Bytes a real program wrote to a real pseudo-terminal (through script(1)),
// scrolled past one screen, decoded the way a client reads them.
TEST(HistoryScreenDecode, OutputOfARealProgramOnAPseudoTerminal) {
  // With -e, script returns the command's own exit status, so the check below covers the shell
  // command and not just script itself.
  const auto r = test::run({"/usr/bin/script", "-qec",
                            "seq 1 40; printf '\\033[1;31mred\\033[m \\033[2mdim\\033[m caf\\303\\251'",
                            "/dev/null"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.out.find("40\r\n"), std::string::npos);  // the terminal's own line ends
  const Shot s = shoot(r.out);
  auto plain = render(s, Output::plain);
  ASSERT_TRUE(plain) << errorName(plain.error());
  std::string expected;
  // 40 numbers and the final text make 41 lines on 24 rows, so 1 to 17 have scrolled off. The
  // printf ends without a newline, which keeps the cursor on the last row, 23.
  for (int i = 18; i <= 40; ++i) expected += std::to_string(i) + "\n";
  expected += "red dim caf\xc3\xa9\n";
  EXPECT_EQ(*plain, expected);
  auto styled = render(s, Output::styled_v3);
  ASSERT_TRUE(styled) << errorName(styled.error());
  EXPECT_TRUE(validate(*styled, Output::styled_v3));
  const auto j = nlohmann::json::parse(*styled);
  EXPECT_EQ(j["cursor_line"]["row"], 23);
  EXPECT_EQ(j["cursor_line"]["after"], "");
  const auto& last = j["runs"][23];
  // The four runs are bold "red", a default space, faint "dim", and the default rest beginning
  // with its space; the texts of interest are therefore at 0 and 2.
  ASSERT_EQ(last.size(), 4u) << last;
  EXPECT_EQ(last[0]["text"], "red");
  EXPECT_EQ(last[0]["bold"], true);
  EXPECT_EQ(last[2]["text"], "dim");
  EXPECT_EQ(last[2]["faint"], true);
}

}  // namespace
}  // namespace kel
