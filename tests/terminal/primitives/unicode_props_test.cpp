/*
 * Looks up a fixed set of code points with properties() and compares four answers for each: the
 * width, whether it counts as zero width inside a grapheme, the grapheme break class and the
 * emojiVsBase flag. The rows are independent of each other, so a new one can go anywhere in the
 * table.
 */
#include <gtest/gtest.h>

#include "terminal/primitives/unicode/props.h"

namespace kel::terminal::unicode {
namespace unicode_props_test {

TEST(UnicodeProps, RepresentativeCodepoints) {
  using G = GraphemeBreak;
  struct Case {
    std::uint32_t cp;
    int width;
    // Not implied by width: 0x0600 is one column wide and 0x1F3FB two, yet both are true here.
    bool zwg;
    G klass;
    // Not implied by the class either: 0x0023 is G::other and true, while 0x270B is an
    // emoji_modifier_base and false.
    bool vs_base;
  };
  const Case cases[] = {
      {0x0001, 0, true, G::other, false},
      {0x200B, 0, true, G::other, false},
      {0x2028, 0, true, G::other, false},
      {0x0020, 1, false, G::other, false},
      {0x03B1, 1, false, G::other, false},
      {0xE000, 1, false, G::other, false},
      {0x0023, 1, false, G::other, true},
      {0x00A9, 1, false, G::extended_pictographic, true},
      {0x2764, 1, false, G::extended_pictographic, true},
      {0x0300, 0, true, G::indic_conjunct_break_extend, false},
      {0xFE0F, 0, true, G::indic_conjunct_break_extend, false},
      {0x0600, 1, true, G::prepend, false},
      {0x0903, 1, false, G::spacing_mark, false},
      {0x0915, 1, false, G::indic_conjunct_break_consonant, false},
      {0x094D, 0, true, G::indic_conjunct_break_linker_extend, false},
      {0x09BE, 1, false, G::indic_conjunct_break_extend, false},
      {0x1100, 2, false, G::l, false},
      {0x115F, 0, true, G::l, false},
      {0x1160, 0, true, G::v, false},
      {0x11A8, 0, true, G::t, false},
      {0x200C, 0, true, G::zwnj, false},
      {0x200D, 0, true, G::zwj, false},
      {0x231A, 2, false, G::extended_pictographic, true},
      {0x4E00, 2, false, G::other, false},
      {0xFF01, 2, false, G::other, false},
      {0x261D, 1, false, G::emoji_modifier_base, true},
      {0x270B, 2, false, G::emoji_modifier_base, false},
      {0x302E, 2, false, G::indic_conjunct_break_extend, false},
      {0xAC00, 2, false, G::lv, false},
      {0xAC01, 2, false, G::lvt, false},
      {0x1F02C, 1, false, G::extended_pictographic, false},
      {0x1F600, 2, false, G::extended_pictographic, false},
      {0x1F1E6, 2, false, G::regional_indicator, false},
      {0x1F385, 2, false, G::emoji_modifier_base, false},
      {0x1F3FB, 2, true, G::emoji_modifier, false},
  };
  // EXPECT rather than ASSERT lets the remaining rows and fields run after a mismatch; std::hex
  // prints the failing code point the way the table writes it.
  for (const auto& c : cases) {
    Properties p = properties(c.cp);
    EXPECT_EQ(p.width(), c.width) << std::hex << c.cp;
    EXPECT_EQ(p.zeroWidthInGrapheme(), c.zwg) << std::hex << c.cp;
    EXPECT_EQ(p.graphemeBreak(), c.klass) << std::hex << c.cp;
    EXPECT_EQ(p.emojiVsBase(), c.vs_base) << std::hex << c.cp;
  }
  EXPECT_LE(kStage3Len, 31u);
}

}  // namespace
}  // namespace kel::terminal::unicode
