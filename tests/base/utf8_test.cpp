#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text_sanitize.h"

namespace kel::utf8 {
namespace utf8_test {

TEST(Utf8, EncodesEachLengthAtItsBoundaries) {
  struct Case {
    std::uint32_t cp;
    std::string_view bytes;
  } cases[] = {{0x00, {"\0", 1}},          {0x7F, "\x7f"},         {0x80, "\xc2\x80"},
               {0x7FF, "\xdf\xbf"},        {0x800, "\xe0\xa0\x80"}, {0xFFFF, "\xef\xbf\xbf"},
               {0x10000, "\xf0\x90\x80\x80"}, {0x10FFFF, "\xf4\x8f\xbf\xbf"},
               // A lone surrogate is written as its three bytes; callers that
               // must write scalars replace it first.
               {0xD800, "\xed\xa0\x80"}};
  for (const auto& c : cases) {
    std::string out;
    append(out, c.cp);
    EXPECT_EQ(out, c.bytes) << c.cp;
  }
}

// Every scalar value encodes to a sequence the strict reader accepts whole and
// decodes back to the same value.
TEST(Utf8, EveryScalarRoundTrips) {
  for (std::uint32_t cp = 0x80; cp <= 0x10FFFF; ++cp) {
    if (cp == 0xD800) cp = 0xE000;
    char b[kSequenceMax];
    const std::size_t n = encode(cp, b);
    const std::string_view text(b, n);
    ASSERT_EQ(sequenceAt(text, 0), n) << cp;
    ASSERT_EQ(text_sanitize::decodeSequence(text).value(), cp) << cp;
    const auto d = decodeAt(text, 0);
    ASSERT_TRUE(d.has_value()) << cp;
    ASSERT_EQ(d->cp, cp);
    ASSERT_EQ(d->len, n);
    ASSERT_EQ(leadLength(static_cast<unsigned char>(b[0])), n) << cp;
  }
}

// A byte no valid sequence starts with announces no length, and decodeAt
// refuses it alone as it refuses it followed by any continuation bytes.
TEST(Utf8, LeadLengthOfEveryByte) {
  for (unsigned b = 0; b < 256; ++b) {
    const auto c = static_cast<unsigned char>(b);
    const std::size_t want = b < 0x80 ? 1 : b < 0xC2 ? 0 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : b < 0xF5 ? 4 : 0;
    EXPECT_EQ(leadLength(c), want) << b;
    if (want == 0) {
      const std::string text{static_cast<char>(c), '\x80', '\x80', '\x80'};
      EXPECT_FALSE(decodeAt(text, 0).has_value()) << b;
    }
  }
}

TEST(Utf8, SequenceAtRefusesWhatIsNotValid) {
  struct Case {
    std::string_view text;
    std::size_t len;
  } cases[] = {{"a", 0},
               {"\x80", 0},
               {"\xc0\xaf", 0},          // overlong
               {"\xc1\xbf", 0},
               {"\xc3", 0},              // cut short
               {"\xc3\xa9", 2},
               {"\xe0\x9f\xbf", 0},      // overlong three-byte
               {"\xed\xa0\x80", 0},      // surrogate
               {"\xe2\x82", 0},
               {"\xe2\x82\xac", 3},
               {"\xf0\x8f\xbf\xbf", 0},  // overlong four-byte
               {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
               {"\xf5\x80\x80\x80", 0},
               {"\xf0\x9f\x98\x80", 4},
               {"\xf0\x9f\x98", 0},
               {"\xe2\x28\xa1", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(sequenceAt(c.text, 0), c.len) << testing::PrintToString(c.text);
    // decodeAt reads what sequenceAt accepts, and ASCII besides; the whole
    // text is valid exactly when that one character is all of it.
    const auto d = decodeAt(c.text, 0);
    const std::size_t want = c.text == "a" ? 1 : c.len;
    EXPECT_EQ(d ? d->len : 0, want) << testing::PrintToString(c.text);
    EXPECT_EQ(isValid(c.text), want == c.text.size()) << testing::PrintToString(c.text);
  }
}

// Validity of a whole text: a fault anywhere, or a cut at the end, refuses it.
TEST(Utf8, IsValidJudgesTheWholeText) {
  EXPECT_TRUE(isValid(""));
  EXPECT_TRUE(isValid("plain \xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 end"));
  EXPECT_FALSE(isValid("plain \xc3\xa9t\xc3 end"));
  EXPECT_FALSE(isValid("ok\xed\xa0\x80"));
  EXPECT_FALSE(isValid("ok\xf0\x9f\x98"));
  EXPECT_FALSE(isValid("\x80ok"));
}

}  // namespace
}  // namespace kel::utf8
