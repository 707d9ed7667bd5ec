/*
 * Runs fraction::parse over decimal texts and checks which are accepted and what double each
 * gives.
 */
#include <gtest/gtest.h>

#include <optional>

#include "terminal/primitives/fraction.h"

namespace kel::terminal {
namespace fraction_test {

TEST(Fraction, ParsesTheRangeZeroToOne) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  // The long 0.1234... row expects digits after the fifteenth decimal to be dropped: keeping them
  // would differ by far more than the four units in the last place that EXPECT_DOUBLE_EQ allows.
  const Case cases[] = {
      {"0.5", 0.5},        {".25", 0.25},   {"1", 1.0},         {"1.", 1.0},
      {"+0.75", 0.75},     {"-0", 0.0},     {"0", 0.0},         {"0.1234567890123456789", 0.123456789012345},
      {"1.5", std::nullopt}, {"-0.5", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"-", std::nullopt}, {".", std::nullopt}, {"0.5x", std::nullopt}, {"0,5", std::nullopt},
      {"0.5.1", std::nullopt}, {"2", std::nullopt}, {"1.0000000000000000001", 1.0},
  };
  for (const auto& c : cases) {
    auto got = fraction::parse(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << '"' << c.text << '"';
    }
  }
}

}  // namespace
}  // namespace kel::terminal
