/*
 * Checks the hex helpers against one another and against fixed tables. The 256 byte values go out
 * through the two writers and back through the readers, and the tables pin characters just outside
 * the digit ranges, where an off-by-one would show. Whole texts follow, with odd lengths and mixed
 * case.
 */
#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

namespace kel::hex {
namespace hex_test {

TEST(Hex, EveryByteWritesAndReadsBack) {
  for (int b = 0; b < 256; ++b) {
    char lower[2], upper[2];
    writeByte(static_cast<std::uint8_t>(b), lower);
    writeByteUpper(static_cast<std::uint8_t>(b), upper);
    EXPECT_EQ(readByte(lower), b);
    EXPECT_EQ(readByte(upper), b);
    std::uint8_t out = 0;
    // The third argument asks for the lowercase-only form: 0x1a passes as 1a and fails as 1A,
    // while 0x10 has no letters, so both writers spell it alike and both texts pass.
    EXPECT_TRUE(decode({lower, 2}, &out, true));
    EXPECT_EQ(out, b);
    // Uppercase letters are refused where the form admits lowercase only.
    EXPECT_EQ(decode({upper, 2}, &out, true), std::string(lower, 2) == std::string(upper, 2));
  }
}

TEST(Hex, DigitsOfEachCase) {
  struct Case {
    char c;
    int any, lower, upper;
  } cases[] = {{'0', 0, 0, 0},   {'9', 9, 9, 9},    {'a', 10, 10, -1}, {'f', 15, 15, -1}, {'A', 10, -1, 10},
               {'F', 15, -1, 15}, {'g', -1, -1, -1}, {'G', -1, -1, -1}, {'/', -1, -1, -1}, {':', -1, -1, -1},
               {'@', -1, -1, -1}, {'`', -1, -1, -1}, {'\0', -1, -1, -1}};
  for (const auto& c : cases) {
    EXPECT_EQ(digitValue(c.c), c.any) << c.c;
    EXPECT_EQ(lowerDigitValue(c.c), c.lower) << c.c;
    EXPECT_EQ(upperDigitValue(c.c), c.upper) << c.c;
  }
}

TEST(Hex, LowercaseTexts) {
  // The last entry gives its length explicitly, since a view built from the bare literal would
  // stop at the NUL and see just a valid 0.
  const struct {
    std::string_view text;
    bool lower;
  } cases[] = {{"", true},        {"0123456789abcdef", true}, {"00ff", true}, {"00fF", false}, {"g", false},
               {"/", false},      {":", false},               {"`", false},   {"@", false},    {"0 1", false},
               {"\xC1", false}, {std::string_view("0\0", 2), false}};
  for (const auto& c : cases) EXPECT_EQ(isLowerHex(c.text), c.lower) << c.text;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(isLowerDigit(c), lowerDigitValue(c) >= 0) << b;
  }
}

TEST(Hex, TextsOfBytes) {
  const std::array<std::uint8_t, 4> bytes{0x00, 0x7f, 0xa5, 0xff};
  EXPECT_EQ(lower(bytes.data(), bytes.size()), "007fa5ff");
  EXPECT_EQ(lower(std::string_view("\x01\xfe", 2)), "01fe");
  std::string out = "id=";
  appendLower(out, bytes.data(), 2);
  EXPECT_EQ(out, "id=007f");
  std::array<std::uint8_t, 4> back{};
  // Without the third argument, mixed case is accepted.
  EXPECT_TRUE(decode("007FA5ff", back.data()));
  EXPECT_EQ(back, bytes);
  EXPECT_FALSE(decode("007", back.data()));
  EXPECT_FALSE(decode("0g", back.data()));
  EXPECT_FALSE(readByte("x0").has_value());
}

}  // namespace
}  // namespace kel::hex
