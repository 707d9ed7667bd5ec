// The page-list walk: formats a range of a page list one page at a time and
// writes the line breaks still owed at the end where VT output needs them.
#include "terminal/format/formatter.h"

namespace kel::terminal::formatter {
namespace {

// The next cell to the right, continuing at column 0 of the next row.
std::optional<PageList::Pin> rightWrapOne(const PageList::Pin& p) {
  if (p.x + 1 < p.node->cols()) return PageList::Pin{p.node, p.y, static_cast<std::uint16_t>(p.x + 1), false};
  auto d = p.down(1);
  if (!d) return std::nullopt;
  d->x = 0;
  return d;
}

}  // namespace

Result<void> PageListFormatter::format(Writer& w) const {
  PageList::Pin tl = top_left ? *top_left : list->getTopLeft(point::Tag::screen);
  auto br_opt = bottom_right ? bottom_right : list->getBottomRight(point::Tag::screen);
  if (!br_opt) return {};
  PageList::Pin br = *br_opt;
  // A range that ends on a spacer head is moved on by one cell, so that the cell where the text
  // continues belongs to it too.
  if (opts.unwrap && !rectangle &&
      br.rowAndCell().cell->wide() == page::Cell::Wide::spacer_head) {
    if (auto next = rightWrapOne(br)) br = *next;
  }

  PageList::PageIterator it;
  it.row = tl;
  it.limit = PageList::PageIterator::LimitTag::row;
  it.limit_row = br;
  it.direction = PageList::Direction::right_down;

  std::optional<PageFormatter::TrailingState> state;
  bool any = false;
  while (auto chunk = it.next()) {
    any = true;
    page::Page& pg = chunk->node->page();
    PageFormatter f;
    f.page = &pg;
    f.opts = opts;
    // Each page takes over what the page before it still owed, so that breaks are not lost at a
    // page boundary.
    f.trailing_state = state;
    // Past the first page the text starts at column 0, while a rectangle keeps its left column on
    // each page.
    f.start_x = (rectangle || chunk->node == tl.node) ? tl.x : 0;
    f.start_y = chunk->start;
    if (rectangle || chunk->node == br.node) f.end_x = br.x;
    // The chunk's end is exclusive and end_y is inclusive: start 0 and end 24 give end_y 23.
    f.end_y = static_cast<std::uint16_t>(chunk->end - 1);
    f.rectangle = rectangle;
    if (pin_map) {
      // The run has to open before the page adds points, because it takes the current number of
      // points as its offset.
      if (!pin_map->map->setNode(chunk->node)) return fail(Error::WriteFailed);
      f.point_map = PageFormatter::PointMap{&pin_map->map->points, pin_map->map->points.size()};
    }
    state = KEL_TRY(f.formatWithState(w));
  }
  if (!any || !state) return {};

  if (opts.emit != Emit::vt || opts.trim || state->rows < 2) return {};
  const std::size_t pairs = state->rows - 1;
  for (std::size_t k = 0; k < pairs; ++k) {
    KEL_TRY_VOID(w.write("\r\n"));
    if (!pin_map) continue;
    PageList::Pin at;
    // With rows at 3 there are two breaks, and up is 2 and then 1, so they stand for the two rows
    // above br.
    const std::size_t up = state->rows - 1 - k;
    auto moved = br.upOverflow(up);
    if (auto* p = std::get_if<PageList::Pin>(&moved)) at = *p;
    else at = tl;
    auto last = pin_map->map->getLastOrNull();
    // The first break follows the last mapped byte and shares its pin.
    if (k == 0 && last) {
      at = *last;
    } else if (k == 0) {
      at.x = std::min<std::uint16_t>(br.x, static_cast<std::uint16_t>(at.node->cols() - 1));
    } else {
      at.x = 0;
    }
    if (!pin_map->map->append(2, at)) return fail(Error::WriteFailed);
  }
  return {};
}

}  // namespace kel::terminal::formatter
