// The grapheme replay check: writing a cell's code points at its column on a
// terminal must give back a cell of the same width, plainly or with grapheme
// clustering (mode 2027) switched on for the extra code points.
#include <array>

#include "terminal/formatter.h"

namespace kel::terminal::formatter {
namespace {

using GB = unicode::GraphemeBreak;
constexpr int kClasses = 18;

// Decisions that do not depend on the state, earlier class by row, later by
// column: 'b' boundary, 'n' none, 's' decided by the state.
constexpr const char* kRows[kClasses] = {
    "bbbnbbbbbnnbbbnnbb",  // other
    "nnnnnnnnnnnnnnnnnn",  // prepend
    "bbsnbbbbbnnbbbnnbb",  // regional indicator
    "bbbnbbbbbnnbbbnnbb",  // spacing mark
    "bbbnnnbnnnnbbbnnbb",  // L
    "bbbnbnnbbnnbbbnnbb",  // V
    "bbbnbbnbbnnbbbnnbb",  // T
    "bbbnbnnbbnnbbbnnbb",  // LV
    "bbbnbbnbbnnbbbnnbb",  // LVT
    "bbbnbbbbbnnssbnnbs",  // ZWJ
    "bbbnbbbbbnnbbbnnbb",  // ZWNJ
    "bbbnbbbbbnnbbbnnbb",  // extended pictographic
    "bbbnbbbbbnnbbnnnbb",  // emoji modifier base
    "bbbnbbbbbnnbbbnnbb",  // emoji modifier
    "bbbnbbbbbnnbbbnnbs",  // indic conjunct break extend
    "bbbnbbbbbnnbbbnnbn",  // indic linker extend
    "bbbnbbbbbnnbbbnnbn",  // indic linker other
    "bbbnbbbbbnnbbbnnbb",  // indic consonant
};

bool in(GB c, std::initializer_list<GB> set) {
  for (GB s : set)
    if (c == s) return true;
  return false;
}

std::uint8_t nextState(GB a, GB b, std::uint8_t st) {
  const bool s23 = st == 2 || st == 3;
  if (a == GB::regional_indicator && b == GB::regional_indicator && st <= 3) return 4;
  // An emoji sequence opens or continues.
  if (a == GB::extended_pictographic &&
      in(b, {GB::indic_conjunct_break_extend, GB::indic_conjunct_break_linker_extend, GB::zwj,
             GB::zwnj}))
    return 2;
  if (a == GB::emoji_modifier_base &&
      in(b, {GB::emoji_modifier, GB::indic_conjunct_break_extend,
             GB::indic_conjunct_break_linker_extend, GB::zwj, GB::zwnj}))
    return 2;
  if (s23) {
    if (in(a, {GB::emoji_modifier, GB::zwnj}) &&
        in(b, {GB::indic_conjunct_break_extend, GB::indic_conjunct_break_linker_extend, GB::zwj,
               GB::zwnj}))
      return 2;
    if (a == GB::indic_conjunct_break_extend &&
        in(b, {GB::indic_conjunct_break_linker_extend, GB::zwnj}))
      return 2;
    if (a == GB::indic_conjunct_break_linker_extend &&
        in(b, {GB::indic_conjunct_break_linker_extend, GB::zwnj}))
      return 2;
    if (in(a, {GB::extended_pictographic, GB::emoji_modifier_base}) &&
        in(b, {GB::extended_pictographic, GB::emoji_modifier_base, GB::emoji_modifier}))
      return 2;
  }
  const bool b_ext = in(b, {GB::indic_conjunct_break_extend, GB::zwj});
  if (st == 2 && a == GB::indic_conjunct_break_extend && b_ext) return 2;
  // An Indic linker was seen.
  if (a == GB::indic_conjunct_break_linker_other && b_ext) return 1;
  if (a == GB::indic_conjunct_break_linker_extend && b_ext) return s23 ? 3 : 1;
  if (st == 1 && in(a, {GB::indic_conjunct_break_extend, GB::zwj}) && b_ext) return 1;
  if (st == 3 && a == GB::zwj && b_ext) return 1;
  if (st == 3 && a == GB::indic_conjunct_break_extend && b_ext) return 3;
  return 0;
}

}  // namespace

GraphemeBreakResult graphemeBreak(GB a, GB b, std::uint8_t st) {
  const auto ai = static_cast<int>(a), bi = static_cast<int>(b);
  KEL_ASSERT(ai < kClasses && bi < kClasses);
  bool boundary = false;
  switch (kRows[ai][bi]) {
    case 'b': boundary = true; break;
    case 'n': boundary = false; break;
    default:
      if (a == GB::regional_indicator) boundary = st == 4;
      else if (b == GB::indic_conjunct_break_consonant) boundary = !(st == 1 || st == 3);
      else boundary = !(st == 2 || st == 3);  // ZWJ before a pictograph
  }
  return {boundary, nextState(a, b, st)};
}

std::uint8_t PageFormatter::printWidth(std::uint32_t cp) {
  return cp < 0x100 ? 1 : unicode::properties(cp).width();
}

bool PageFormatter::validateBaseWidth(page::Cell cell, std::uint16_t x) const {
  const std::uint8_t w = printWidth(cell.codepoint());
  if (w == 0 || std::size_t{x} + w > page->size.cols) return false;
  if (cell.contentTag() == page::Cell::ContentTag::codepoint_grapheme) return true;
  return w == cellWidth(cell);
}

Result<bool> PageFormatter::replayClustered(const page::Cell* cell_ptr, std::uint16_t x) const {
  const page::Cell cell = *cell_ptr;
  if (!validateBaseWidth(cell, x)) return fail(Error::WriteFailed);
  if (cell.contentTag() != page::Cell::ContentTag::codepoint_grapheme) return false;
  const auto extra_opt = page->lookupGrapheme(cell_ptr);
  std::span<const std::uint32_t> extra;
  if (extra_opt) extra = *extra_opt;
  const std::uint32_t base = cell.codepoint();
  const std::uint8_t cw = cellWidth(cell);
  const auto base_props = unicode::properties(base);

  bool plain = printWidth(base) == cw;
  for (std::uint32_t c : extra) {
    if (!plain) break;
    if (printWidth(c) != 0) plain = false;
    else if ((c == 0xFE0E || c == 0xFE0F) &&
             base_props.graphemeBreak() != GB::extended_pictographic)
      plain = false;
  }
  if (plain) return false;
  if (extra.size() > page::kMaxGraphemeExtra) return fail(Error::WriteFailed);

  std::array<std::uint32_t, page::kMaxGraphemeExtra + 1> cluster{};
  cluster[0] = base;
  for (std::size_t i = 0; i < extra.size(); ++i) cluster[i + 1] = extra[i];
  const std::size_t len = extra.size() + 1;

  // Measure as the receiving terminal's print path clusters and sizes it.
  std::uint8_t width = base_props.width();
  std::uint8_t state = 0;
  std::uint32_t prev = base;
  std::size_t measured = len;
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint32_t c = cluster[i];
    const auto pp = unicode::properties(prev);
    const auto cp = unicode::properties(c);
    const auto br = graphemeBreak(pp.graphemeBreak(), cp.graphemeBreak(), state);
    if (br.boundary) {
      measured = i;
      break;
    }
    if (c == 0xFE0E || c == 0xFE0F) {
      if (!pp.emojiVsBase()) continue;  // passed over
      width = c == 0xFE0E ? 1 : 2;
    } else if (cp.width() != 0 && !cp.zeroWidthInGrapheme()) {
      width = 2;
    }
    prev = c;
    state = br.state;
  }
  if (measured < len || width != cw) return fail(Error::WriteFailed);
  for (std::size_t i = 1; i < len; ++i) {
    const std::uint32_t c = cluster[i];
    if ((c == 0xFE0E || c == 0xFE0F) && !unicode::properties(cluster[i - 1]).emojiVsBase())
      return fail(Error::WriteFailed);
  }
  return true;
}

}  // namespace kel::terminal::formatter
