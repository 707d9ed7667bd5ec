// Printing one codepoint at a time: widths, grapheme clusters, autowrap,
// insert mode, margins and character sets. The slice routes (in
// terminal_print_slice.cpp) must leave exactly the state this path leaves.
#include <algorithm>
#include <array>
#include <vector>

#include "base/assert.h"
#include "terminal/primitives/engine_log.h"
#include "terminal/model/terminal.h"
#include "terminal/primitives/unicode/grapheme.h"
#include "terminal/primitives/unicode/props.h"

namespace kel::terminal {

namespace {
using engine_log::Level;
using modes::Mode;
using page::Cell;
using page::Page;
using page::Row;
using Wide = Cell::Wide;
using unicode::GraphemeBreak;

// These two selectors ask for text and emoji presentation. printJoin lets the first narrow a wide
// cluster and the second widen a narrow one.
constexpr std::uint32_t kVs15 = 0xFE0E;
constexpr std::uint32_t kVs16 = 0xFE0F;

// Indexed by codepoint minus 0x60; its 31 entries cover 0x60 to 0x7E, the exact range
// translateCharset tests before reading it.
constexpr std::array<std::uint16_t, 31> kDecSpecial = {
    0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0, 0x00B1, 0x2424, 0x240B, 0x2518,
    0x2510, 0x250C, 0x2514, 0x253C, 0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524,
    0x2534, 0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7};

bool selectsPresentation(unicode::Properties base) {
  return base.emojiVsBase() || base.graphemeBreak() == GraphemeBreak::extended_pictographic;
}

// The base codepoint and stored grapheme of a cell, in order.
std::vector<std::uint32_t> clusterOf(const Page& p, const Cell* cell) {
  // The base always comes first, so the result is never empty and callers may use front() and
  // back() freely.
  std::vector<std::uint32_t> cps{cell->codepoint()};
  if (cell->hasGrapheme())
    if (auto g = p.lookupGrapheme(cell)) cps.insert(cps.end(), g->begin(), g->end());
  return cps;
}
}  // namespace

// Codepoints above 0xFF pass through unchanged in any character set. In dec_special, 0x71 reads
// entry 17 and becomes 0x2500.
std::uint32_t Terminal::translateCharset(std::uint32_t c, Screen::Charset cs) {
  if (c > 0xFF) return c;
  if (cs == Screen::Charset::british && c == 0x23) return 0xA3;
  if (cs == Screen::Charset::dec_special && c >= 0x60 && c <= 0x7E) return kDecSpecial[c - 0x60];
  return c;
}

// The limit is exclusive. With the right margin at 9, a cursor at column 5 gets 10; one already
// past the margin gets the screen width.
std::uint16_t Terminal::rightLimit() const {
  return screen().cursor.x > scrolling_region.right ? cols
                                                    : static_cast<std::uint16_t>(scrolling_region.right + 1);
}

void Terminal::cursorRightOne() { screen().cursorRight(1); }

// Tries to join the codepoint to the cell before it, then handles zero width, and otherwise hands
// a translated codepoint and its width to printCell.
Result<void> Terminal::print(std::uint32_t c) {
  if (status_display == StatusDisplay::status_line) return {};
  Screen& s = screen();
  // A pending style must be committed before cells can refer to its id, so the call is repeated
  // inside withPenCommitted.
  if (s.cursor.style_pending) [[unlikely]]
    return withPenCommitted([&] { return print(c); });
  Screen::Slot slot = s.charset.single_shift.value_or(s.charset.gl);
  // A single shift covers one codepoint and is used up even if that codepoint joins a cluster or
  // is ignored.
  s.charset.single_shift.reset();
  Screen::Charset cs = s.charset.charsets[static_cast<int>(slot)];
  int width = 1;
  if (c > 0xFF) {
    const bool clustering = modes.get(Mode::grapheme_cluster);
    if (s.cursor.x > 0 && clustering) {
      bool consumed = false;
      KEL_TRY_VOID(printJoin(c, &consumed));
      if (consumed) return {};
    }
    auto props = unicode::properties(c);
    width = props.width(clustering);
    if (width == 0) return printZeroWidth(c);
  }
  // Stored before translation, so a repeat goes through the character set in force at that time.
  // Joined and zero-width codepoints return earlier and do not replace it.
  previous_char = c;
  return printCell(translateCharset(c, cs), width);
}

Result<void> Terminal::printCell(std::uint32_t c, int width) {
  Screen& s = screen();
  std::uint16_t rl = rightLimit();
  bool wrap = modes.get(Mode::wraparound);
  if (s.cursor.pending_wrap) {
    if (wrap) {
      printWrap();
      // The wrap put the cursor at the left margin, so the right margin applies even if the cursor
      // had been beyond it.
      rl = static_cast<std::uint16_t>(scrolling_region.right + 1);
    } else {
      s.cursor.pending_wrap = false;
    }
  }
  if (modes.get(Mode::insert) && s.cursor.x + width < cols) insertBlanks(static_cast<std::size_t>(width));
  if (width == 1) {
    writeCell(c, Wide::narrow);
  } else {
    std::uint16_t left = scrolling_region.left;
    // The limit leaves fewer than two columns from the left margin, so even a wrap could not make
    // the character fit; a blank takes its place.
    if (rl < left + 2) {
      writeCell(0, Wide::narrow);
    } else {
      if (s.cursor.x == rl - 1) {
        // Without autowrap, a wide character with one column left is dropped and the cursor stays.
        if (!wrap) return {};
        if (rl == cols) {
          s.cursor.page_row->set(Row::kWrap, true);
          writeCell(0, Wide::spacer_head);
        } else {
          writeCell(0, Wide::narrow);
        }
        printWrap();
        rl = static_cast<std::uint16_t>(scrolling_region.right + 1);
      }
      writeCell(c, Wide::wide);
      cursorRightOne();
      writeCell(0, Wide::spacer_tail);
    }
  }
  // After the last column the cursor stays on the cell just written, and the wrap waits for the
  // next character.
  if (s.cursor.x == rl - 1) s.cursor.pending_wrap = true;
  else cursorRightOne();
  return {};
}

Result<void> Terminal::printZeroWidth(std::uint32_t c) {
  if (modes.get(Mode::grapheme_cluster)) return {};
  Screen& s = screen();
  Cell* prev = nullptr;
  // With a wrap pending, the last character is under the cursor; otherwise it is one cell to the
  // left.
  if (modes.get(Mode::wraparound) && s.cursor.pending_wrap) prev = s.cursor.page_cell;
  else if (s.cursor.x > 0) prev = s.cursor.page_cell - 1;
  if (prev && prev->wide() == Wide::spacer_tail && prev != s.cursor.page_cell - s.cursor.x) --prev;
  if ((s.cursor.x == 0 && !s.cursor.pending_wrap) || !prev || !prev->hasText()) {
    engine_log::log(Level::warn, "terminal", "zero-width character with no prior character, ignoring");
    return {};
  }
  // A selector stays only after a character it can select a presentation
  // for: a pictograph, or a base of an emoji variation sequence such as the
  // "1", "#" or "*" of a keycap, so the text reads back as it was printed.
  if ((c == kVs15 || c == kVs16) && !selectsPresentation(unicode::properties(prev->codepoint())))
    return {};
  return s.appendGrapheme(prev, c);
}

// Needs a cursor past column 0, as it may read the cell to its left. While `consumed` stays false
// nothing has changed and print carries on; once true, the codepoint is dealt with, even if it was
// dropped.
Result<void> Terminal::printJoin(std::uint32_t c, bool* consumed) {
  *consumed = false;
  Screen& s = screen();
  std::uint16_t rl = rightLimit();
  Cell* row_start = s.cursor.page_cell - s.cursor.x;
  Cell* prev;
  if (modes.get(Mode::wraparound)) {
    prev = s.cursor.pending_wrap ? s.cursor.page_cell : s.cursor.page_cell - 1;
  } else {
    // Without autowrap, text under the cursor in the last column is taken as the character to
    // join.
    prev = (s.cursor.x == rl - 1 && s.cursor.page_cell->hasText()) ? s.cursor.page_cell
                                                                   : s.cursor.page_cell - 1;
  }
  if (prev->wide() == Wide::spacer_tail && prev > row_start) --prev;
  if (!prev->hasText()) return {};
  Page& p = s.cursorPage();
  auto cps = clusterOf(p, prev);
  if (unicode::breaksAfter(cps.data(), cps.size(), c)) return {};
  *consumed = true;
  auto lastp = unicode::properties(cps.back());
  auto cp = unicode::properties(c);
  std::uint16_t cell_x = static_cast<std::uint16_t>(prev - row_start);
  // A selector after a codepoint it cannot apply to is swallowed: consumed, but not stored.
  if ((c == kVs15 || c == kVs16) && !lastp.emojiVsBase()) return {};
  bool widen = (c == kVs16 || !cp.zeroWidthInGrapheme()) && prev->wide() != Wide::wide;
  if (c == kVs15 && prev->wide() == Wide::wide) {
    prev->setWide(Wide::narrow);
    if (cell_x + 1 < cols) {
      Cell* tail = prev + 1;
      if (tail->wide() == Wide::spacer_tail) {
        s.clearCells(p, s.cursor.page_row, {tail, 1});
        tail->setWide(Wide::narrow);
      }
    }
    s.cursor.pending_wrap = false;
    // The narrowed character frees its tail: one at columns 4-5 keeps column 4, and the cursor
    // goes to 5.
    s.cursorHorizontalAbsolute(std::min<std::uint16_t>(cell_x + 1, static_cast<std::uint16_t>(rl - 1)));
  }
  if (!widen) {
    s.cursorMarkDirty();
    return s.appendGrapheme(prev, c);
  }
  // Widening a narrow cluster: it takes two cells from its own column.
  s.cursor.pending_wrap = false;
  s.cursorHorizontalAbsolute(cell_x);
  // There is no column for a tail, so the whole cluster moves to the next row. Its codepoints were
  // copied beforehand, because writing the spacer wipes the old cell.
  if (cell_x == rl - 1) {
    if (!modes.get(Mode::wraparound)) return {};
    std::vector<std::uint32_t> extra(cps.begin() + 1, cps.end());
    if (extra.size() > page::kMaxGraphemeExtra) extra.resize(page::kMaxGraphemeExtra);
    std::uint32_t base = cps.front();
    if (rl == cols) {
      s.cursor.page_row->set(Row::kWrap, true);
      writeCell(0, Wide::spacer_head);
    } else {
      writeCell(0, Wide::narrow);
    }
    printWrap();
    writeCell(base, Wide::wide);
    if (!extra.empty()) KEL_TRY_VOID(s.setGraphemes(s.cursor.page_cell, extra));
  } else {
    s.cursor.page_cell->setWide(Wide::wide);
  }
  s.cursorMarkDirty();
  KEL_TRY_VOID(s.appendGrapheme(s.cursor.page_cell, c));
  cursorRightOne();
  writeCell(0, Wide::spacer_tail);
  std::uint16_t nrl = rightLimit();
  if (s.cursor.x == nrl - 1) s.cursor.pending_wrap = true;
  else cursorRightOne();
  return {};
}

// Lets index move down or scroll, then returns to the left margin. Both wrap flags are set only
// when leaving the last screen column, so a wrap at an inner margin is not recorded.
void Terminal::printWrap() {
  Screen& s = screen();
  bool at_edge = s.cursor.x == cols - 1;
  if (at_edge) s.cursor.page_row->set(Row::kWrap, true);
  auto sc = s.cursor.semantic_content;
  bool eol = s.cursor.semantic_content_clear_eol;
  (void)index();
  s.cursorHorizontalAbsolute(scrolling_region.left);
  // The fixup inside index may have reset the pen's semantic state, but a wrapped line continues
  // the same content, so the saved values go back.
  s.cursor.semantic_content = sc;
  s.cursor.semantic_content_clear_eol = eol;
  if (sc == Cell::SemanticContent::prompt)
    s.cursor.page_row->setSemanticPrompt(Row::SemanticPrompt::prompt_continuation);
  if (at_edge) s.cursor.page_row->set(Row::kWrapContinuation, true);
}

// Replaces the cell under the cursor without moving it, keeping wide pairs, graphemes, style
// references and links consistent. Advancing is left to the caller.
void Terminal::writeCell(std::uint32_t c, Wide wide) {
  Screen& s = screen();
  Page& p = s.cursorPage();
  Row* row = s.cursor.page_row;
  Cell* cell = s.cursor.page_cell;
  row->set(Row::kDirty, true);
  row->markWritten();
  if (cell->wide() != wide) {
    bool fix_prev = false;
    if (cell->wide() == Wide::wide) {
      // Overwriting one half of a wide character blanks the other half, so no lone head or tail
      // remains.
      if (s.cursor.x < cols - 1) s.clearCells(p, row, {cell + 1, 1});
      fix_prev = true;
    } else if (cell->wide() == Wide::spacer_tail) {
      if (s.cursor.x > 0) s.clearCells(p, row, {cell - 1, 1});
      fix_prev = true;
    }
    // A wide character at columns 0-1 may have left a spacer head at the end of the row above;
    // with the character gone, that spacer becomes narrow.
    if (fix_prev && s.cursor.y > 0 && s.cursor.x <= 1) {
      Cell* end = s.cursorCellEndOfPrev();
      if (end->wide() == Wide::spacer_head) end->setWide(Wide::narrow);
    }
    row->markWritten();
  }
  if (cell->hasGrapheme()) {
    p.clearGrapheme(cell);
    p.updateRowGraphemeFlag(row, 1);
  }
  std::uint16_t old_style = cell->styleId();
  bool style_changed = old_style != s.cursor.style_id;
  // References move only when the style differs; with the same style, the new cell takes over the
  // old one's reference.
  if (style_changed && old_style != 0) p.styles.release(p.memory, old_style);
  bool had_link = cell->hyperlink();
  if (had_link && s.cursor.hyperlink_id == 0) p.clearHyperlink(cell);
  Cell n;
  n.setCodepoint(c);
  n.setStyleId(s.cursor.style_id);
  n.setWide(wide);
  n.setProtected(s.cursor.protected_);
  n.setSemanticContent(s.cursor.semantic_content);
  // Keeps the flag in step with the page's link map: the old entry is still there only if the pen
  // has a link too.
  n.setHyperlink(had_link && s.cursor.hyperlink_id != 0);
  *cell = n;
  if (style_changed && s.cursor.style_id != 0) {
    p.styles.use(p.memory, s.cursor.style_id);
    row->set(Row::kStyled, true);
  }
  if (c == page::kKittyPlaceholder) row->set(Row::kKittyVirtualPlaceholder, true);
  if (s.cursor.hyperlink_id != 0) {
    if (auto r = s.cursorSetHyperlink(); !r) {
      engine_log::log(Level::warn, "terminal",
                      "error reallocating for more hyperlink space, ignoring hyperlink err={}",
                      engine_log::errorText(r.error()));
      // The page is looked up again, since the failed call may have replaced it.
      Page& np = s.cursorPage();
      if (s.cursor.page_cell->hyperlink()) {
        np.clearHyperlink(s.cursor.page_cell);
        np.updateRowHyperlinkFlag(s.cursor.page_row, 1);
      }
    }
  } else if (had_link) {
    p.updateRowHyperlinkFlag(row, 1);
  }
}

Result<void> Terminal::printRepeat(std::size_t count) {
  if (!previous_char) return {};
  const std::uint32_t c = *previous_char;
  // The copies go through the slice routes, which leave what printing each
  // one would: a repeat across a wide screen, or with a link open (a map
  // entry put per cell), is written a run of cells at a time.
  std::array<std::uint32_t, 256> copies;
  // A count of 0 prints once. Larger counts go out in chunks: 600 becomes 256, 256 and 88.
  std::size_t left = std::max<std::size_t>(count, 1);
  std::fill_n(copies.begin(), std::min(left, copies.size()), c);
  while (left > 0) {
    const std::size_t n = std::min(left, copies.size());
    KEL_TRY_VOID(printSlice({copies.data(), n}));
    left -= n;
  }
  return {};
}

}  // namespace kel::terminal
