/*
 * Runs tables of raw byte strings, many with escape sequences or broken UTF-8, through several
 * text filters and compares the results byte for byte. The filters follow different policies: one
 * drops bytes or turns them into single spaces, one overwrites in place and keeps the length, and
 * the others spell bytes out as hex escapes. The same input therefore has a different right answer
 * in each table, and a change to one filter should not be copied into another's rows. Two small
 * helpers turn the buffer-filling and the callback-driven filter into plain string functions. The
 * glob matcher's test at the end shares no state with the rest.
 */
#include "base/text_sanitize.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/glob.h"

namespace kel::text_sanitize {
namespace text_sanitize_test {

// The cap is the size in bytes of the buffer the result must fit in. The result is copied into its
// own string before buf goes out of scope, so nothing returned can point into it.
std::string clean(std::string_view in, std::size_t cap = 256) {
  std::string buf(cap, '\0');
  return std::string(sanitize(in, buf));
}

TEST(TextSanitize, SanitizeCases) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Separators collapse to one space between words and vanish at both ends, while invisible or
  // malformed bytes go without leaving a space. Some literals are split because a hex escape takes
  // every hex digit after it: "\xa0four" in one piece would read the f as part of the escape.
  const Case cases[] = {
      {"", ""},
      {"  \t\x1b[31m\x1b]0;t\x07\x7f ", ""},
      {"   a b   ", "a b"},
      {"one\ttwo\nthree\xc2\xa0" "four\x1b[1;31mfive", "one two three four five"},
      {"a\xe2\x80\x8b" "b", "ab"},                 // zero-width space joins
      {"a \xe2\x80\x8b b", "a b"},                 // ... and does not double a space
      {"a\xe2\x80\xa8" "b", "a b"},                // line separator separates
      {"a\x1b]8;;http://x\x1b\\b", "a b"},         // OSC ended by the string terminator
      {"a\x1b]2;title\x07" "b", "a b"},            // OSC ended by BEL
      {"a\x1b]2;never ends b c", "a"},             // unterminated OSC swallows the rest
      {"a\x1b[", "a"},                             // CSI without final byte
      {"a\x1b" "7b", "a b"},                       // two-byte escape
      {"a\x1b", "a"},
      {"a\xc0\xaf" "b", "ab"},                     // overlong slash dropped, no separation
      {"a\x80" "b", "ab"},                         // lone continuation byte
      {"ab\xe2\x82", "ab"},                        // cut three-byte sequence
      {"a\xc2\x9b" "b", "a b"},                    // C1 control separates
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TextSanitize, BufferCutsBeforeFirstCharacterThatDoesNotFit) {
  // The euro sign takes three bytes, so with the space a second one would end at byte 7. In five
  // bytes only the first fits, and the space before the missing one is not left behind.
  EXPECT_EQ(clean("\xe2\x82\xac \xe2\x82\xac", 5), "\xe2\x82\xac");
  EXPECT_EQ(clean("\xe2\x82\xac \xe2\x82\xac", 7), "\xe2\x82\xac \xe2\x82\xac");
  EXPECT_EQ(clean("ab\xe2\x82\xac" "c", 4), "ab");  // nothing after, even if 'c' would fit
  EXPECT_EQ(clean("abc", 0), "");
}

TEST(TextSanitize, DecodeSequenceErrors) {
  // The two bytes give (0x03 << 6) | 0x29 = 0xE9.
  EXPECT_EQ(decodeSequence("\xc3\xa9").value(), 0xE9u);
  EXPECT_EQ(decodeSequence("\xf4\x8f\xbf\xbf").value(), 0x10FFFFu);
  EXPECT_EQ(decodeSequence("\xc3\x28").error(), Error::Utf8ExpectedContinuation);
  // Each of these three has well-formed continuation bytes and fails only on its value: 0x2F,
  // which fits in one byte, then 0xD800, then 0x110000, one past the last code point.
  EXPECT_EQ(decodeSequence("\xe0\x80\xaf").error(), Error::Utf8OverlongEncoding);
  EXPECT_EQ(decodeSequence("\xed\xa0\x80").error(), Error::Utf8EncodesSurrogateHalf);
  EXPECT_EQ(decodeSequence("\xf4\x90\x80\x80").error(), Error::Utf8CodepointTooLarge);
  EXPECT_EQ(sequenceLength(0x80).error(), Error::Utf8InvalidStartByte);
  EXPECT_EQ(sequenceLength(0xF8).error(), Error::Utf8InvalidStartByte);
}

TEST(TextSanitize, DiagnosticBytesKeepLength) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Every byte of a refused character becomes its own question mark, so the three-byte zero-width
  // space gives three. The no-break space is kept.
  const Case cases[] = {
      {"a\nb", "a?b"},
      {"x\xe2\x80\x8by", "x???y"},
      {"x\xffy", "x?y"},
      {"\x1b[31mred", "?[31mred"},
      {"nb\xc2\xa0sp", "nb\xc2\xa0sp"},
      {"c1\xc2\x85", "c1??"},
      {"cut\xe2\x82", "cut??"},
  };
  for (auto c : cases) {
    // The replacement works in place, so it gets a copy and c.in stays intact for the failure
    // message.
    std::string buf = c.in;
    replaceUnsafeDiagnosticBytes(buf);
    EXPECT_EQ(buf, c.out) << testing::PrintToString(c.in);
  }
}

// Joins the pieces handed to the writer, so the tables check the whole output and not where it is
// split.
std::string terminalSafe(std::string_view in) {
  std::string out;
  auto r = writeTerminalSafe(in, [&](std::string_view piece) -> Result<void> {
    out.append(piece);
    return {};
  });
  EXPECT_TRUE(r);
  return out;
}

TEST(TextSanitize, TerminalSafeEscape) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Hex digits are upper case here, unlike in the log escapes. Valid invisible characters
  // disappear, but a C1 control or a malformed sequence is spelled out byte by byte.
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\tb", "a\\x09b"},
      {"\x1b[2J\x7f", "\\x1B[2J\\x7F"},
      {"\x80", "\\x80"},
      {"ab\xc3", "ab\\xC3"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xe2\x80\x8b" "b\xe2\x80\xae" "c", "abc"},
      {"nb\xc2\xa0sp", "nb\xc2\xa0sp"},
      {"\xc2\x9b" "1m", "\\xC2\\x9B1m"},
      {"\xc0\xaf", "\\xC0\\xAF"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(terminalSafe(c.in), c.out) << testing::PrintToString(c.in);
  // The writer's error comes back unchanged and stops the walk.
  int calls = 0;
  auto r = writeTerminalSafe("a\nb", [&](std::string_view) -> Result<void> {
    ++calls;
    return fail(Error::BrokenPipe);
  });
  EXPECT_EQ(r.error(), Error::BrokenPipe);
  EXPECT_EQ(calls, 1);
}

TEST(TextSanitize, LogLineEscape) {
  using namespace std::string_view_literals;
  EXPECT_EQ(escapeControlsForLog("/home/a b"), "/home/a b");
  EXPECT_EQ(escapeControlsForLog("a\nb\x1b[31m\x7f"), "a\\x0ab\\x1b[31m\\x7f");
  // Escaping the backslash keeps the output unambiguous: a typed \x0a comes out as \x5cx0a and
  // cannot pass for an escaped newline.
  EXPECT_EQ(escapeControlsForLog("back\\slash"), "back\\x5cslash");
  // The sv suffix keeps the length; read as a C string, this input would end at its first byte and
  // be empty.
  EXPECT_EQ(escapeControlsForLog("\0x"sv), "\\x00x");
  EXPECT_EQ(escapeControlsForLog("caf\xc3\xa9"), "caf\xc3\xa9");  // other bytes pass as they are
}

TEST(TextSanitize, LogWordEscape) {
  using namespace std::string_view_literals;
  // Unlike the log line form, this one leaves backslashes alone and escapes bytes that are not
  // valid UTF-8.
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"s1.g1", "s1.g1"},
      {"back\\slash caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "back\\slash caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\nb\r\x1b[31m\x7f", "a\\x0ab\\x0d\\x1b[31m\\x7f"},
      {"\0x"sv, "\\x00x"},
      {"\xff\xc3", "\\xff\\xc3"},               // a stray byte, a cut sequence
      {"\xc0\xaf\xed\xa0\x80", "\\xc0\\xaf\\xed\\xa0\\x80"},  // overlong, surrogate
      {"\xc2\x85", "\xc2\x85"},                 // valid UTF-8 stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(text_sanitize::escapeLogWord(c.in), c.out) << c.in;
}

TEST(Glob, MatchAndSpecificity) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool match;
  };
  // A single star stops at a dot and a double star crosses it. An empty pattern matches nothing,
  // not even empty text, and the question mark is no wildcard.
  const Case cases[] = {
      {"*", "", true},          {"*", "host", true},          {"*", "a.b", false},
      {"**", "", true},         {"**", "a.b.c", true},        {"*.word", "a.word", true},
      {"*.word", "a.b.word", false}, {"**.word", "a.b.word", true}, {"", "", false},
      {"", "x", false},         {"host", "host", true},       {"host", "Host", false},
      {"a.*", "a.b", true},     {"a.*", "a.b.c", false},      {"a*c", "abbc", true},
      {"***", "a.b", true},     {"db-*.prod", "db-1.prod", true}, {"?", "a", false},
      {"h*", "h", true},        {"*x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob::match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
  }
  // Patterns that fail late: every star could take any split of the text.
  // Searching without memory, each of these runs for minutes.
  const std::string as(60, 'a');
  const std::string dotted = as + "." + as;
  const Case late[] = {
      {"*a*a*a*a*a*a*a*a*a*b", as, false},
      {"*a*a*a*a*a*a*a*a*a*a", as, true},
      {"**a**a**a**a**a**a**a**a**a**b", dotted, false},
      {"**a**a**a**a**a**a**a**a**a**a", dotted, true},
      {"*a*a*a*a*a*a*a*a*a*.*a*a*a*a*a*a*b", dotted, false},
  };
  for (const auto& c : late) {
    EXPECT_EQ(glob::match(c.pattern, c.text), c.match) << c.pattern;
  }
  // Two adjacent stars count as one wildcard, so "***" is a double and a single star and gives 2.
  EXPECT_EQ(glob::specificity("*.**"), 2u);
  EXPECT_EQ(glob::specificity("***"), 2u);
  EXPECT_EQ(glob::specificity("host"), 0u);
  // From inside a pattern and a text: the stars are read from the given place.
  EXPECT_TRUE(glob::matchInner("x**", "ab.c", 1, 0));
  EXPECT_FALSE(glob::matchInner("x*", "ab.c", 1, 0));
  EXPECT_FALSE(glob::matchInner("a*", "za.", 0, 1));
  EXPECT_TRUE(glob::matchInner("a*", "zab", 0, 1));
  // Both places are at the end, and nothing left matches nothing left, although match refuses an
  // empty pattern. A place past the end, as in the next two checks, is refused.
  EXPECT_TRUE(glob::matchInner("ab", "xab", 2, 3));
  EXPECT_FALSE(glob::matchInner("ab", "ab", 0, 3));
  EXPECT_FALSE(glob::matchInner("ab", "ab", 3, 0));
}

}  // namespace
}  // namespace kel::text_sanitize
