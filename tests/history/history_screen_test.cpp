/*
 * Checks the screen documents that history_screen writes and reads back: plain text, schema 2 JSON
 * and schema 3 JSON with or without styled runs. The writer tests build a Metadata with meta(),
 * pass it through serialize() or projected(), and compare the returned text and errors. The
 * validator tests start from one valid literal document, alter a single part of it by text
 * replacement, and look at which error validateJson gives. The last test joins the two halves by
 * feeding writer output to the validator. Literals and helpers depend on one another's exact
 * spelling, so a change in one must be carried to the others.
 */
#include "history/history_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kel {
namespace history_screen_test {

using history_screen::Metadata;
using history_screen::Output;

// Default deadline of projected(), so far ahead that it does not pass; the timeout check hands in
// 0 instead.
constexpr std::int64_t kFar = INT64_MAX;

// A valid screen of 10 columns with the cursor left at its default place. `rows` has to equal the
// number of lines given to the writer, or the result is ScreenInvalidReply, which is why one-line
// tests call meta(1).
Metadata meta(std::uint16_t rows = 2) {
  Metadata m;
  m.backing_id = "s1.g1";
  m.run = 3;
  m.revision = 9;
  m.cols = 10;
  m.rows = rows;
  m.cursor_visible = true;
  snapshot::ScreenHash h;
  // The bytes run 0x00, 0x07, 0x0e up to 31 * 7 = 217 = 0xd9, so none wraps and the hash prints as
  // the hex text spelled out in the expected documents and in kV2.
  for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(i * 7);
  m.screen_hash = h;
  return m;
}

// Runs the writer that serves both plain and JSON schema 2, chosen by `out`, and turns its heap
// document into a std::string. A failure passes through unchanged, so tests can compare the error
// directly.
Result<std::string> serialize(const Metadata& m, std::vector<std::string_view> lines, Output out,
                              std::uint32_t max_bytes = 65536) {
  auto& heap = datastruct::heapAllocator();
  auto doc = history_screen::serialize(heap, m, lines, {max_bytes, out});
  if (!doc) return fail(doc.error());
  // Copy first, free second: the document's bytes belong to the heap allocator and are gone after
  // freeDocument, which must get the same allocator that made them.
  std::string s(doc->data(), doc->size());
  history_screen::freeDocument(heap, *doc);
  return s;
}

// The schema 3 counterpart of serialize(): it adds the cursor line, the styles and a deadline,
// with the same copying and freeing.
Result<std::string> projected(const Metadata& m, std::vector<std::string_view> lines,
                              std::optional<history_screen::CursorLine> cursor, const history_screen::Styles& styles,
                              std::uint32_t max_bytes = 65536, std::int64_t deadline = kFar) {
  auto& heap = datastruct::heapAllocator();
  auto doc = history_screen::serializeProjected(heap, m, lines, cursor, styles, max_bytes, deadline);
  if (!doc) return fail(doc.error());
  std::string s(doc->data(), doc->size());
  history_screen::freeDocument(heap, *doc);
  return s;
}

TEST(HistoryScreenFormat, EscapesInPlainAndJson) {
  struct Case {
    std::string line, plain, json;
  };
  const Case cases[] = {
      {"a\x07" "b", "a\\x07b", "a\\u0007b"},
      {"\xff", "\\xff", "\\\\xff"},
      {"a\\b", "a\\x5cb", "a\\\\b"},
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"\xc2\x85", "\\xc2\\x85", "\\u0085"},
      {"\xc2\xa0/\xe4\xb8\xad", "\xc2\xa0/\xe4\xb8\xad", "\xc2\xa0/\xe4\xb8\xad"},
      {"x\xe2\x82", "x\\xe2\\x82", "x\\\\xe2\\\\x82"},
      {"\x7f\n", "\\x7f\\x0a", "\\u007f\\u000a"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\\\xed\\\\xa0\\\\x80"},  // a surrogate is no character
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*serialize(meta(1), {c.line}, Output::plain), c.plain + "\n") << c.line;
    const auto j = *serialize(meta(1), {c.line}, Output::json_v2);
    // Lines are the last member of schema 2, so comparing the end of the document is enough to
    // check the escaped text without spelling out the metadata.
    EXPECT_TRUE(j.ends_with("\"lines\":[\"" + c.json + "\"]}\n")) << j;
  }
}

