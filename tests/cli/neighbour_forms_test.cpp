// The small value forms the verb parsers read.
#include "cli/neighbour_forms.h"

#include <gtest/gtest.h>

#include "base/decimal.h"
#include "cli/command.h"
#include "program/program_status.h"

namespace neighbour_forms_test {

using namespace kel;

// Each row gives a text, a bit width and the value, or nothing when the text must be refused. The
// same digits can pass or fail by width alone.
TEST(NeighbourForms, StandardDecimalReading) {
  struct Case {
    const char* text;
    unsigned bits;
    std::optional<std::uint64_t> value;
  };
  // The limit is the largest value of the width: 255 fits 8 bits and 256 does not. An underscore
  // is accepted only between digits, and a minus sign only when the value is zero.
  const Case cases[] = {
      {"0", 8, 0},       {"+255", 8, 255},   {"256", 8, std::nullopt}, {"1_000", 32, 1000},
      {"_1", 32, std::nullopt}, {"1_", 32, std::nullopt}, {"-0", 16, 0}, {"-0_0", 16, 0},
      {"-1", 16, std::nullopt}, {"", 16, std::nullopt}, {"+", 16, std::nullopt},
      {"4294967295", 32, 4294967295u}, {"4294967296", 32, std::nullopt},
      {"18446744073709551615", 64, UINT64_MAX}, {"1x", 64, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decimal::readUnsigned(c.text, c.bits), c.value);
  }
}

TEST(NeighbourForms, PresenceDurations) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> ms;
  };
  // Units add up, so "1h30m" is 3,600,000 + 1,800,000 = 5,400,000 ms. The ceiling of 24 hours is
  // inclusive and applies to the sum, which is why "24h1s" fails. Zero, a bare number and an
  // overflowing count are refused.
  const Case cases[] = {
      {"1h30m", 5'400'000}, {"24h", 86'400'000}, {"1s", 1000}, {"90s", 90'000}, {"1m1s", 61'000},
      {"24h1s", std::nullopt}, {"500ms", std::nullopt}, {"0s", std::nullopt}, {"10", std::nullopt},
      {"", std::nullopt}, {"1h 1m", std::nullopt}, {"99999999999999999999999h", std::nullopt},
      {"1d", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(command::parsePresenceDurationMs(c.text), c.ms);
  }
}

TEST(NeighbourForms, RangesAndIds) {
  // An empty id is valid, yet an empty part between or before slashes is not.
  EXPECT_TRUE(program_status::validId(""));
  EXPECT_TRUE(program_status::validId("a/b.c/D_e+f-1"));
  EXPECT_FALSE(program_status::validId("a//b"));
  EXPECT_FALSE(program_status::validId("/a"));
  // Nine parts are too many, although the text is only 17 characters long.
  EXPECT_FALSE(program_status::validId("a/b/c/d/e/f/g/h/i"));
  EXPECT_FALSE(program_status::validId(std::string(33, 'a')));
  EXPECT_FALSE(program_status::validId("a b"));

  // The length must be exactly 32; one digit fewer or more is refused.
  EXPECT_TRUE(release_authority::Reference::parse(std::string(32, 'f')));
  EXPECT_FALSE(release_authority::Reference::parse(std::string(31, 'f')));
  EXPECT_FALSE(release_authority::Reference::parse(std::string(33, 'f')));
  // The lower bound of 100 is itself accepted.
  EXPECT_EQ(cli::daemon::parseBudgetMsArg("100"), 100u);
  EXPECT_FALSE(cli::daemon::parseBudgetMsArg("99"));
  EXPECT_FALSE(cli::daemon::parseBudgetMsArg("600001"));
}

}  // namespace
