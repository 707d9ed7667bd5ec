// The page list's tracked pins and their moves: tracking and untracking,
// moving a pin across pages, the active area's corners, points to pins, and
// the page and row iterators.
#include "terminal/model/page_pool.h"

#include <utility>

#include "base/assert.h"

namespace kel::terminal {

// ---- pins -------------------------------------------------------------------

Result<PageList::Pin*> PageList::trackPin(const Pin& p) {
  // The slot is taken before the table is known to have room, so a failed growth must hand it
  // back; the list is then as it was. Callers keep the address of the slot's pin, not of a table
  // entry, so neither a moved table nor a reordered one disturbs them.
  PinSlot* s = KEL_TRY(allocPin());
  if (tracked_len_ == tracked_cap_) {
    // Capacity goes 0, 2, 4, 8 and so on, so a run of trackings seldom remaps.
    std::size_t want = tracked_cap_ < 2 ? 2 : tracked_cap_ * 2;
    auto* grown = static_cast<Pin**>(pool_->aux.remap(tracked_, tracked_cap_ * sizeof(Pin*),
                                                      alignof(Pin*), want * sizeof(Pin*)));
    if (grown == nullptr) {
      freePin(&s->pin);
      return std::unexpected(Error::OutOfMemory);
    }
    tracked_ = grown;
    tracked_cap_ = want;
  }
  s->pin = p;
  tracked_[tracked_len_++] = &s->pin;
  return &s->pin;
}

// The last entry fills the hole, so the table's order means nothing and an index into it does not
// outlive an untracking. The viewport's own pin must stay tracked for the list's whole life. A pin
// that is not in the table is ignored.
void PageList::untrackPin(Pin* p) {
  KEL_ASSERT(p != viewport_pin_);
  for (std::size_t i = 0; i < tracked_len_; ++i) {
    if (tracked_[i] == p) {
      tracked_[i] = tracked_[--tracked_len_];
      freePin(p);
      return;
    }
  }
}

bool PageList::isTracked(const Pin* p) const {
  for (std::size_t i = 0; i < tracked_len_; ++i)
    if (tracked_[i] == p) return true;
  return false;
}

// Moves down n rows, crossing pages. From row 8 of a 10-row page with n = 3, one row lies below,
// leaving 2, and the pin lands on row 1 of the next page. Running out of pages gives the last row
// reached plus the count of rows that could not be moved.
std::variant<PageList::Pin, PageList::Pin::Overflow> PageList::Pin::downOverflow(std::size_t n) const {
  std::size_t below = node->rows() - y - 1;
  if (below >= n) return Pin{node, static_cast<std::uint16_t>(y + n), x, false};
  n -= below;
  Node* cur = node;
  for (Node* nx = node->next; nx != nullptr; nx = nx->next) {
    cur = nx;
    if (nx->rows() >= n) {
      // Pages may differ in width, so the column is clamped to the page landed on.
      std::uint16_t cx = std::min<std::uint16_t>(x, nx->cols() - 1);
      return Pin{nx, static_cast<std::uint16_t>(n - 1), cx, false};
    }
    n -= nx->rows();
  }
  std::uint16_t cx = std::min<std::uint16_t>(x, cur->cols() - 1);
  std::uint16_t ly = cur->rows() > 0 ? cur->rows() - 1 : 0;
  return Overflow{Pin{cur, ly, cx, false}, n};
}

// The mirror of downOverflow: from row 1 with n = 3, two rows remain for the previous page, and
// with 10 rows there the pin lands on row 8. The overflow pin is row 0 of the first page.
std::variant<PageList::Pin, PageList::Pin::Overflow> PageList::Pin::upOverflow(std::size_t n) const {
  if (y >= n) return Pin{node, static_cast<std::uint16_t>(y - n), x, false};
  std::size_t b = n - y;
  Node* cur = node;
  for (Node* pv = node->prev; pv != nullptr; pv = pv->prev) {
    cur = pv;
    if (pv->rows() >= b) {
      std::uint16_t cx = std::min<std::uint16_t>(x, pv->cols() - 1);
      return Pin{pv, static_cast<std::uint16_t>(pv->rows() - b), cx, false};
    }
    b -= pv->rows();
  }
  std::uint16_t cx = std::min<std::uint16_t>(x, cur->cols() - 1);
  return Overflow{Pin{cur, 0, cx, false}, b};
}

std::optional<PageList::Pin> PageList::Pin::downPastPage(std::size_t n) const {
  auto r = downOverflow(n);
  if (auto* p = std::get_if<Pin>(&r)) return *p;
  return std::nullopt;
}

std::optional<PageList::Pin> PageList::Pin::upPastPage(std::size_t n) const {
  auto r = upOverflow(n);
  if (auto* p = std::get_if<Pin>(&r)) return *p;
  return std::nullopt;
}

// Found by counting rows_ rows back from the end, so the list must hold at least that many. With
// rows_ = 24, a last page of 10 rows and 30 before it, 14 remain and the top is row 16 of the
// earlier page. The cost grows with the number of pages the active area spans.
PageList::Pin PageList::activeTop() const {
  Node* n = last_;
  std::size_t r = rows_;
  while (r > n->rows()) {
    r -= n->rows();
    n = n->prev;
    KEL_ASSERT(n != nullptr);
  }
  return Pin{n, static_cast<std::uint16_t>(n->rows() - r), 0, false};
}

// The active area runs to the end of the list, so a pin is in it when it is at or below the top's
// row on the top's page, or on any later page. The column plays no part.
bool PageList::pinIsActive(const Pin& p) const {
  Pin top = activeTop();
  if (p.node == top.node) return p.y >= top.y;
  for (Node* n = top.node->next; n != nullptr; n = n->next)
    if (n == p.node) return true;
  return false;
}

PageList::Pin PageList::getTopLeft(point::Tag tag) const {
  switch (tag) {
    case point::Tag::screen:
    case point::Tag::history:
      return Pin{first_, 0, 0, false};
    case point::Tag::active:
      return activeTop();
    case point::Tag::viewport:
      switch (viewport_) {
        case Viewport::active: return activeTop();
        case Viewport::top: return Pin{first_, 0, 0, false};
        case Viewport::pin: return *viewport_pin_;
      }
  }
  KEL_UNREACHABLE();
}

std::optional<PageList::Pin> PageList::getBottomRight(point::Tag tag) const {
  switch (tag) {
    case point::Tag::screen:
    case point::Tag::active:
      return Pin{last_, static_cast<std::uint16_t>(last_->rows() - 1),
                 static_cast<std::uint16_t>(last_->cols() - 1), false};
    case point::Tag::viewport: {
      Pin tl = getTopLeft(point::Tag::viewport);
      // The top row counts as one of the viewport's rows, hence rows_ - 1. The viewport must have
      // a full screen of rows from its top down, or the assertion fails.
      auto r = tl.downOverflow(rows_ - 1);
      auto* p = std::get_if<Pin>(&r);
      KEL_ASSERT(p != nullptr);
      p->x = static_cast<std::uint16_t>(p->node->cols() - 1);
      return *p;
    }
    case point::Tag::history: {
      // History ends on the row just above the active area, which may be on an earlier page; empty
      // pages are passed over. None means there is no history.
      Pin top = activeTop();
      if (top.y > 0)
        return Pin{top.node, static_cast<std::uint16_t>(top.y - 1),
                   static_cast<std::uint16_t>(top.node->cols() - 1), false};
      for (Node* n = top.node->prev; n != nullptr; n = n->prev)
        if (n->rows() > 0)
          return Pin{n, static_cast<std::uint16_t>(n->rows() - 1),
                     static_cast<std::uint16_t>(n->cols() - 1), false};
      return std::nullopt;
    }
  }
  KEL_UNREACHABLE();
}

std::optional<PageList::Pin> PageList::pin(const point::Point& pt) const {
  if (pt.coord.x >= cols_) return std::nullopt;
  Pin tl = getTopLeft(pt.tag);
  auto p = tl.down(pt.coord.y);
  // The point was checked against the list's width above, but the page it falls on can be
  // narrower.
  if (!p || pt.coord.x >= p->node->cols()) return std::nullopt;
  p->x = pt.coord.x;
  return p;
}

// Both ends are inclusive. Without `bl` the walk covers the rest of the region named by `tl`'s
// tag.
PageList::PageIterator PageList::pageIterator(Direction dir, const point::Point& tl,
                                              std::optional<point::Point> bl) const {
  KEL_ASSERT(tl.coord.x < cols_);
  auto start = getTopLeft(tl.tag).down(tl.coord.y);
  KEL_ASSERT(start.has_value());
  KEL_ASSERT(tl.coord.x < start->node->cols());
  start->x = tl.coord.x;
  std::optional<Pin> end;
  if (bl) {
    end = getTopLeft(bl->tag).down(bl->coord.y);
    KEL_ASSERT(end.has_value());
    end->x = bl->coord.x;
  } else {
    end = getBottomRight(tl.tag);
  }
  PageIterator it;
  it.direction = dir;
  // An empty history has no end, and the iterator returned here yields nothing.
  if (!end) return it;
  it.limit = PageIterator::LimitTag::row;
  if (dir == Direction::right_down) {
    it.row = *start;
    it.limit_row = *end;
  } else {
    it.row = *end;
    it.limit_row = *start;
  }
  return it;
}

// The first chunk is fetched here, so next() has a row ready to hand out. Chunk ends are
// exclusive, so an upward walk starts at end - 1.
PageList::RowIterator PageList::rowIterator(Direction dir, const point::Point& tl,
                                            std::optional<point::Point> bl) const {
  RowIterator r;
  r.page_it = pageIterator(dir, tl, bl);
  r.chunk = r.page_it.next();
  if (r.chunk) r.offset = dir == Direction::right_down ? r.chunk->start : r.chunk->end - 1;
  return r;
}

// `row` is moved on before the chunk is returned, so the caller may erase the chunk's page and
// keep iterating, as eraseHistory does. Chunks are half-open: rows 2 to 4 come out as start 2, end
// 5.
std::optional<PageList::PageIterator::Chunk> PageList::PageIterator::next() {
  if (!row) return std::nullopt;
  Pin r = *row;
  if (direction == Direction::right_down) {
    switch (limit) {
      case LimitTag::none: {
        Chunk c{r.node, r.y, r.node->rows()};
        if (r.node->next != nullptr) row = Pin{r.node->next, 0, 0, false};
        else row.reset();
        return c;
      }
      case LimitTag::count: {
        // From row 7 of a 10-row page with 5 rows to go, this chunk is 7 to 10 and 2 rows carry
        // over to the next page.
        std::size_t k = std::min<std::size_t>(r.node->rows() - r.y, limit_count);
        Chunk c{r.node, r.y, static_cast<std::uint16_t>(r.y + k)};
        limit_count -= k;
        if (limit_count == 0) row.reset();
        else row = r.down(k);
        return c;
      }
      case LimitTag::row: {
        if (r.node == limit_row.node) {
          row.reset();
          if (limit_row.y < r.y) return std::nullopt;
          return Chunk{r.node, r.y, static_cast<std::uint16_t>(limit_row.y + 1)};
        }
        Chunk c{r.node, r.y, r.node->rows()};
        if (r.node->next != nullptr) row = Pin{r.node->next, 0, 0, false};
        else row.reset();
        return c;
      }
    }
  } else {
    switch (limit) {
      case LimitTag::none: {
        Chunk c{r.node, 0, static_cast<std::uint16_t>(r.y + 1)};
        Node* pv = r.node->prev;
        // An empty previous page ends the walk, since rows() - 1 would wrap.
        if (pv != nullptr && pv->rows() > 0) row = Pin{pv, static_cast<std::uint16_t>(pv->rows() - 1), 0, false};
        else row.reset();
        return c;
      }
      case LimitTag::count: {
        std::size_t k = std::min<std::size_t>(r.y + 1, limit_count);
        Chunk c{r.node, static_cast<std::uint16_t>(r.y + 1 - k), static_cast<std::uint16_t>(r.y + 1)};
        limit_count -= k;
        if (limit_count == 0) row.reset();
        else row = r.up(k);
        return c;
      }
      case LimitTag::row: {
        if (r.node == limit_row.node) {
          row.reset();
          if (r.y < limit_row.y) return std::nullopt;
          return Chunk{r.node, limit_row.y, static_cast<std::uint16_t>(r.y + 1)};
        }
        Chunk c{r.node, 0, static_cast<std::uint16_t>(r.y + 1)};
        Node* pv = r.node->prev;
        if (pv != nullptr && pv->rows() > 0) row = Pin{pv, static_cast<std::uint16_t>(pv->rows() - 1), 0, false};
        else row.reset();
        return c;
      }
    }
  }
  return std::nullopt;
}

std::optional<PageList::Pin> PageList::RowIterator::next() {
  if (!chunk) return std::nullopt;
  Pin out{chunk->node, offset, 0, false};
  if (page_it.direction == Direction::right_down) {
    ++offset;
    if (offset >= chunk->end) {
      chunk = page_it.next();
      if (chunk) offset = chunk->start;
    }
  } else {
    // `offset` is unsigned, so the chunk's start is tested before stepping down. A chunk that
    // starts above row 0 continues on the previous page; one that starts further down was cut by
    // the limit, so the walk is over.
    if (offset == chunk->start) {
      if (offset == 0) {
        chunk = page_it.next();
        if (chunk) offset = chunk->end - 1;
      } else {
        chunk.reset();
      }
    } else {
      --offset;
    }
  }
  return out;
}

// Call after `removed` rows have left the top of the list and the totals are updated. The
// viewport's pin may have been flagged as garbage along with its page, and that flag is cleared
// here.
void PageList::fixupViewport(std::size_t removed) {
  viewport_pin_->garbage = false;
  switch (viewport_) {
    case Viewport::active:
      return;
    case Viewport::top:
      // The first row is active only when no history remains, and then top and active are the same
      // view.
      if (pinIsActive(Pin{first_, 0, 0, false})) viewport_ = Viewport::active;
      return;
    case Viewport::pin:
      if (pinIsActive(*viewport_pin_)) {
        viewport_ = Viewport::active;
      } else if (viewport_pin_row_offset_) {
        // The offset counts rows from the top of the list: 50 with 20 removed becomes 30. An
        // offset of 5 would fall below zero, as its row is gone, so the view goes to the top.
        if (*viewport_pin_row_offset_ < removed) viewport_ = Viewport::top;
        else *viewport_pin_row_offset_ -= removed;
      }
      return;
  }
}

}  // namespace kel::terminal