// Pins member order, spelling and the closing newline byte for byte. Run and revision are quoted
// because many JSON readers hold numbers as doubles, which are exact only up to 2^53, and the
// values here lie near 2^64.
TEST(HistoryScreenFormat, Schema2DocumentExactly) {
  Metadata m = meta();
  m.run = UINT64_MAX;
  m.revision = UINT64_MAX - 1;
  // The last column of 10 and the last row of 2: coordinates count from zero, so these are the
  // largest values the writer accepts.
  m.cursor_x = 9;
  m.cursor_y = 1;
  m.screen = history_screen::Screen::alternate;
  EXPECT_EQ(*serialize(m, {"one", ""}, Output::json_v2),
            "{\"schema_version\":2,\"backing_id\":\"s1.g1\",\"screen\":\"alternate\",\"cols\":10,\"rows\":2,"
            "\"cursor_x\":9,\"cursor_y\":1,\"cursor_visible\":true,\"run\":\"18446744073709551615\","
            "\"revision\":\"18446744073709551614\",\"screen_hash\":"
            "\"00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9\",\"lines\":[\"one\",\"\"]}\n");
  // A row gives its newline even when empty, so two blank rows are two bytes and the row count can
  // still be read from plain text.
  EXPECT_EQ(*serialize(m, {"", ""}, Output::plain), "\n\n");
}

TEST(HistoryScreenFormat, RefusalsAndBudget) {
  Metadata bare = meta();
  // JSON has to carry a screen hash, so without one it is refused as unavailable. Plain text
  // prints no metadata and still works.
  bare.screen_hash.reset();
  EXPECT_EQ(serialize(bare, {"a", "b"}, Output::json_v2).error(), Error::ScreenUnavailable);
  EXPECT_EQ(*serialize(bare, {"a", "b"}, Output::plain), "a\nb\n");
  // One line for a screen of two rows: the count is checked for plain output too.
  EXPECT_EQ(serialize(meta(), {"a"}, Output::plain).error(), Error::ScreenInvalidReply);

  // One way to spoil an otherwise valid Metadata. The lambdas capture nothing, which is what lets
  // them convert to a plain function pointer.
  struct Bad {
    const char* name;
    void (*edit)(Metadata&);
  };
  // Edges just outside the accepted values: 401 columns, a cursor equal to the column or row
  // count, a run or revision of 0, and a backing id without its second part.
  const Bad bad[] = {
      {"backing", [](Metadata& m) { m.backing_id = "s1"; }},
      {"cols 0", [](Metadata& m) { m.cols = 0; }},
      {"cols 401", [](Metadata& m) { m.cols = 401; }},
      {"rows 201", [](Metadata& m) { m.rows = 201; }},
      {"cursor_x", [](Metadata& m) { m.cursor_x = 10; }},
      {"cursor_y", [](Metadata& m) { m.cursor_y = 2; }},
      {"run 0", [](Metadata& m) { m.run = 0; }},
      {"revision 0", [](Metadata& m) { m.revision = 0; }},
  };
  for (const auto& b : bad) {
    Metadata m = meta();
    b.edit(m);
    // Both writers must refuse the same metadata with the same error, so a rule added to one is
    // needed in the other.
    EXPECT_EQ(serialize(m, {"a", "b"}, Output::json_v2).error(), Error::ScreenInvalidReply) << b.name;
    EXPECT_EQ(projected(m, {"a", "b"}, std::nullopt, history_screen::Styles::omitted()).error(),
              Error::ScreenInvalidReply)
        << b.name;
  }

  // A document of exactly the budget is given; one byte more is a limit.
  const std::string fits(1023, 'x');
  EXPECT_EQ(serialize(meta(1), {fits}, Output::plain, 1024)->size(), 1024u);
  const std::string over(1024, 'x');
  EXPECT_EQ(serialize(meta(1), {over}, Output::plain, 1024).error(), Error::ScreenLimit);
  std::string esc(300, '\x01');  // 300 bytes of line, 1,201 bytes printed
  // The budget counts what is printed after escaping. Counted as input, this line and its newline
  // would be 301 bytes and would fit.
  EXPECT_EQ(serialize(meta(1), {esc}, Output::plain, 1024).error(), Error::ScreenLimit);
}

