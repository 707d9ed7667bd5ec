// The grapheme replay check: writing a cell's code points at its column on a
// terminal must give back a cell of the same width, plainly or with grapheme
// clustering (mode 2027) switched on for the extra code points.
#include <array>

#include "terminal/format/formatter.h"
#include "terminal/primitives/unicode/grapheme.h"

namespace kel::terminal::formatter {
namespace {

using GB = unicode::GraphemeBreak;

}  // namespace

// The terminal's own cluster rules, so replay judges clusters exactly as
// printing forms them.
GraphemeBreakResult graphemeBreak(GB a, GB b, std::uint8_t st) {
  const bool boundary = unicode::graphemeBreak(a, b, st);
  return {boundary, st};
}

// Width on a terminal printing without grapheme clustering.
std::uint8_t PageFormatter::printWidth(std::uint32_t cp) {
  return cp < 0x100 ? 1 : unicode::properties(cp).width(false);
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
    else if ((c == 0xFE0E || c == 0xFE0F) && !base_props.emojiVsBase() &&
             base_props.graphemeBreak() != GB::extended_pictographic)
      plain = false;  // plain printing would drop the selector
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
    const auto br = formatter::graphemeBreak(pp.graphemeBreak(), cp.graphemeBreak(), state);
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
