/*
 * Checks three small helpers: the percent decoder against a table and with a size limit, the hex
 * writers by reading each of the 256 byte values back, and the growth rule at zero, in mid range
 * and near overflow.
 */
#include "base/percent_decode.h"

#include <gtest/gtest.h>

#include "base/byte_growth.h"
#include "base/hex.h"

namespace kel {
namespace percent_decode_test {

TEST(PercentDecode, EscapesDecodeAndABadPercentRefusesTheWhole) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"/tmp/x%41", "/tmp/xA"},      {"/a%20b%2f", "/a b/"},   {"%2F%2f", "//"}, {"plain", "plain"}, {"", ""},
      {"/tmp/a%zz", std::nullopt},   {"/tmp/a%4", std::nullopt}, {"100%", std::nullopt},
      {"%g1", std::nullopt},         {"%1g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode::decode(c.in), c.out) << c.in;
  EXPECT_EQ(percent_decode::decode("abc", 3), "abc");
  EXPECT_EQ(percent_decode::decode("abcd", 3), std::nullopt);
  EXPECT_EQ(percent_decode::decode("ab%41", 3), "abA");  // counted after decoding
}

TEST(HexDigits, WriteAndReadBack) {
  for (int b = 0; b < 256; ++b) {
    char lower[2], upper[2];
    hex::writeByte(static_cast<std::uint8_t>(b), lower);
    hex::writeByteUpper(static_cast<std::uint8_t>(b), upper);
    EXPECT_EQ(hex::digitValue(lower[0]) * 16 + hex::digitValue(lower[1]), b);
    EXPECT_EQ(hex::digitValue(upper[0]) * 16 + hex::digitValue(upper[1]), b);
  }
  // In ASCII '/' comes right before '0' and 'g' right after 'f', so these two catch a range check
  // that is off by one.
  EXPECT_EQ(hex::digitValue('g'), -1);
  EXPECT_EQ(hex::digitValue('/'), -1);
}

TEST(ByteGrowth, HalfAgainPlus128Saturating) {
  EXPECT_EQ(byte_growth::capacityFor(0), 128u);
  EXPECT_EQ(byte_growth::capacityFor(1000), 1628u);
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(byte_growth::capacityFor(kMax), kMax);
  // Half again turns two thirds of kMax into kMax itself, so it is the added 128 that would
  // overflow.
  EXPECT_EQ(byte_growth::capacityFor(kMax / 3 * 2), kMax);
}

}  // namespace
}  // namespace kel
