/*
 * Checks the exact reply text that encode writes into a caller's buffer for each size report
 * style, then the largest values and a buffer that is too small.
 */
#include "terminal/vt/size_report.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kel::terminal::size_report {
namespace size_report_test {

std::string encodeToString(Style style, const Size& size) {
  std::array<char, kBufferSize> buf{};
  auto n = encode(buf, style, size);
  EXPECT_TRUE(n.has_value());
  return n ? std::string(buf.data(), *n) : std::string();
}

TEST(SizeReport, EveryStyle) {
  // Totals are cell counts times cell size: 24 * 20 = 480 high and 80 * 10 = 800 wide.
  const Size s{10, 20, 24, 80};
  struct Row {
    Style style;
    const char* want;
  };
  for (Row r : {Row{Style::mode_2048, "\x1b[48;24;80;480;800t"}, Row{Style::csi_14_t, "\x1b[4;480;800t"},
                Row{Style::csi_16_t, "\x1b[6;20;10t"}, Row{Style::csi_18_t, "\x1b[8;24;80t"},
                Row{Style::csi_19_t, "\x1b[9;24;80t"}}) {
    EXPECT_EQ(encodeToString(r.style, s), r.want);
  }
  EXPECT_EQ(encodeToString(Style::csi_14_t, Size{0, 0, 24, 80}), "\x1b[4;0;0t");
}

TEST(SizeReport, LargestValuesFitAndSmallBuffersFail) {
  // 4294967295 * 65535 = 281470681677825 needs 64-bit arithmetic; the resulting text is exactly 49
  // characters long.
  const Size big{4294967295u, 4294967295u, 65535, 65535};
  std::string r = encodeToString(Style::mode_2048, big);
  EXPECT_EQ(r, "\x1b[48;65535;65535;281470681677825;281470681677825t");
  EXPECT_LE(r.size(), 49u);
  // The reply takes 10 characters, so 8 are too few and encode must return an error.
  std::array<char, 8> tiny{};
  auto n = encode(tiny, Style::csi_18_t, Size{10, 20, 24, 80});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error(), Error::WriteFailed);
}

}  // namespace
}  // namespace kel::terminal::size_report