// Schema 3 extends the schema 2 members with cursor_line, runs and style_context. The three are
// written as null when they have no value, never left out, so a reader can rely on their presence.
TEST(HistoryScreenFormat, Schema3Document) {
  Metadata m = meta();
  m.cursor_x = 2;
  // The cursor stands at column 2 of "ab", so the whole line lies before it and nothing after. The
  // two parts joined must give the line of that row.
  const history_screen::CursorLine cursor{"ab", "", 0, false};
  const auto doc = projected(m, {"ab", ""}, cursor, history_screen::Styles::omitted());
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->starts_with("{\"schema_version\":3,"));
  EXPECT_TRUE(doc->ends_with(
      "\"lines\":[\"ab\",\"\"],\"cursor_line\":{\"row\":0,\"before\":\"ab\",\"after\":\"\",\"after_dim\":false},"
      "\"runs\":null,\"style_context\":null}\n"))
      << *doc;

  history_screen::Run red;
  red.text = "ab";
  red.fg = history_screen::Color::palette(1);
  red.underline = history_screen::Underline::dotted;
  red.bg = history_screen::Color::fromRgb({1, 2, 3});
  const std::vector<history_screen::Run> row0{red};
  // One span per screen row, the empty one standing for the blank second row, printed as []. The
  // spans only point into row0, so row0 has to stay alive and unchanged until projected() returns.
  const std::vector<std::span<const history_screen::Run>> runs{row0, {}};
  // Only the members set here differ from the defaults; the expected text shows default_bg and the
  // first palette entry starting from 0.
  history_screen::StyleContext ctx;
  ctx.default_fg = {255, 255, 255};
  ctx.reverse_screen = true;
  const auto styled = projected(m, {"ab", ""}, std::nullopt, history_screen::Styles::with(runs, ctx));
  ASSERT_TRUE(styled);
  // The fragment reaches from the null cursor line to the start of the palette. That fixes the
  // order of a run's members and the three colour forms, palette, rgb and default, without listing
  // the whole palette.
  EXPECT_NE(styled->find("\"cursor_line\":null,\"runs\":[[{\"text\":\"ab\",\"faint\":false,\"bold\":false,"
                         "\"italic\":false,\"underline\":\"dotted\",\"inverse\":false,"
                         "\"fg\":{\"kind\":\"palette\",\"index\":1},\"bg\":{\"kind\":\"rgb\",\"r\":1,\"g\":2,\"b\":3},"
                         "\"underline_color\":{\"kind\":\"default\"},\"blink\":false,\"invisible\":false,"
                         "\"strikethrough\":false,\"overline\":false}],[]],\"style_context\":{\"palette\":[{\"r\":0,"),
            std::string::npos)
      << *styled;
  // The tail after the palette is compared separately and closes the document.
  EXPECT_TRUE(styled->ends_with(
      "\"default_fg\":{\"r\":255,\"g\":255,\"b\":255},\"default_bg\":{\"r\":0,\"g\":0,\"b\":0},"
      "\"reverse_screen\":true}}\n"));
  // A deadline of 0 has already passed, so the call ends in a timeout even though the size budget
  // is ample.
  EXPECT_EQ(projected(m, {"ab", ""}, cursor, history_screen::Styles::omitted(), 65536, 0).error(),
            Error::ScreenTimeout);
  // The styled form is far larger than its text suggests: the 256 palette entries that the
  // validator demands take at least 19 bytes each, 4,864 in all, against a budget of 1,024.
  EXPECT_EQ(projected(m, {"ab", ""}, std::nullopt, history_screen::Styles::with(runs, ctx), 1024).error(),
            Error::ScreenLimit);
}

