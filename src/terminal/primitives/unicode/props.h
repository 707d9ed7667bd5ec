// Codepoint properties for printing: width, whether a codepoint is zero
// width inside a grapheme cluster, its grapheme break class (controls
// excluded) and whether it is a base of an emoji variation sequence. Looked
// up in three stages generated from the Unicode data files by
// tools/gen_unicode_tables.py (props_table.cpp, committed). Pure data; any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::terminal::unicode {

enum class GraphemeBreak : std::uint8_t {
  other = 0,
  prepend = 1,
  regional_indicator = 2,
  spacing_mark = 3,
  l = 4,
  v = 5,
  t = 6,
  lv = 7,
  lvt = 8,
  zwj = 9,
  zwnj = 10,
  extended_pictographic = 11,
  emoji_modifier_base = 12,
  emoji_modifier = 13,
  indic_conjunct_break_extend = 14,
  indic_conjunct_break_linker_extend = 15,
  indic_conjunct_break_linker_other = 16,
  indic_conjunct_break_consonant = 17,
};

// 16 bits: width (0-1), zero width in a grapheme (2), grapheme break class
// (3-7), emoji variation-selector base (8).
struct Properties {
  std::uint16_t bits = 0;
  std::uint8_t width() const { return bits & 3; }
  // Columns when printed. Outside grapheme clustering a regional indicator
  // takes one, as the C library's wcwidth counts it, and with it every line
  // editor drawing on the screen; clustered, a flag pair is one wide cell.
  std::uint8_t width(bool clustering) const {
    return !clustering && graphemeBreak() == GraphemeBreak::regional_indicator ? 1 : width();
  }
  bool zeroWidthInGrapheme() const { return (bits >> 2) & 1; }
  GraphemeBreak graphemeBreak() const { return static_cast<GraphemeBreak>((bits >> 3) & 0x1F); }
  bool emojiVsBase() const { return (bits >> 8) & 1; }
};

extern const std::uint16_t kStage1[0x1100];
extern const std::uint8_t kStage2[];
extern const std::uint16_t kStage3[];
extern const std::size_t kStage2Len;
extern const std::size_t kStage3Len;

inline Properties properties(std::uint32_t cp) {
  if (cp >= 0x110000) cp = 0xFFFD;
  return Properties{kStage3[kStage2[kStage1[cp >> 8] + (cp & 0xFF)]]};
}

}  // namespace kel::terminal::unicode
