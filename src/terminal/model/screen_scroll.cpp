// Screen scrolling: the whole active area into the scrollback, everything
// above the cursor, and a band of rows ending at the cursor.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/assert.h"
#include "terminal/model/screen.h"

namespace kel::terminal {

namespace {
using page::Cell;
using page::Page;
using page::Row;

// Rotates rows [from, to) of the page so the last one comes first.
void rotateDown(Page& p, std::size_t from, std::size_t to) {
  Row* rows = p.rows.ptr(p.memory);
  std::rotate(rows + from, rows + to - 1, rows + to);
}
void rotateUp(Page& p, std::size_t from, std::size_t to) {
  Row* rows = p.rows.ptr(p.memory);
  std::rotate(rows + from, rows + from + 1, rows + to);
}
void keepOffsetAnd(Row* row, std::uint64_t flags) { row->bits = (row->bits & 0xFFFFFFFFull) | flags; }
}  // namespace

void Screen::fillWithBlank(Row* row, Page& p) {
  Cell blank = blankCell();
  if (blank.isZero()) return;
  Cell* c = p.getCells(row);
  std::fill(c, c + p.size.cols, blank);
  row->set(Row::kCleared, false);
}

void Screen::eraseRow(const Pin& pin) {
  pages.markCompressionActivity();
  Node* node = pin.node;
  pages.assignFreshSerial(node);
  Page& p = node->page();
  rotateUp(p, pin.y, p.size.rows);
  Pin** tracked = pages.trackedPins();
  for (std::size_t i = 0; i < pages.countTrackedPins(); ++i) {
    Pin* t = tracked[i];
    if (t->node == node && t->y > pin.y) --t->y;
  }
  pages.fixupViewport(1);
  p.dirty = true;
  Node* prev = node;
  for (Node* n = node->next; n; prev = n, n = n->next) {
    Page& np = n->page();
    pages.cloneRowGrowCapacity(prev, prev->rows() - 1u, np, np.getRow(0));
    pages.assignFreshSerial(n);
    rotateUp(np, 0, np.size.rows);
    np.dirty = true;
    for (std::size_t i = 0; i < pages.countTrackedPins(); ++i) {
      Pin* t = tracked[i];
      if (t->node != n) continue;
      if (t->y == 0) {
        t->node = prev;
        t->y = static_cast<std::uint16_t>(prev->rows() - 1);
      } else {
        --t->y;
      }
    }
  }
  Node* last = pages.last();
  Page& lp = last->page();
  Row* lr = lp.getRow(lp.size.rows - 1u);
  lp.clearCells(lr, 0, lp.size.cols);
  keepOffsetAnd(lr, Row::kDirty | Row::kCleared);
}

Result<void> Screen::cursorDownScroll() {
  KEL_ASSERT(cursor.y == rows() - 1);
  ++kitty_images->dirty;
  // Everything but the line feed at the bottom of a full screen whose last
  // page has room, out of line so that one stays short.
  const auto general = [this]() __attribute__((noinline)) -> Result<void> {
    if (no_scrollback) {
      if (rows() > 1) {
        Pin top = pages.activeTop();
        std::uint16_t x = cursor.x;
        eraseRow(top);
        // The erase moved the cursor's pin up with its row.
        Pin lastp = *pages.getBottomRight(point::Tag::active);
        lastp.x = x;
        *cursor.page_pin = lastp;
        reloadCached();
      } else {
        Page& p = cursorPage();
        clearCells(p, cursor.page_row, p.cellsOf(cursor.page_row));
        cursor.page_row->set(Row::kDirty, true);
      }
    } else {
      Node* old_node = cursor.page_pin->node;
      Pin before = *cursor.page_pin;
      KEL_TRY_VOID(pages.grow());
      Pin* pin = cursor.page_pin;
      if (pin->node == old_node && pin->samePlace(before) && !pin->garbage) {
        cursor.page_row->set(Row::kDirty, true);
        if (pin->y + 1u < old_node->rows()) {
          // The usual case: the new row is the next one of the cursor's page.
          ++pin->y;
        } else {
          auto d = pin->down(1);
          KEL_ASSERT(d.has_value() && d->node != old_node);
          d->rowAndCell().row->set(Row::kDirty, true);
          cursorChangePin(*d);
        }
        reloadCached();
        cursor.page_row->bits |= Row::kDirty | Row::kCleared;
      } else {
        cursor.page_pin->x = cursor.x;
        cursor.page_pin->garbage = false;
        cursorPageReplaced();
        cursor.page_row->set(Row::kDirty, true);
        cursor.page_row->set(Row::kCleared, true);
      }
      // The new row is blank already under the default pen; under a coloured
      // background, clearing it fills it with that background.
      if (!blankCell().isZero()) {
        Page& p = cursorPage();
        clearCells(p, cursor.page_row, p.cellsOf(cursor.page_row));
      }
      return {};
    }
    fillWithBlank(cursor.page_row, cursorPage());
    return {};
  };
  if (no_scrollback || !pages.growInLastPage()) [[unlikely]] return general();
  // The cursor's row is the last row of the last page, and that page had
  // room for the new one. The page is resident (it just grew), and its row
  // words are an array: the new row is the next word, its cells found from
  // it directly.
  Pin* pin = cursor.page_pin;
  KEL_ASSERT(pin->node == pages.last() && pin->y + 2u == pin->node->rows());
  Page& p = pin->node->record;
  Row* row = cursor.page_row;
  row->bits |= Row::kDirty;
  ++row;
  ++pin->y;
  cursor.page_row = row;
  cursor.page_cell = p.getCells(row) + pin->x;
  row->bits |= Row::kDirty | Row::kCleared;
  if (cursor.style.bg().tag() != style::Color::Tag::none) clearCells(p, row, p.cellsOf(row));
  return {};
}

Result<void> Screen::cursorScrollAbove() {
  cursor.page_row->set(Row::kDirty, true);
  if (cursor.y == rows() - 1) return cursorDownScroll();
  Node* old_node = cursor.page_pin->node;
  auto* new_node = KEL_TRY(pages.grow());
  if (new_node != nullptr) {
    cursorScrollAboveRotate(new_node);
  } else if (cursor.page_pin->node == pages.last()) {
    KEL_ASSERT(cursor.page_pin->node == old_node);
    ++cursor.page_pin->y;
    Node* n = cursor.page_pin->node;
    pages.assignFreshSerial(n);
    Page& p = n->page();
    rotateDown(p, cursor.page_pin->y, p.size.rows);
    p.dirty = true;
    reloadCached();
  } else {
    cursorScrollAboveRotate(nullptr);
  }
  fillWithBlank(cursor.page_row, cursorPage());
  return {};
}

void Screen::cursorScrollAboveRotate(Node* new_node) {
  auto d = cursor.page_pin->down(1);
  KEL_ASSERT(d.has_value());
  cursorChangePin(*d);
  Node* cnode = cursor.page_pin->node;
  for (Node* n = pages.last(); n != cnode; n = n->prev) {
    if (n != new_node) pages.assignFreshSerial(n);
    Page& p = n->page();
    rotateDown(p, 0, p.size.rows);
    Node* prev = n->prev;
    Page& pp = prev->page();
    n = clonePartialRowGrowCapacity(n, 0, pp, pp.getRow(pp.size.rows - 1u), 0, pp.size.cols);
    n->page().dirty = true;
  }
  pages.assignFreshSerial(cnode);
  Page& p = cnode->page();
  rotateDown(p, cursor.page_pin->y, p.size.rows);
  Row* row = p.getRow(cursor.page_pin->y);
  p.clearCells(row, 0, p.size.cols);
  keepOffsetAnd(row, Row::kDirty);
  p.dirty = true;
  reloadCached();
}

void Screen::cursorScrollRegionUp(std::size_t limit) {
  KEL_ASSERT(limit >= 1 && cursor.y >= limit);
  Pin* pin = cursor.page_pin;
  Node* node = pin->node;
  if (pin->y >= limit) {
    Page& p = node->page();
    std::size_t top = pin->y - limit;
    Row* trow = p.getRow(top);
    if (trow->styled() || trow->hyperlink() || trow->grapheme() || !blankCell().isZero()) {
      clearCells(p, trow, p.cellsOf(trow));
    } else {
      std::memset(static_cast<void*>(p.getCells(trow)), 0, p.size.cols * sizeof(Cell));
    }
    pages.assignFreshSerial(node);
    rotateUp(p, top, pin->y + 1u);
    keepOffsetAnd(p.getRow(pin->y), Row::kDirty);
    p.dirty = true;
    if (pages.viewport() == PageList::Viewport::pin && pages.viewportPinRowOffset()) {
      Pin* vp = pages.viewportPin();
      if (vp->node == node && vp->y > top && vp->y <= pin->y && vp->y != 0)
        --*pages.viewportPinRowOffset();
    }
    Pin** tracked = pages.trackedPins();
    for (std::size_t i = 0; i < pages.countTrackedPins(); ++i) {
      Pin* t = tracked[i];
      if (t == pin || t->node != node || t->y < top || t->y > pin->y) continue;
      if (t->y == top) {
        if (top == 0) t->x = 0;
        else --t->y;
      } else {
        --t->y;
      }
    }
    reloadCached();
    return;
  }
  // The band spans pages: pull every band row below its top up one row.
  Pin saved = *pin;
  auto topp = pin->up(limit);
  KEL_ASSERT(topp.has_value());
  std::vector<Pin> band;
  band.reserve(limit + 1);
  for (std::optional<Pin> at = topp; band.size() <= limit; at = at->down(1)) {
    KEL_ASSERT(at.has_value());
    band.push_back(*at);
  }
  // Tracked pins follow their rows; a pin on the erased top row moves to the
  // row above the band when that row is in the same page, as in the fast case.
  Pin** tracked = pages.trackedPins();
  std::optional<std::size_t>& vp_offset = pages.viewportPinRowOffset();
  const bool vp_cached = pages.viewport() == PageList::Viewport::pin && vp_offset.has_value();
  for (std::size_t i = 0; i < pages.countTrackedPins(); ++i) {
    Pin* t = tracked[i];
    if (t == pin) continue;
    for (std::size_t j = 0; j <= limit; ++j) {
      if (t->node != band[j].node || t->y != band[j].y) continue;
      if (j == 0) {
        if (t->y > 0) --t->y;
        else t->x = 0;
      } else {
        t->node = band[j - 1].node;
        t->y = band[j - 1].y;
        if (vp_cached && t == pages.viewportPin()) --*vp_offset;
      }
      break;
    }
  }
  for (std::size_t j = 0; j <= limit; ++j) {
    if (j == 0 || band[j].node != band[j - 1].node) pages.assignFreshSerial(band[j].node);
    band[j].node->page().dirty = true;
  }
  std::optional<Pin> cur = topp;
  for (std::size_t i = 0; i < limit; ++i) {
    auto nx = cur->down(1);
    Page& dp = cur->node->page();
    Row* drow = dp.getRow(cur->y);
    Page& sp = nx->node->page();
    Row* srow = sp.getRow(nx->y);
    dp.clearCells(drow, 0, dp.size.cols);
    if (cur->node == nx->node) {
      std::swap(*drow, *srow);
    } else {
      clonePartialRowGrowCapacity(cur->node, cur->y, sp, srow, 0, sp.size.cols);
      drow = cur->node->page().getRow(cur->y);
      drow->bits = (drow->bits & 0xFFFFFFFFull) | (srow->bits & ~0xFFFFFFFFull);
    }
    cur->node->page().getRow(cur->y)->set(Row::kDirty, true);
    cur = nx;
  }
  Page& bp = cur->node->page();
  Row* brow = bp.getRow(cur->y);
  bp.clearCells(brow, 0, bp.size.cols);
  keepOffsetAnd(brow, Row::kDirty | Row::kCleared);
  *pin = saved;
  reloadCached();
  fillWithBlank(cursor.page_row, cursorPage());
}

}  // namespace kel::terminal