// unicodeToken reads the first character of its input. A malformed start gives length 1 and no
// code point, so a caller can step over one bad byte and try again at the next; that matches the
// byte-by-byte escapes expected above.
TEST(HistoryScreenFormat, UnicodeTokens) {
  struct Case {
    std::string bytes;
    std::size_t len;
    std::optional<std::uint32_t> cp;
  };
  // The refused inputs cover separate UTF-8 rules: c0 80 and e0 9f bf are longer than their values
  // need, ed bf bf is a surrogate, f4 90 80 80 would be U+110000, just past the last code point,
  // f8 is no lead byte, and e2 82 ends too early. As a worked value, c3 a9 gives 3 * 64 + 41 = 233
  // = 0xE9.
  const Case cases[] = {
      {"a", 1, 'a'},          {"\xc3\xa9", 2, 0xE9},        {"\xc0\x80", 1, std::nullopt},
      {"\xe0\x9f\xbf", 1, std::nullopt}, {"\xed\xbf\xbf", 1, std::nullopt}, {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x90\x80\x80", 1, std::nullopt}, {"\xf8", 1, std::nullopt}, {"\xe2\x82", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = history_screen::unicodeToken(c.bytes);
    EXPECT_EQ(t.len, c.len) << c.bytes;
    EXPECT_EQ(t.codepoint, c.cp) << c.bytes;
  }
}

// ---- the validator ----

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  // Changes only the first occurrence, on a copy of the text. A pattern that is not found fails
  // the test, because the case would otherwise run on an unaltered document and prove nothing.
  const auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The guard is needed because std::string::replace throws when the position is npos.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The valid document from which the validator cases are cut. They search for exact pieces such as
// ",\"rows\":2," so spacing, member order and values here cannot change without changing the
// cases.
const std::string kV2 =
    "{\"schema_version\":2,\"backing_id\":\"s1.g1\",\"screen\":\"primary\",\"cols\":10,\"rows\":2,"
    "\"cursor_x\":2,\"cursor_y\":0,\"cursor_visible\":true,\"run\":\"3\",\"revision\":\"9\",\"screen_hash\":"
    "\"00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9\",\"lines\":[\"ab\",\"\"]}\n";

// Turns kV2 into schema 3. The arguments are raw JSON pasted in unescaped, so a case can pass
// null, a full value or a deliberately wrong one.
std::string v3(std::string_view cursor_line, std::string_view runs, std::string_view style_context) {
  std::string s = replaced(kV2, "\"schema_version\":2", "\"schema_version\":3");
  // The closing of the lines array and of the object is taken off and the new members are
  // appended, the final brace and newline coming last.
  s = replaced(s, "]}\n", "],\"cursor_line\":");
  s += cursor_line;
  s += ",\"runs\":";
  s += runs;
  s += ",\"style_context\":";
  s += style_context;
  s += "}\n";
  return s;
}

// One styled run with its members in the writer's order. `text` goes in unescaped, and a negative
// `fg` means the default colour while 0 and above is a palette index.
std::string runJson(std::string_view text, bool faint = false, int fg = -1) {
  std::string fgj = fg < 0 ? "{\"kind\":\"default\"}" : "{\"kind\":\"palette\",\"index\":" + std::to_string(fg) + "}";
  return "{\"text\":\"" + std::string(text) + "\",\"faint\":" + (faint ? "true" : "false") +
         ",\"bold\":false,\"italic\":false,\"underline\":\"none\",\"inverse\":false,\"fg\":" + fgj +
         ",\"bg\":{\"kind\":\"default\"},\"underline_color\":{\"kind\":\"default\"},\"blink\":false,"
         "\"invisible\":false,\"strikethrough\":false,\"overline\":false}";
}

// A style context with the full 256 palette entries. They are equal and comma-separated, so the
// "palette of 255" case can drop one by replacing a single entry with nothing.
std::string context() {
  std::string s = "{\"palette\":[";
  for (int i = 0; i < 256; ++i) s += std::string(i ? "," : "") + "{\"r\":1,\"g\":2,\"b\":3}";
  return s + "],\"default_fg\":{\"r\":255,\"g\":255,\"b\":255},\"default_bg\":{\"r\":0,\"g\":0,\"b\":0},"
             "\"reverse_screen\":false}";
}

struct ValidateCase {
  const char* name;
  std::string doc;
  // The form the caller wants. It is independent of the version the document claims, and the
  // validator judges the pair.
  Output asked;
  std::optional<Error> outcome;  // none: success
};

// Two refusals are kept apart. ScreenUnavailable means a sound document of another version than
// the one asked for; ScreenInvalidReply means the document breaks the rules. So a well-formed
// version 7 is unavailable, while the same version with broken JSON is invalid. Plain and styled
// schema 3 share a version number, so mixing those two up is invalid, not unavailable.
TEST(HistoryScreenValidator, Outcomes) {
  using E = Error;
  // Fits kV2: cursor row 0, column 2, with "ab" wholly before the cursor.
  const std::string cur = "{\"row\":0,\"before\":\"ab\",\"after\":\"\",\"after_dim\":false}";
  // One array per row, and the run texts of a row joined must equal its line: "ab" for the first,
  // nothing for the second.
  const std::string runs = "[[" + runJson("ab") + "],[]]";
  const std::string styled = v3(cur, runs, context());
  // Version 1 is the same document without a screen hash. It is still checked before being called
  // unavailable, which the "v1 rows 0" case shows; that case empties the lines as well, so that
  // the count agrees and only the zero is wrong.
  const std::string v1 = replaced(replaced(kV2, "\"schema_version\":2", "\"schema_version\":1"),
                                  ",\"screen_hash\":\"00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9\"",
                                  "");
  // The cursor line stays while the cursor is marked invisible, a contradiction the validator has
  // to notice.
  const std::string hidden = replaced(v3(cur, "null", "null"), "\"cursor_visible\":true", "\"cursor_visible\":false");
  const ValidateCase cases[] = {
      {"v2 as v2", kV2, Output::json_v2, std::nullopt},
      {"v2 as v3", kV2, Output::json_v3, E::ScreenUnavailable},
      {"v2 as styled", kV2, Output::styled_v3, E::ScreenUnavailable},
      {"v2 reordered", replaced(kV2, "{\"schema_version\":2,\"backing_id\":\"s1.g1\",",
                                "{\"backing_id\":\"s1.g1\",\"schema_version\":2,"),
       Output::json_v2, std::nullopt},
      {"v2 with whitespace", replaced(kV2, ",\"rows\":2,", " ,\n \"rows\" : 2 ,"), Output::json_v2, E::ScreenInvalidReply},
      {"v2 spaced", replaced(kV2, ",\"rows\":2,", " , \"rows\" : 2 ,"), Output::json_v2, std::nullopt},
      {"extra member", replaced(kV2, "\"rows\":2,", "\"rows\":2,\"extra\":1,"), Output::json_v2, E::ScreenInvalidReply},
      {"member twice", replaced(kV2, "\"rows\":2,", "\"rows\":2,\"rows\":2,"), Output::json_v2, E::ScreenInvalidReply},
      {"missing member", replaced(kV2, "\"cursor_visible\":true,", ""), Output::json_v2, E::ScreenInvalidReply},
      {"escaped member name", replaced(kV2, "\"rows\":", "\"r\\u006fws\":"), Output::json_v2, std::nullopt},
      {"version 2.0", replaced(kV2, "\"schema_version\":2", "\"schema_version\":2.0"), Output::json_v2,
       E::ScreenInvalidReply},
      {"version -2", replaced(kV2, "\"schema_version\":2", "\"schema_version\":-2"), Output::json_v2,
       E::ScreenInvalidReply},
      {"version 2e0", replaced(kV2, "\"schema_version\":2", "\"schema_version\":2e0"), Output::json_v2,
       E::ScreenInvalidReply},
      {"version 0", replaced(kV2, "\"schema_version\":2", "\"schema_version\":0"), Output::json_v2,
       E::ScreenInvalidReply},
      {"version 7", "{\"schema_version\":7,\"anything\":[1,{\"x\":null}],\"z\":-1.5e3}\n", Output::json_v2,
       E::ScreenUnavailable},
      {"version 7 malformed", "{\"schema_version\":7,\"anything\":[1,}\n", Output::json_v2, E::ScreenInvalidReply},
      {"trailing text", replaced(kV2, "]}\n", "]} x\n"), Output::json_v2, E::ScreenInvalidReply},
      {"v1", v1, Output::json_v2, E::ScreenUnavailable},
      {"v1 rows 0", replaced(replaced(v1, "\"rows\":2", "\"rows\":0"), "[\"ab\",\"\"]", "[]"), Output::json_v2,
       E::ScreenInvalidReply},
      {"run 0", replaced(kV2, "\"run\":\"3\"", "\"run\":\"0\""), Output::json_v2, E::ScreenInvalidReply},
      {"run 01", replaced(kV2, "\"run\":\"3\"", "\"run\":\"01\""), Output::json_v2, E::ScreenInvalidReply},
      {"run empty", replaced(kV2, "\"run\":\"3\"", "\"run\":\"\""), Output::json_v2, E::ScreenInvalidReply},
      {"run 21 digits", replaced(kV2, "\"run\":\"3\"", "\"run\":\"100000000000000000000\""), Output::json_v2,
       E::ScreenInvalidReply},
      {"run 2^64-1", replaced(kV2, "\"run\":\"3\"", "\"run\":\"18446744073709551615\""), Output::json_v2,
       std::nullopt},
      {"revision 2^64", replaced(kV2, "\"revision\":\"9\"", "\"revision\":\"18446744073709551616\""),
       Output::json_v2, E::ScreenInvalidReply},
      {"run as number", replaced(kV2, "\"run\":\"3\"", "\"run\":3"), Output::json_v2, E::ScreenInvalidReply},
      {"uppercase hash", replaced(kV2, "0e15", "0E15"), Output::json_v2, E::ScreenInvalidReply},
      {"short hash", replaced(kV2, "0e15", "0e1"), Output::json_v2, E::ScreenInvalidReply},
      {"raw tab", replaced(kV2, "[\"ab\"", "[\"a\tb\""), Output::json_v2, E::ScreenInvalidReply},
      {"raw carriage return", replaced(kV2, "[\"ab\"", "[\"a\rb\""), Output::json_v2, E::ScreenInvalidReply},
      {"escaped tab", replaced(kV2, "[\"ab\"", "[\"a\\tb\""), Output::json_v2, std::nullopt},
      {"lines count", replaced(kV2, "[\"ab\",\"\"]", "[\"ab\"]"), Output::json_v2, E::ScreenInvalidReply},
      {"bad backing", replaced(kV2, "\"s1.g1\"", "\"s1.g0\""), Output::json_v2, E::ScreenInvalidReply},
      {"other backing", replaced(kV2, "\"s1.g1\"", "\"s2.g1\""), Output::json_v2, E::ScreenInvalidReply},
      {"cols 401", replaced(kV2, "\"cols\":10", "\"cols\":401"), Output::json_v2, E::ScreenInvalidReply},
      {"cursor outside", replaced(kV2, "\"cursor_x\":2", "\"cursor_x\":10"), Output::json_v2, E::ScreenInvalidReply},
      {"cols past 16 bits", replaced(kV2, "\"cols\":10", "\"cols\":65536"), Output::json_v2, E::ScreenInvalidReply},
      {"unknown screen", replaced(kV2, "\"primary\"", "\"main\""), Output::json_v2, E::ScreenInvalidReply},
      {"styled as styled", styled, Output::styled_v3, std::nullopt},
      {"styled as v2", styled, Output::json_v2, E::ScreenUnavailable},
      {"styled as v3", styled, Output::json_v3, E::ScreenInvalidReply},
      {"v3 as v3", v3(cur, "null", "null"), Output::json_v3, std::nullopt},
      {"v3 as styled", v3(cur, "null", "null"), Output::styled_v3, E::ScreenInvalidReply},
      {"v3 null cursor line", v3("null", "null", "null"), Output::json_v3, std::nullopt},
      {"cursor line with hidden cursor", hidden, Output::json_v3, E::ScreenInvalidReply},
      {"cursor line on another row", v3(replaced(cur, "\"row\":0", "\"row\":1"), "null", "null"), Output::json_v3,
       E::ScreenInvalidReply},
      {"cursor line not the line", v3(replaced(cur, "\"before\":\"ab\"", "\"before\":\"a\""), "null", "null"),
       Output::json_v3, E::ScreenInvalidReply},
      {"dim spaces", replaced(replaced(v3("{\"row\":0,\"before\":\"\",\"after\":\"   \",\"after_dim\":true}",
                                          "null", "null"),
                                       "[\"ab\",\"\"]", "[\"   \",\"\"]"),
                              "\"cursor_x\":2", "\"cursor_x\":0"),
       Output::json_v3, E::ScreenInvalidReply},
      {"runs without context", v3(cur, runs, "null"), Output::styled_v3, E::ScreenInvalidReply},
      {"runs without context as v3", v3(cur, runs, "null"), Output::json_v3, E::ScreenInvalidReply},
      {"equal neighbour runs", v3(cur, "[[" + runJson("a") + "," + runJson("b") + "],[]]", context()),
       Output::styled_v3, E::ScreenInvalidReply},
      {"runs not the line", v3(cur, "[[" + runJson("ax") + "],[]]", context()), Output::styled_v3,
       E::ScreenInvalidReply},
      {"empty run", v3(cur, "[[" + runJson("ab") + "," + runJson("", true) + "],[]]", context()), Output::styled_v3,
       E::ScreenInvalidReply},
      {"runs per row", v3(cur, "[[" + runJson("ab") + "]]", context()), Output::styled_v3, E::ScreenInvalidReply},
      {"palette of 255", v3(cur, runs, replaced(context(), "{\"r\":1,\"g\":2,\"b\":3},", "")), Output::styled_v3,
       E::ScreenInvalidReply},
      {"colour kind mismatch", v3(cur, "[[" + replaced(runJson("ab"), "\"bg\":{\"kind\":\"default\"}",
                                                        "\"bg\":{\"kind\":\"default\",\"index\":1}") + "],[]]",
                                  context()),
       Output::styled_v3, E::ScreenInvalidReply},
      {"after_dim recomputed true",
       replaced(v3("{\"row\":0,\"before\":\"a\",\"after\":\"b\",\"after_dim\":true}",
                   "[[" + runJson("a") + "," + runJson("b", true) + "],[]]", context()),
                "\"cursor_x\":2", "\"cursor_x\":1"),
       Output::styled_v3, std::nullopt},
      {"after_dim claimed against the runs",
       replaced(v3("{\"row\":0,\"before\":\"a\",\"after\":\"b\",\"after_dim\":true}",
                   "[[" + runJson("a", true) + "," + runJson("b", false, 3) + "],[]]", context()),
                "\"cursor_x\":2", "\"cursor_x\":1"),
       Output::styled_v3, E::ScreenInvalidReply},
  };
  for (const auto& c : cases) {
    // The last argument is the backing the caller expects. That is why "other backing" fails
    // although s2.g1 is well formed.
    const auto r = history_screen::validateJson(datastruct::heapAllocator(), c.doc, 65536, c.asked, "s1.g1");
    if (!c.outcome) {
      // GoogleTest evaluates the streamed message only when the check fails, so r.error() is not
      // read on a success here.
      EXPECT_TRUE(r) << c.name << ": " << errorName(r.error()) << "\n" << c.doc;
    } else {
      // ASSERT rather than EXPECT: the next line reads the error, which exists only on a failed
      // result.
      ASSERT_FALSE(r) << c.name << "\n" << c.doc;
      EXPECT_EQ(r.error(), *c.outcome) << c.name << ": " << errorName(r.error()) << "\n" << c.doc;
    }
  }
}

TEST(HistoryScreenValidator, WorkingMemoryIsBounded) {
  // 1,000 empty lines: 16 KB of decoded slices, more than the 12,288 bytes
  // that a budget of 1,024 allows.
  std::string lines = "[";
  // The comma goes before every element but the first, giving 1,000 empty strings in a valid
  // array.
  for (int i = 0; i < 1000; ++i) lines += i ? ",\"\"" : "\"\"";
  lines += "]";
  const std::string doc = replaced(kV2, "[\"ab\",\"\"]", lines);
  EXPECT_EQ(history_screen::validateJson(datastruct::heapAllocator(), doc, 1024, Output::json_v2, std::nullopt)
                .error(),
            Error::ScreenLimit);
  // The same document under a larger budget gives a different error. So the limit is met before
  // the number of lines is compared with rows, and that order must hold for the first check to
  // pass.
  EXPECT_EQ(history_screen::validateJson(datastruct::heapAllocator(), doc, 65536, Output::json_v2, std::nullopt)
                .error(),
            Error::ScreenInvalidReply);  // fits, but 1,000 lines for 2 rows
  // Brackets that never close, in an unknown version, and more of them than the 65,536 bytes of
  // budget. The limit has to win over both the syntax error and the version.
  std::string deep(100000, '[');
  EXPECT_EQ(history_screen::validateJson(datastruct::heapAllocator(),
                                         "{\"schema_version\":9,\"x\":" + deep + "\n", 65536, Output::json_v2,
                                         std::nullopt)
                .error(),
            Error::ScreenLimit);
}

// Guards against writer and validator drifting apart: what one produces under these settings the
// other has to accept.
TEST(HistoryScreenValidator, WriterOutputPassesForEveryForm) {
  Metadata m = meta();
  m.cursor_x = 2;
  const history_screen::CursorLine cursor{"ab", "", 0, false};
  // A backslash, a control byte and an invalid byte in one line, so the three kinds of JSON escape
  // go through the validator's decoder.
  const auto v2 = *serialize(m, {"a\\\x01\xff", ""}, Output::json_v2);
  EXPECT_TRUE(history_screen::validateJson(datastruct::heapAllocator(), v2, 65536, Output::json_v2, "s1.g1"));
  const auto plain3 = *projected(m, {"ab", ""}, cursor, history_screen::Styles::omitted());
  EXPECT_TRUE(history_screen::validateJson(datastruct::heapAllocator(), plain3, 65536, Output::json_v3, "s1.g1"));
}

}  // namespace
}  // namespace kel
