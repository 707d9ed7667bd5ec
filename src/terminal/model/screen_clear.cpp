// Screen clearing: cells, rows (plain and selective), soft-wrap and wide
// character boundaries, and erasing a prompt the shell will redraw.
#include <algorithm>
#include <cstring>

#include "base/assert.h"
#include "terminal/primitives/engine_log.h"
#include "terminal/model/screen.h"

namespace kel::terminal {

namespace {
using page::Cell;
using page::Page;
using page::Row;

// Whether a cell of the row outside `cleared` has the tag: the caller has
// just taken it from every cell of `cleared`.
template <bool (Cell::*kPred)() const>
bool rowHasTag(const Page& p, const Row* row, std::span<const Cell> cleared) {
  const Cell* c = p.getCells(row);
  const Cell* end = c + p.size.cols;
  auto any = [](const Cell* from, const Cell* to) {
    for (; from != to; ++from)
      if ((from->*kPred)()) return true;
    return false;
  };
  return any(c, cleared.data()) || any(cleared.data() + cleared.size(), end);
}

// The length of the run of cells from `c[0]` with its style id, at most `n`.
std::size_t styleRun(const Cell* c, std::size_t n) {
  const std::uint64_t ref = c[0].bits & page::kCellStyleBits;
  std::size_t j = 1;
  for (; j + 4 <= n; j += 4) {
    const std::uint64_t diff = (c[j].bits ^ ref) | (c[j + 1].bits ^ ref) | (c[j + 2].bits ^ ref) |
                               (c[j + 3].bits ^ ref);
    if ((diff & page::kCellStyleBits) != 0) break;
  }
  while (j < n && (c[j].bits & page::kCellStyleBits) == ref) ++j;
  return j;
}

// Cells [0, n) less the unstyled cells at their end: a clear to the end of
// a row mostly meets blank cells past the text, skipped four at a time.
std::size_t styledExtent(const Cell* c, std::size_t n) {
  while (n >= 4 && ((c[n - 1].bits | c[n - 2].bits | c[n - 3].bits | c[n - 4].bits) & page::kCellStyleBits) == 0)
    n -= 4;
  while (n > 0 && (c[n - 1].bits & page::kCellStyleBits) == 0) --n;
  return n;
}

// Releases the style references of cells [0, n), one step per run of one
// style.
void releaseStyleRuns(Page& p, const Cell* cells, std::size_t n) {
  if (page::cellKernels() == page::CellKernels::avx512) {
    // A compare gives a bit per cell there: no need to skip the blank end.
    for (std::size_t i = 0; i < n; i += 64) {
      const std::size_t m = std::min<std::size_t>(n - i, 64);
      page::releaseForeignRuns(p, cells + i, m, page::scanStyleRuns(cells + i, m, 0));
    }
    return;
  }
  n = styledExtent(cells, n);
  std::size_t i = 0;
  while (i < n) {
    const std::uint16_t id = cells[i].styleId();
    const std::size_t j = i + styleRun(cells + i, n - i);
    if (id != 0) p.styles.releaseMultiple(p.memory, id, j - i);
    i = j;
  }
}
}  // namespace

Cell Screen::blankCell() const {
  // Read from the style itself: a pending pen has no id yet.
  style::Color bg = cursor.style.bg();
  switch (bg.tag()) {
    case style::Color::Tag::palette: return Cell::bgPalette(bg.index());
    case style::Color::Tag::rgb: return Cell::bgRgb({bg.r(), bg.g(), bg.b()});
    default: return Cell{};
  }
}

void Screen::clearCells(Page& p, Row* row, std::span<Cell> cells) {
  if (cells.empty()) return;
  Cell blank = blankCell();
  if (row->cleared() && blank.isZero()) return;
  Cell* base = p.getCells(row);
  KEL_ASSERT(cells.data() >= base && cells.data() + cells.size() <= base + p.size.cols);
  bool whole = cells.size() == p.size.cols;
  if (row->grapheme()) {
    for (Cell& c : cells)
      if (c.hasGrapheme()) p.clearGrapheme(&c);
    row->set(Row::kGrapheme, !whole && rowHasTag<&Cell::hasGrapheme>(p, row, cells));
  }
  if (row->hyperlink()) {
    for (Cell& c : cells)
      if (c.hyperlink()) p.clearHyperlink(&c);
    row->set(Row::kHyperlink, !whole && rowHasTag<&Cell::hyperlink>(p, row, {p.getCells(row), 0}));
  }
  if (row->styled()) {
    // No styled cell lies at or past the row's styled end, when known: a
    // clear to the end of the row after a short word then releases only
    // what the row's last word there left, not every blank to the edge.
    const auto col = static_cast<std::size_t>(cells.data() - base);
    const std::size_t end = row->styledEnd();
    std::size_t n = cells.size();
    if (end != 0) n = end > col ? std::min(n, end - col) : 0;
    if (n != 0) releaseStyleRuns(p, cells.data(), n);
    // The cells themselves lose their style in the fill below. A part of a
    // row keeps the flag (a hint, which may be set needlessly): looking for a
    // styled cell in the rest of the row at each clear cost more than the
    // flag saves a later clear of the row.
    if (whole) {
      row->set(Row::kStyled, false);
      row->setStyledEnd(0);
    } else if (col + cells.size() == p.size.cols) {
      row->setStyledEnd(static_cast<std::uint16_t>(end != 0 ? std::min(end, col) : col));
    }
  }
  if (whole) row->set(Row::kKittyVirtualPlaceholder, false);
  // Most clears are to the default blank: memset is several times faster
  // than a cell-by-cell fill there.
  if (blank.isZero()) std::memset(static_cast<void*>(cells.data()), 0, cells.size_bytes());
  else page::fillCellBits(cells.data(), cells.size(), blank.bits);
  if (whole) row->set(Row::kCleared, blank.isZero());
  else if (!blank.isZero()) row->set(Row::kCleared, false);
}

void Screen::clearRows(const point::Point& tl, std::optional<point::Point> bl, bool protected_only) {
  std::optional<Pin> last;
  if (!protected_only) {
    last = bl ? pages.pin(*bl) : pages.getBottomRight(tl.tag);
    if (!last) return;
    if (auto first = pages.pin(tl)) {
      if (auto above = first->up(1)) {
        above->x = std::min<std::uint16_t>(tl.coord.x, static_cast<std::uint16_t>(above->node->cols() - 1));
        resetRowWrap(*above);
      }
    }
    resetRowWrap(*last);
  }
  bool zero = blankCell().isZero();
  auto it = pages.pageIterator(PageList::Direction::right_down, tl, bl);
  while (auto chunk = it.next()) {
    Page& p = chunk->node->page();
    for (std::uint16_t y = chunk->start; y < chunk->end; ++y) {
      Row* row = p.getRow(y);
      if (!protected_only) {
        if (row->cleared() && zero) {
          row->bits = (row->bits & 0xFFFFFFFFull) | Row::kDirty | Row::kCleared;
          continue;
        }
        clearCells(p, row, p.cellsOf(row));
        bool cleared = row->cleared();
        row->bits = (row->bits & 0xFFFFFFFFull) | Row::kDirty;
        row->set(Row::kCleared, cleared);
      } else {
        if (row->cleared() && zero) continue;
        Cell* c = p.getCells(row);
        std::size_t x = 0;
        while (x < p.size.cols) {
          while (x < p.size.cols && c[x].isProtected()) ++x;
          std::size_t s = x;
          while (x < p.size.cols && !c[x].isProtected()) ++x;
          if (x > s) clearCells(p, row, {c + s, x - s});
        }
        row->set(Row::kDirty, true);
      }
    }
  }
}

void Screen::resetRowWrap(const Pin& pin) {
  auto rc = pin.rowAndCell();
  Row* row = rc.row;
  if (!row->wrap()) return;
  row->set(Row::kWrap, false);
  row->set(Row::kDirty, true);
  if (auto next = pin.down(1)) next->rowAndCell().row->set(Row::kWrapContinuation, false);
  Page& p = pin.node->page();
  Cell* lastc = p.getCells(row) + (p.size.cols - 1);
  if (lastc->wide() == Cell::Wide::spacer_head) clearCells(p, row, {lastc, 1});
}

void Screen::splitCellBoundary(std::uint16_t x) {
  KEL_ASSERT(x <= cols());
  Page& p = cursorPage();
  Row* row = cursor.page_row;
  Cell* cells = p.getCells(row);
  if (x == cols()) {
    if (row->wrap() && cells[cols() - 1].wide() == Cell::Wide::spacer_head)
      clearCells(p, row, {cells + cols() - 1, 1});
    return;
  }
  if (x <= 1) {
    if (row->wrapContinuation() && cells[0].wide() == Cell::Wide::wide) {
      if (auto above = cursor.page_pin->up(1)) {
        Page& ap = above->node->page();
        Row* arow = ap.getRow(above->y);
        Cell* last = ap.getCells(arow) + (ap.size.cols - 1);
        if (last->wide() == Cell::Wide::spacer_head) {
          clearCells(ap, arow, {last, 1});
          arow->set(Row::kDirty, true);
        }
      }
    }
    if (x == 0) return;
  }
  if (cells[x - 1].wide() == Cell::Wide::wide) clearCells(p, row, {cells + x - 1, 2});
}

void Screen::clearPromptForRedraw(Redraw redraw) {
  if (redraw == Redraw::false_ || cursor.semantic_content == Cell::SemanticContent::output)
    return;
  if (redraw == Redraw::last) {
    clearCells(cursorPage(), cursor.page_row, cursorPage().cellsOf(cursor.page_row));
    return;
  }
  std::optional<Pin> p = *cursor.page_pin;
  std::optional<Pin> start;
  while (p) {
    Row* r = p->rowAndCell().row;
    if (r->semanticPrompt() != Row::SemanticPrompt::none) break;
    p = p->up(1);
  }
  if (!p) {
    engine_log::log(engine_log::Level::warn, "screen",
                    "cursor on prompt line but promptIterator found no prompt");
    return;
  }
  if (p->rowAndCell().row->semanticPrompt() == Row::SemanticPrompt::prompt) {
    start = p;
  } else {
    start = p;
    for (auto q = p->up(1); q; q = q->up(1)) {
      auto sp = q->rowAndCell().row->semanticPrompt();
      if (sp == Row::SemanticPrompt::prompt) {
        start = q;
        break;
      }
      if (sp != Row::SemanticPrompt::prompt_continuation) break;
      start = q;
    }
  }
  start->x = 0;
  for (std::optional<Pin> q = start; q; q = q->down(1)) {
    Page& pg = q->node->page();
    Row* r = pg.getRow(q->y);
    clearCells(pg, r, pg.cellsOf(r));
    r->set(Row::kDirty, true);
  }
}

}  // namespace kel::terminal
