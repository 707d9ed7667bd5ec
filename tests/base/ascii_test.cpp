/*
 * Checks the ASCII case helpers against tables of byte strings, with `lower` also run over all 256
 * byte values. The tables pair bytes that differ only in bit 0x20 without being letters, so a
 * helper that merely masks that bit fails here.
 */
#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kel::ascii {
namespace ascii_test {

using namespace std::string_view_literals;

// Only "A"-"Z" folds: the bytes just outside the letters ('@' before "A",
// '[' after "Z", '`' before "a", '{' after "z") and bytes from 0x80 up (a
// Latin-1 "À" is 0xC0, its lowercase 0xE0; 0xC0 | 0x20 is 0xE0 too) stay.
TEST(Ascii, LowerFoldsOnlyTheAsciiCapitals) {
  // The counter is an int because a char cannot reach 256 and the loop would not end. It also
  // keeps bytes from 0x80 up at 128 to 255 in the range test, where a signed char would be
  // negative.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : c;
    EXPECT_EQ(lower(c), want) << b;
  }
  static_assert(lower('Q') == 'q' && lower('@') == '@' && lower('[') == '[');
}

TEST(Ascii, EqualsIgnoringCase) {
  // The `sv` suffix keeps the length, so "a\0b"sv has three bytes; as a plain literal it would end
  // at the NUL, and "a\0b" and "a\0c" would both be "a".
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {"localhost", "LocalHost", true},
      {"localhost", "localhos", false},
      {"local", "localhost", false},
      {"ABCXYZ", "abcxyz", true},
      {"@", "`", false},
      {"[", "{", false},
      {"@[", "`{", false},
      {"a@", "A`", false},
      {"\xC0", "\xE0", false},
      {"\xC0", "\xC0", true},
      {"caf\xC3\x89", "CAF\xC3\xA9", false},
      {"caf\xC3\x89", "CAF\xC3\x89", true},
      {"a\0b"sv, "A\0B"sv, true},
      {"a\0b"sv, "a\0c"sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal) << c.a << " | " << c.b;
    // Swapped arguments must give the same answer, so folding only one side is caught.
    EXPECT_EQ(equalsIgnoringCase(c.b, c.a), c.equal) << c.b << " | " << c.a;
  }
}

TEST(Ascii, PrefixSuffixAndContains) {
  // In "aaab" with "AAB" the try at offset 0 fails on its third byte and the match starts at
  // offset 1, so a search must step back after a partial match.
  const struct {
    std::string_view text, part;
    bool starts, ends, contains;
  } cases[] = {
      {"", "", true, true, true},
      {"abc", "", true, true, true},
      {"", "a", false, false, false},
      {"ab", "abc", false, false, false},
      {"File:///tmp", "file:", true, false, true},
      {"host.LOCAL", ".local", false, true, true},
      {"xEaCcES", "eacces", false, true, true},
      {"Transfer: Chunked, gzip", "chunked", false, false, true},
      {"chunke", "chunked", false, false, false},
      {"@bc", "`BC", false, false, false},
      {"ab[", "AB{", false, false, false},
      {"\xC0x", "\xE0X", false, false, false},
      {"aaab", "AAB", false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startsWithIgnoringCase(c.text, c.part), c.starts) << c.text << " | " << c.part;
    EXPECT_EQ(endsWithIgnoringCase(c.text, c.part), c.ends) << c.text << " | " << c.part;
    EXPECT_EQ(containsIgnoringCase(c.text, c.part), c.contains) << c.text << " | " << c.part;
  }
}

}  // namespace ascii_test
}  // namespace kel::ascii
