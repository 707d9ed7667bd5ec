// Index and scrolling within the scrolling region, line and character
// insertion and deletion, and erase in display and line.
#include <algorithm>
#include <cstring>

#include "base/assert.h"
#include "terminal/primitives/engine_log.h"
#include "terminal/model/terminal.h"

namespace kel::terminal {

namespace {
using engine_log::Level;
using page::Cell;
using page::Page;
using page::Row;
using Wide = Cell::Wide;
using Pin = PageList::Pin;

// The row must lie inside the active area, because a missing pin fails the assertion. The pin is a
// snapshot, so fetch it again after rows move or a page is replaced.
Pin activePin(Screen& s, std::uint16_t y) {
  auto p = s.pages.pin({point::Tag::active, {0, y}});
  KEL_ASSERT(p.has_value());
  return *p;
}
// The rows a region scroll of `count` moves its content by.
std::int32_t regionShift(const Terminal& t, std::size_t count) {
  // Both margins are inclusive: top 2 and bottom 5 give a height of 4, so a count of 10 yields a
  // shift of 4. The clamp comes before the cast, which keeps a huge count from overflowing the
  // signed result.
  const std::size_t height = t.scrolling_region.bottom - t.scrolling_region.top + 1u;
  return static_cast<std::int32_t>(std::min(count, height));
}
// Replaces the upper 32 bits of the row word with `flags` and leaves the lower 32 as they were.
// Row flags missing from `flags` are dropped, so a caller that needs one must save it first.
void keepOffsetAnd(Row* row, std::uint64_t flags) { row->bits = (row->bits & 0xFFFFFFFFull) | flags; }
}  // namespace

// Has to run after the cursor has reached its new row, since it marks `page_row`. A pen set to
// clear at end of line falls back to output here; any other non-output pen marks the row as a
// prompt continuation.
void Terminal::semanticIndexFixup() {
  Screen& s = screen();
  if (s.cursor.semantic_content == Cell::SemanticContent::output) return;
  if (s.cursor.semantic_content_clear_eol) {
    s.cursor.semantic_content = Cell::SemanticContent::output;
    s.cursor.semantic_content_clear_eol = false;
  } else {
    s.cursor.page_row->setSemanticPrompt(Row::SemanticPrompt::prompt_continuation);
  }
}

Result<void> Terminal::index() {
  Screen& s = screen();
  s.cursor.pending_wrap = false;
  auto& r = scrolling_region;
  Result<void> res{};
  if (s.cursor.y < r.top || s.cursor.y > r.bottom) {
    // Outside the region the cursor still steps down, but on the last screen row it stays put and
    // nothing scrolls.
    if (s.cursor.y < rows - 1) s.cursorDown(1);
  } else if (s.cursor.y < r.bottom) {
    s.cursorDown(1);
  } else if (s.cursor.x < r.left || s.cursor.x > r.right) {
    // Outside the columns of the region: nothing moves.
  } else {
    ++s.kitty_images->dirty;
    bool full_width = r.left == 0 && r.right == cols - 1;
    const bool images = !s.kitty_images->placements.empty();
    if (!full_width) {
      // Whole rows cannot be rotated when the region is narrower than the screen. scrollUp then
      // takes its deleteLines branch, which shifts the region's columns alone.
      res = scrollUp(1);
    } else if (r.top != 0 || (s.no_scrollback && r.bottom != 0)) {
      // The row leaving the top is not kept as history. The argument is the distance between the
      // margins, not the height: top 2 and bottom 5 pass 3.
      if (images) res = indexScrollWithImages(IndexScroll::region_rotate);
      else s.cursorScrollRegionUp(static_cast<std::size_t>(r.bottom - r.top));
    } else {
      res = images ? indexScrollWithImages(IndexScroll::into_history) : s.cursorScrollAbove();
    }
  }
  // Runs even when the cursor did not move or the scroll failed; the scroll's result is returned
  // afterwards.
  semanticIndexFixup();
  return res;
}

// Borrows the cursor to do the scroll, then restores its position and pending wrap. Content leaves
// through the history when the region allows it and is otherwise deleted.
Result<void> Terminal::scrollUp(std::size_t count) {
  Screen& s = screen();
  auto& r = scrolling_region;
  std::uint16_t x = s.cursor.x, y = s.cursor.y;
  bool pw = s.cursor.pending_wrap;
  // Rows can go out over the top only from a full-width region that starts at row 0. Without
  // scrollback the region must also reach the last row; otherwise deleteLines does the work.
  bool history = r.top == 0 && r.left == 0 && r.right == cols - 1 &&
                 (!s.no_scrollback || r.bottom == rows - 1);
  std::optional<kitty::graphics_storage::ScrollMargins> images;
  // Image handling opens before the first row moves and is closed after the last. The negative
  // shift means upward, and clipping is requested when the rows do not enter history.
  if (!s.kitty_images->placements.empty())
    images = kittyScrollMarginsBegin(-regionShift(*this, count), !history);
  if (history) {
    ++s.kitty_images->dirty;
    s.cursorAbsolute(0, r.bottom);
    // One pass per row, at most the region's height: with bottom at 23, a count of 100 scrolls 24
    // times.
    std::size_t n = std::min<std::size_t>(count, r.bottom + 1u);
    for (std::size_t i = 0; i < n; ++i) {
      if (auto e = s.cursorScrollAbove(); !e) {
        // A failure midway leaves the rows already scrolled where they are, but image handling is
        // still closed and the cursor restored before the error is returned.
        if (images) images->end();
        s.cursorAbsolute(x, y);
        s.cursor.pending_wrap = pw;
        return e;
      }
    }
  } else {
    // deleteLines works from the cursor's row down and ignores a cursor outside the region, so the
    // top left corner makes it cover the whole region.
    s.cursorAbsolute(r.left, r.top);
    deleteLines(count);
  }
  if (images) images->end();
  s.cursorAbsolute(x, y);
  // Restored last, because deleteLines clears the pending wrap.
  s.cursor.pending_wrap = pw;
  return {};
}

// The downward counterpart of scrollUp: blank rows enter at the top margin and rows pushed past
// the bottom margin are lost. History plays no part, so image shifts are always clipped in place.
void Terminal::scrollDown(std::size_t count) {
  Screen& s = screen();
  auto& r = scrolling_region;
  std::uint16_t x = s.cursor.x, y = s.cursor.y;
  bool pw = s.cursor.pending_wrap;
  std::optional<kitty::graphics_storage::ScrollMargins> images;
  if (!s.kitty_images->placements.empty()) images = kittyScrollMarginsBegin(regionShift(*this, count), true);
  s.cursorAbsolute(r.left, r.top);
  insertLines(count);
  if (images) images->end();
  s.cursorAbsolute(x, y);
  s.cursor.pending_wrap = pw;
}

kitty::graphics_storage::Geometry Terminal::kittyGeometry() const {
  const auto& r = scrolling_region;
  return {.cols = cols, .rows = rows, .width_px = width_px, .height_px = height_px,
          .top = r.top, .bottom = r.bottom, .left = r.left, .right = r.right};
}

// Returns nothing when the region is the whole screen, so callers must test the result before
// calling end(). A negative `delta` moves content up, a positive one down.
std::optional<kitty::graphics_storage::ScrollMargins> Terminal::kittyScrollMarginsBegin(
    std::int32_t delta, bool clip) {
  const auto& r = scrolling_region;
  if (r.top == 0 && r.bottom == rows - 1 && r.left == 0 && r.right == cols - 1) return std::nullopt;
  Screen& s = screen();
  using kitty::graphics_storage::ScrollOp;
  return s.kitty_images->scrollMarginsBegin(s.pages, kittyGeometry(), delta,
                                            clip ? ScrollOp::in_place : ScrollOp::window_shift);
}

Result<void> Terminal::indexScrollWithImages(IndexScroll form) {
  Screen& s = screen();
  const bool rotate = form == IndexScroll::region_rotate;
  auto images = kittyScrollMarginsBegin(-1, rotate);
  // The result is held rather than returned at once, so that image handling is closed even when
  // the scroll fails.
  Result<void> res{};
  if (rotate) {
    s.cursorScrollRegionUp(static_cast<std::size_t>(scrolling_region.bottom - scrolling_region.top));
  } else {
    res = s.cursorScrollAbove();
  }
  if (images) images->end();
  return res;
}

// Prepares a row for a shift of the region's columns by breaking up wide characters that straddle
// a margin. Without this, one half would move and the other stay behind.
void Terminal::rowWillBeShifted(Page& p, Row* row) {
  auto& r = scrolling_region;
  Cell* cells = p.getCells(row);
  // A spacer head in the last column stands for a wide character that wrapped to the start of the
  // next row. Moving the last column, or columns 0 and 1, parts the two, so the spacer becomes an
  // ordinary narrow cell.
  if (r.right + 1 == cols || r.left <= 1) {
    Cell& last = cells[cols - 1];
    if (last.wide() == Wide::spacer_head) last.setWide(Wide::narrow);
  }
  // The left margin cuts a wide character in two: with left at 10, its head is in column 9,
  // outside the region. Both halves become narrow and the text is dropped, along with its stored
  // grapheme.
  if (cells[r.left].wide() == Wide::spacer_tail && r.left > 0) {
    Cell& w = cells[r.left - 1];
    if (w.hasGrapheme()) {
      p.clearGrapheme(&w);
      p.updateRowGraphemeFlag(row, 1);
    }
    w.setCodepoint(0);
    w.setWide(Wide::narrow);
    cells[r.left].setWide(Wide::narrow);
  }
  // The same cut at the right margin, where the tail lies outside the region. The bound check
  // covers a margin in the last column, which has no cell after it.
  if (cells[r.right].wide() == Wide::wide) {
    Cell& w = cells[r.right];
    if (w.hasGrapheme()) {
      p.clearGrapheme(&w);
      p.updateRowGraphemeFlag(row, 1);
    }
    w.setCodepoint(0);
    w.setWide(Wide::narrow);
    if (r.right + 1 < cols) cells[r.right + 1].setWide(Wide::narrow);
  }
}

// Covers both end pages. `first` must not come after `last` in the list, because the loop stops
// only on reaching `last`.
void Terminal::invalidateFullWidthRowRange(Screen::Node* first, Screen::Node* last) {
  Screen& s = screen();
  for (Screen::Node* n = first;; n = n->next) {
    s.pages.assignFreshSerial(n);
    if (n == last) break;
  }
}

namespace {
// Selects the direction of the shift and the end that is blanked: insert opens rows at the cursor,
// remove opens them at the bottom margin.
enum class LineOp { insert, remove };
}

// Shared body of insertLines and deleteLines, acting on the rows from the cursor to the bottom
// margin. With bottom 9, cursor row 4 and count 2, insert moves rows 4-7 to 6-9 and blanks 4 and
// 5; remove moves 6-9 to 4-7 and blanks 8 and 9.
static void shiftLines(Terminal& t, std::size_t count, LineOp op) {
  Screen& s = t.screen();
  auto& r = t.scrolling_region;
  // A zero count or a cursor outside the region changes nothing, not even the pending wrap.
  if (count == 0 || s.cursor.y < r.top || s.cursor.y > r.bottom || s.cursor.x < r.left ||
      s.cursor.x > r.right)
    return;
  ++s.kitty_images->dirty;
  std::uint16_t y0 = s.cursor.y;
  // When the count reaches the number of rows left, both move loops are empty and the rows are
  // simply cleared.
  std::size_t n = std::min<std::size_t>(count, r.bottom - y0 + 1u);
  bool full = r.left == 0 && r.right == t.cols - 1;
  if (full) {
    Pin a = activePin(s, y0), b = activePin(s, r.bottom);
    t.invalidateFullWidthRowRange(a.node, b.node);
  }
  std::size_t span = r.bottom - y0 + 1u;
  auto move = [&](std::uint16_t dst_y, std::uint16_t src_y) {
    Pin dp = activePin(s, dst_y), sp = activePin(s, src_y);
    Page& dpg = dp.node->page();
    Page& spg = sp.node->page();
    Row* drow = dpg.getRow(dp.y);
    Row* srow = spg.getRow(sp.y);
    // Both rows need it: the source gives up its cells, and the destination has part of its
    // columns replaced.
    t.rowWillBeShifted(spg, srow);
    t.rowWillBeShifted(dpg, drow);
    if (full) {
      // Wrap flags tie a row to its neighbours, and a whole row that moves gets new ones, so the
      // flags are cleared on both rows before the exchange.
      drow->set(Row::kWrap, false);
      drow->set(Row::kWrapContinuation, false);
      srow->set(Row::kWrap, false);
      srow->set(Row::kWrapContinuation, false);
      if (dp.node == sp.node) {
        // Exchanging the row records moves the contents without copying cells. The source row now
        // holds the old destination, which a later move replaces or the clearing loop blanks.
        std::swap(*drow, *srow);
      } else {
        s.clonePartialRowGrowCapacity(dp.node, dp.y, spg, srow, 0, t.cols);
      }
    } else {
      if (dp.node == sp.node) {
        dpg.moveCells(srow, r.left, drow, r.left, r.right - r.left + 1u);
      } else {
        // The end column is exclusive here, hence `right + 1`. Columns outside the margins keep
        // their contents.
        s.clonePartialRowGrowCapacity(dp.node, dp.y, spg, srow, r.left, r.right + 1u);
      }
    }
    // Looked up afresh through the node, since the clone may have grown the page and left `drow`
    // stale.
    dp.node->page().getRow(dp.y)->set(Row::kDirty, true);
  };
  if (op == LineOp::insert) {
    // Runs from the bottom up, so a row is read before a later step writes over it.
    for (std::size_t i = span; i-- > n;)
      move(static_cast<std::uint16_t>(y0 + i), static_cast<std::uint16_t>(y0 + i - n));
  } else {
    // Runs from the top down for the same reason, as the sources lie below their destinations.
    for (std::size_t i = 0; i + n < span; ++i)
      move(static_cast<std::uint16_t>(y0 + i), static_cast<std::uint16_t>(y0 + i + n));
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t y = op == LineOp::insert ? static_cast<std::uint16_t>(y0 + i)
                                           : static_cast<std::uint16_t>(r.bottom - i);
    Pin p = activePin(s, y);
    Page& pg = p.node->page();
    Row* row = pg.getRow(p.y);
    t.rowWillBeShifted(pg, row);
    s.clearCells(pg, row, {pg.getCells(row) + r.left, static_cast<std::size_t>(r.right - r.left + 1)});
    if (full) {
      KEL_ASSERT(!row->managedMemory());
      // keepOffsetAnd would drop this flag, so its value after the clear is carried across.
      bool cleared = row->cleared();
      keepOffsetAnd(row, Row::kDirty);
      row->set(Row::kCleared, cleared);
    }
    row->set(Row::kDirty, true);
  }
  // Row records may have been exchanged under the cursor.
  s.cursorAbsolute(r.left, y0);
  s.cursorReload();
  // Ends at the left margin of the starting row. scrollUp and scrollDown undo this from their own
  // saved position.
  s.cursorHorizontalAbsolute(r.left);
  s.cursor.pending_wrap = false;
}

void Terminal::insertLines(std::size_t count) { shiftLines(*this, count, LineOp::insert); }
void Terminal::deleteLines(std::size_t count) { shiftLines(*this, count, LineOp::remove); }

// Shifts cells right from the cursor and drops those pushed past the right margin. With right 9,
// cursor 4 and count 2, cells 4-7 move to 6-9 and 4-5 become blank. A count of 0 acts as 1.
void Terminal::insertBlanks(std::size_t count) {
  Screen& s = screen();
  auto& r = scrolling_region;
  s.cursor.pending_wrap = false;
  if (s.cursor.x < r.left || s.cursor.x > r.right) return;
  Page& p = s.cursorPage();
  Row* row = s.cursor.page_row;
  Cell* cells = p.getCells(row);
  std::uint16_t x = s.cursor.x;
  // The cursor is on the second half of a wide character; shifting from here would split it, so
  // both halves are blanked.
  if (cells[x].wide() == Wide::spacer_tail && x > 0) s.clearCells(p, row, {cells + x - 1, 2});
  std::size_t rem = r.right - x + 1u;
  if (cells[r.right].wide() == Wide::wide)
    s.clearCells(p, row, {cells + r.right, std::min<std::size_t>(2, cols - r.right)});
  std::size_t n = std::min<std::size_t>(std::max<std::size_t>(count, 1), rem);
  // Nothing survives to be moved. Leaving here also keeps `last_in` valid: it would be x - 1,
  // which wraps around at column 0.
  if (n == rem) {
    s.clearCells(p, row, {cells + x, rem});
    row->set(Row::kDirty, true);
    return;
  }
  std::size_t last_in = r.right - n;
  // The last cell that stays is the head of a wide character whose tail would be dropped, so the
  // character is blanked whole.
  if (cells[last_in].wide() == Wide::wide) s.clearCells(p, row, {cells + last_in, 2});
  if ((row->grapheme() || row->hyperlink()) && Cell::keyedAny({cells + x, rem})) {
    // Goes from right to left so that cells reach their new place before their old one is reused.
    // Swapping keeps entries keyed by cell position with their cells.
    for (std::size_t i = last_in + 1; i-- > x;) p.swapCells(&cells[i], &cells[i + n]);
    row->setStyledEnd(0);  // styled cells moved right
    s.clearCells(p, row, {cells + x, n});
  } else {
    // Nothing in the run is keyed by its cell's place (the row's flags are
    // hints, set for a row that once held one): the cells move as words,
    // not a map lookup each. The swaps above rotate the cells pushed past
    // the margin round to the cursor, to be cleared there; here they are
    // cleared where they are, the rest moves over them in one copy, and
    // the copies it leaves behind are zeroed before the clear writes the
    // blanks (a rotation is several times the copy's work).
    s.clearCells(p, row, {cells + last_in + 1, n});
    std::memmove(static_cast<void*>(cells + x + n), cells + x, (last_in + 1 - x) * sizeof(Cell));
    // The words left behind still carry the style ids of cells that now live further right.
    // Zeroed, they hold no style for the clear to release a second time.
    std::memset(static_cast<void*>(cells + x), 0, n * sizeof(Cell));
    row->setStyledEnd(0);  // styled cells moved right
    s.clearCells(p, row, {cells + x, n});
  }
  row->set(Row::kDirty, true);
}

// Pulls the cells after the deleted ones left and blanks the end of the region. With right 9,
// cursor 4 and count 2, cells 6-9 move to 4-7 and 8-9 become blank. Unlike insertBlanks, a count
// of 0 does nothing.
void Terminal::deleteChars(std::size_t count) {
  Screen& s = screen();
  auto& r = scrolling_region;
  if (count == 0 || s.cursor.x < r.left || s.cursor.x > r.right) return;
  std::uint16_t x = s.cursor.x;
  std::size_t rem = r.right - x + 1u;
  std::size_t n = std::min<std::size_t>(count, rem);
  // The three cuts are the start of the deleted cells, the first cell kept and the column past the
  // right margin. A wide character across one of them would otherwise lose a half in the move.
  s.splitCellBoundary(x);
  s.splitCellBoundary(static_cast<std::uint16_t>(x + n));
  s.splitCellBoundary(static_cast<std::uint16_t>(r.right + 1));
  Page& p = s.cursorPage();
  Row* row = s.cursor.page_row;
  Cell* cells = p.getCells(row);
  if ((row->grapheme() || row->hyperlink()) && Cell::keyedAny({cells + x, rem})) {
    // Goes from left to right, which carries the deleted cells to the right end, where the final
    // clear removes them.
    for (std::size_t i = x; i + n <= r.right; ++i) p.swapCells(&cells[i], &cells[i + n]);
  } else {
    // As in insertBlanks: the deleted cells are cleared in place, the rest
    // moves over them in one copy, and the copies it leaves at the end are
    // zeroed for the clear below.
    s.clearCells(p, row, {cells + x, n});
    std::memmove(static_cast<void*>(cells + x), cells + x + n, (rem - n) * sizeof(Cell));
    std::memset(static_cast<void*>(cells + (r.right + 1 - n)), 0, n * sizeof(Cell));
  }
  row->setStyledEnd(0);
  s.clearCells(p, row, {cells + (r.right + 1 - n), n});
  s.cursor.pending_wrap = false;
  s.resetRowWrap(*s.cursor.page_pin);
  row->set(Row::kDirty, true);
}

// Blanks cells in place without shifting, and ignores the margins. The count is at least 1 and
// stops at the screen edge: at column 78 of 80, a count of 5 erases 2.
void Terminal::eraseChars(std::size_t count) {
  Screen& s = screen();
  std::uint16_t x = s.cursor.x;
  std::size_t n = std::min<std::size_t>(std::max<std::size_t>(count, 1), cols - x);
  s.cursor.pending_wrap = false;
  s.splitCellBoundary(x);
  s.splitCellBoundary(static_cast<std::uint16_t>(x + n));
  bool prot = s.protected_mode == Screen::ProtectedMode::iso;
  clearSpan(x, static_cast<std::uint16_t>(x + n), prot);
}

// Works on the cursor's row over columns `from` up to but excluding `to`. Callers must first deal
// with wide characters crossing either end.
void Terminal::clearSpan(std::uint16_t from, std::uint16_t to, bool protected_only) {
  Screen& s = screen();
  Page& p = s.cursorPage();
  Row* row = s.cursor.page_row;
  Cell* cells = p.getCells(row);
  if (!protected_only) {
    s.clearCells(p, row, {cells + from, static_cast<std::size_t>(to - from)});
  } else {
    // Alternates between skipping protected cells and gathering a stretch of open ones. With cells
    // 3 and 4 of 0-9 protected, it clears 0-2 and then 5-9.
    std::size_t x = from;
    while (x < to) {
      while (x < to && cells[x].isProtected()) ++x;
      std::size_t b = x;
      while (x < to && !cells[x].isProtected()) ++x;
      if (x > b) s.clearCells(p, row, {cells + b, x - b});
    }
  }
  row->set(Row::kDirty, true);
}

void Terminal::eraseLine(EraseLine mode, bool protected_req) {
  Screen& s = screen();
  Cell* cell = s.cursor.page_cell;
  std::uint16_t x = s.cursor.x;
  std::uint16_t from = 0, to = cols;
  switch (mode) {
    case EraseLine::right:
      // On the tail of a wide character the erase starts one column earlier, so that its head does
      // not remain alone.
      from = (cell->wide() == Wide::spacer_tail && x > 0) ? static_cast<std::uint16_t>(x - 1) : x;
      s.cursor.pending_wrap = false;
      // The cursor's row is cached: only a wrapped row needs its pin walked.
      if (s.cursor.page_row->wrap()) s.resetRowWrap(*s.cursor.page_pin);
      break;
    case EraseLine::left:
      // `to` is exclusive, so a wide head under the cursor takes its tail along. The row's wrap
      // flag is left alone in this mode.
      to = static_cast<std::uint16_t>(std::min<int>(cols, x + (cell->wide() == Wide::wide ? 2 : 1)));
      break;
    case EraseLine::complete:
      s.cursor.pending_wrap = false;
      if (s.cursor.page_row->wrap()) s.resetRowWrap(*s.cursor.page_pin);
      break;
    default:
      engine_log::log(Level::err, "terminal", "unimplemented erase line mode: {}",
                      static_cast<int>(mode));
      return;
  }
  s.cursor.pending_wrap = false;
  const bool protected_only = protected_req || s.protected_mode == Screen::ProtectedMode::iso;
  if (!protected_only && mode == EraseLine::right) {
    // The erase that follows nearly every cursor-addressed word: the cells
    // from the cursor's, on the cursor's cached row.
    Row* row = s.cursor.page_row;
    // Steps back from the cached cell by the one column that a wide tail may have added, or by
    // none.
    s.clearCells(s.cursorPage(), row, {cell - (x - from), static_cast<std::size_t>(to - from)});
    row->set(Row::kDirty, true);
    return;
  }
  clearSpan(from, to, protected_only);
}

// Needed after a successful scrollClear: the cursor keeps its screen coordinates, but the row
// there may belong to another page, and style and link references are counted per page.
void Terminal::reanchorAfterScrollClear() {
  Screen& s = screen();
  // A garbage pin means the page it was on was recycled, and the pen's
  // references went with it.
  const bool recycled = s.cursor.page_pin->garbage;
  s.cursor.page_pin->garbage = false;
  // The cursor's pin may now lie on another page node: re-intern the pen.
  // A recycled page can come back as the very node the cursor lands on, its
  // memory wiped with the pen's references: the pen is interned there too.
  Pin target = activePin(s, s.cursor.y);
  target.x = s.cursor.x;
  if (recycled || target.node != s.cursor.page_pin->node) {
    // The page the cursor leaves stays in the scrollback: it must not keep
    // the pen's references.
    if (!recycled) {
      Page& old = s.cursor.page_pin->node->page();
      // Id 0 means the pen has no style or link, hence no reference to give back. This must happen
      // before the pin is overwritten, as the old page is reached through it.
      if (s.cursor.style_id != 0) old.styles.release(old.memory, s.cursor.style_id);
      if (s.cursor.hyperlink_id != 0) old.hyperlink_set.release(old.memory, s.cursor.hyperlink_id);
    }
    *s.cursor.page_pin = target;
    s.cursorPageReplaced();
  } else {
    s.cursorReload();
  }
}

void Terminal::eraseDisplay(EraseDisplay mode, bool protected_req) {
  Screen& s = screen();
  if (mode == EraseDisplay::scroll_complete) {
    // Success returns early, so protected cells are not considered and the screen-cleared flag is
    // not set. On failure the mode changes to complete and the switch below handles it.
    if (auto r = s.pages.scrollClear(); r) {
      reanchorAfterScrollClear();
      ++s.kitty_images->dirty;
      s.cursor.pending_wrap = false;
      s.kitty_images->clearScreen(s.pages, kittyGeometry());
      return;
    } else {
      engine_log::log(Level::warn, "terminal", "scroll clear failed, doing a normal clear err={}",
                      engine_log::errorText(r.error()));
      mode = EraseDisplay::complete;
    }
  }
  bool prot = protected_req || s.protected_mode == Screen::ProtectedMode::iso;
  switch (mode) {
    case EraseDisplay::below: {
      // Passes the caller's request rather than `prot`, because eraseLine adds the iso mode
      // itself.
      eraseLine(EraseLine::right, protected_req);
      if (s.cursor.y + 1 < rows)
        s.clearRows({point::Tag::active, {0, static_cast<std::uint32_t>(s.cursor.y + 1)}},
                    std::nullopt, prot);
      s.cursor.pending_wrap = false;
      break;
    }
    case EraseDisplay::above: {
      eraseLine(EraseLine::left, protected_req);
      if (s.cursor.y > 0)
        s.clearRows({point::Tag::active, {0, 0}},
                    point::Point{point::Tag::active,
                                 {static_cast<std::uint16_t>(cols - 1),
                                  static_cast<std::uint32_t>(s.cursor.y - 1)}},
                    prot);
      s.cursor.pending_wrap = false;
      break;
    }
    case EraseDisplay::complete: {
      if (screens.active_key == ScreenSet::Key::primary && s.semantic_prompt.seen) {
        // Searches upward for the lowest row that has a prompt mark or text. If that row carries a
        // prompt mark, the screen is scrolled into history before being cleared; if it is plain
        // text, the search ends with no scroll.
        for (int y = rows - 1; y >= 0; --y) {
          Pin p = activePin(s, static_cast<std::uint16_t>(y));
          Page& pg = p.node->page();
          Row* row = pg.getRow(p.y);
          if (row->semanticPrompt() != Row::SemanticPrompt::none) {
            if (s.pages.scrollClear()) reanchorAfterScrollClear();
            break;
          }
          // The row's cleared flag saves a look at its cells. The prompt mark is tested first, so
          // a blank row with a mark still counts.
          if (row->cleared() || !Cell::hasTextAny(pg.cellsOf(row))) continue;
          break;
        }
      }
      // Runs whether or not the content was scrolled away, so a failed scrollClear above needs no
      // handling of its own.
      s.clearRows({point::Tag::active, {0, 0}}, std::nullopt, prot);
      s.cursor.pending_wrap = false;
      s.kitty_images->clearScreen(s.pages, kittyGeometry());
      flags |= kScreenCleared;
      break;
    }
    case EraseDisplay::scrollback: {
      s.kitty_images->eraseHistory(s.pages);
      s.pages.eraseHistory();
      // The cursor caches row and cell pointers, so they are fetched again after pages may have
      // gone.
      s.cursorReload();
      ++s.kitty_images->dirty;
      break;
    }
    default: break;
  }
}

}  // namespace kel::terminal
