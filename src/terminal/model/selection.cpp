/*
 * Decides which end of a selection comes first on the screen and derives its top-left and
 * bottom-right corners from that. The corner methods call order, which turns both pins into
 * absolute row numbers by walking the page list. Tracked pins are read through their pointers on
 * each call, so both must still be alive and nothing is cached.
 */
#include "terminal/model/selection.h"

#include <algorithm>

#include "base/assert.h"

namespace kel::terminal {
namespace {

using Pin = PageList::Pin;

// Rows count from the list's first page: with pages of 30 and 20 rows, y 5 on the second gives 35.
std::size_t absoluteRow(const PageList& list, const Pin& p) {
  std::size_t rows = 0;
  for (const PageList::Node* n = list.first(); n != nullptr; n = n->next) {
    if (n == p.node) return rows + p.y;
    rows += n->rows();
  }
  KEL_UNREACHABLE();  // a pin whose node is not in the list
}

// `row`'s node and row with `col`'s column, clamped to that page's width.
Pin borrow(const Pin& row, const Pin& col) {
  Pin out = row;
  out.x = std::min<std::uint16_t>(col.x, static_cast<std::uint16_t>(row.node->cols() - 1));
  return out;
}

}  // namespace

Pin Selection::start() const {
  if (auto* t = std::get_if<Tracked>(&bounds_)) return *t->start;
  return std::get<Untracked>(bounds_).start;
}

Pin Selection::end() const {
  if (auto* t = std::get_if<Tracked>(&bounds_)) return *t->end;
  return std::get<Untracked>(bounds_).end;
}

Selection::Order Selection::order(const PageList& screen) const {
  const Pin s = start(), e = end();
  const std::size_t sr = absoluteRow(screen, s), er = absoluteRow(screen, e);
  if (!rectangle_) {
    // A selection of one cell is forward.
    if (sr < er || (sr == er && s.x <= e.x)) return Order::forward;
    return Order::reverse;
  }
  // Rectangles compare columns as well as rows; one column dragged upwards is reverse, not
  // mirrored.
  if ((sr >= er && s.x > e.x) || (sr > er && s.x >= e.x)) return Order::reverse;
  if (sr > er && s.x < e.x) return Order::mirrored_reverse;
  if (sr < er && s.x > e.x) return Order::mirrored_forward;
  return Order::forward;
}

Pin Selection::topLeft(const PageList& screen) const {
  const Pin s = start(), e = end();
  switch (order(screen)) {
    case Order::forward: return s;
    case Order::reverse: return e;
    // Start at row 2, column 9 and end at row 5, column 3 give row 2, column 3.
    case Order::mirrored_forward: return borrow(s, e);
    case Order::mirrored_reverse: return borrow(e, s);
  }
  KEL_UNREACHABLE();
}

Pin Selection::bottomRight(const PageList& screen) const {
  const Pin s = start(), e = end();
  switch (order(screen)) {
    case Order::forward: return e;
    case Order::reverse: return s;
    case Order::mirrored_forward: return borrow(e, s);
    case Order::mirrored_reverse: return borrow(s, e);
  }
  KEL_UNREACHABLE();
}

}  // namespace kel::terminal
