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
  for (const auto& c : cases) EXPECT_EQ(sequenceAt(c.text, 0), c.len) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace kel::utf8
