// Screen creation and the cursor machinery: pin moves between pages, pen
// interning, page growth and splitting, hyperlinks and graphemes.
#include "terminal/model/screen.h"

#include <cstring>
#include <utility>

#include "base/assert.h"
#include "terminal/primitives/engine_log.h"

namespace kel::terminal {

namespace {

using engine_log::Level;
using page::Cell;
using page::Page;
using page::Row;
using IC = PageList::IncreaseCapacity;

constexpr std::string_view kScope = "screen";

// Rounds up to whole 4 KiB units: 0 stays 0, 1 and 4096 give 4096, 4097 gives 8192.
// splitForCapacity uses it to compare two layouts by the mapped memory they would take.
std::size_t roundPage(std::size_t n) { return (n + 4095) / 4096 * 4096; }

}  // namespace

// `reuse` may be null; otherwise its page list is handed to initReusing and the new list is built
// from it. The cursor starts on a tracked pin at the first page's top left, and reloadCached must
// run after the pin is set because the cached pointers follow from it.
Result<std::unique_ptr<Screen>> Screen::init(const Options& opts, Screen* reuse) {
  PageList::Options po;
  po.max_size = opts.max_scrollback_bytes;
  po.max_lines = opts.max_scrollback_lines;
  po.cols = opts.cols;
  po.rows = opts.rows;
  // What may fail is taken before the page list: once a list is built over
  // `reuse`'s pool, `reuse` has given up its pages.
  std::unique_ptr<kitty::graphics_storage::ImageStorage> images(
      new (std::nothrow) kitty::graphics_storage::ImageStorage());
  if (!images) return fail(Error::OutOfMemory);
  // Raw room only, no Screen yet: the constructor runs in it once the page list exists, so no
  // allocation for the object itself can fail after that point.
  void* room = ::operator new(sizeof(Screen), std::nothrow);
  if (room == nullptr) return fail(Error::OutOfMemory);
  Result<PageList> pl = std::unexpected(Error::OutOfMemory);
  if (reuse != nullptr) {
    KEL_ASSERT(reuse->kitty_images == nullptr || reuse->kitty_images->placements.empty());
    pl = PageList::initReusing(reuse->pages, po);
  } else {
    pl = PageList::init(po);
  }
  // No Screen has been built in `room`, so no destructor may run and the bytes are returned by
  // hand. The image storage frees itself through its unique_ptr.
  if (!pl) {
    ::operator delete(room);
    return fail(pl.error());
  }
  // The unique_ptr ends in an ordinary delete, which matches the plain operator new above only
  // while Screen needs no extended alignment.
  static_assert(alignof(Screen) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  std::unique_ptr<Screen> s(new (room) Screen(std::move(*pl)));
  Pin top{s->pages.first(), 0, 0};
  // A fresh list tracks only its viewport in room for two pins, and a list
  // built over a reused pool has the freed pins of the old one to take
  // from: this cannot fail then.
  auto pin = s->pages.trackPin(top);
  KEL_ASSERT(pin || reuse == nullptr);
  if (!pin) return fail(pin.error());
  s->cursor.page_pin = *pin;
  s->reloadCached();
  s->kitty_images = std::move(images);
  s->kitty_images->setLimit(s->pages, opts.kitty_image_storage_limit);
  // An absent limit leaves this false; only an explicit limit of 0 bytes sets it.
  s->no_scrollback = opts.max_scrollback_bytes.has_value() && *opts.max_scrollback_bytes == 0;
  return s;
}

// The image storage is torn down while `pages` is still alive, because deinit works on the page
// list. It is null here when init gave up before handing it over.
Screen::~Screen() {
  if (kitty_images) kitty_images->deinit(pages);
  kitty_images.reset();
  cursor.hyperlink.reset();
}

// Style and hyperlink ids are only meaningful within one page. A move inside a node just copies
// the pin, while a move to another node releases the pen's ids in the old page and interns style
// and link again in the new one. The cached row and cell pointers are not generally refreshed
// here, so callers run reloadCached afterwards.
void Screen::cursorChangePin(const Pin& np) {
  Pin* pin = cursor.page_pin;
  if (!pin->samePlace(np)) {
    pin->rowAndCell().row->set(Row::kDirty, true);
    np.rowAndCell().row->set(Row::kDirty, true);
  }
  if (np.node == pin->node) {
    *pin = np;
    return;
  }
  Page& old = pin->node->page();
  std::optional<style::Style> kept;
  // A pen with id 0 holds no reference in the old page, so there is nothing to carry over and
  // cursor.style stays as it is.
  if (cursor.style_id != 0) {
    kept = cursor.style;
    old.styles.release(old.memory, cursor.style_id);
    cursor.style = {};
    // Must be 0 before manualStyleUpdate runs, which would otherwise release the old page's id
    // from the new page's set.
    cursor.style_id = 0;
  }
  bool had_link = cursor.hyperlink_id != 0;
  if (had_link) {
    old.hyperlink_set.release(old.memory, cursor.hyperlink_id);
    cursor.hyperlink_id = 0;
  }
  *pin = np;
  if (kept) {
    cursor.style = *kept;
    if (auto r = manualStyleUpdate(); !r) {
      engine_log::log(Level::err, kScope, "failed to update style on cursor change err={}",
                      engine_log::errorText(r.error()));
      cursor.style = {};
      cursor.style_id = 0;
    }
  }
  if (had_link) {
    // Moving the link out leaves cursor.hyperlink null, matching the id of 0; endHyperlink,
    // reached through setHyperlink, asserts that pairing. If the link cannot be added, the cursor
    // is left without one.
    auto link = std::move(cursor.hyperlink);
    if (auto r = setHyperlink(*link); !r)
      engine_log::log(Level::err, kScope, "failed to update hyperlink on cursor change err={}",
                      engine_log::errorText(r.error()));
  }
}

void Screen::cursorAbsoluteAcrossPages(std::uint16_t x, std::uint16_t y) {
  // The walk is done on a copy: cursorChangePin needs the tracked pin still at its old place to
  // mark the old row dirty and release the ids there. Going from y 3 to y 10 steps the copy down 7
  // rows.
  Pin np = *cursor.page_pin;
  if (y > cursor.y) {
    auto d = np.down(y - cursor.y);
    KEL_ASSERT(d.has_value());
    np = *d;
  } else if (y < cursor.y) {
    auto u = np.up(cursor.y - y);
    KEL_ASSERT(u.has_value());
    np = *u;
  }
  np.x = x;
  cursor.x = x;
  cursor.y = y;
  cursorChangePin(np);
  reloadCached();
}

// cursorMoveInPage is tried first; only when it declines is the pin walked through the list and
// the pen moved with cursorChangePin.
void Screen::cursorDown(std::uint16_t n) {
  KEL_ASSERT(cursor.y + n < rows());
  if (cursorMoveInPage(cursor.x, static_cast<std::uint16_t>(cursor.y + n))) return;
  auto d = cursor.page_pin->down(n);
  KEL_ASSERT(d.has_value());
  cursor.y = static_cast<std::uint16_t>(cursor.y + n);
  cursorChangePin(*d);
  reloadCached();
}

void Screen::cursorUp(std::uint16_t n) {
  KEL_ASSERT(cursor.y >= n);
  if (cursorMoveInPage(cursor.x, static_cast<std::uint16_t>(cursor.y - n))) return;
  auto u = cursor.page_pin->up(n);
  KEL_ASSERT(u.has_value());
  cursor.y = static_cast<std::uint16_t>(cursor.y - n);
  cursorChangePin(*u);
  reloadCached();
}

void Screen::cursorLeft(std::uint16_t n) {
  KEL_ASSERT(cursor.x >= n);
  cursor.x = static_cast<std::uint16_t>(cursor.x - n);
  cursor.page_pin->x = cursor.x;
  // The row does not change, so stepping the cell pointer is enough. cursor.x, the pin's x and
  // this pointer must move together, as assertIntegrity checks.
  cursor.page_cell -= n;
}

void Screen::cursorRight(std::uint16_t n) {
  KEL_ASSERT(cursor.x + n < cols());
  cursor.x = static_cast<std::uint16_t>(cursor.x + n);
  cursor.page_pin->x = cursor.x;
  cursor.page_cell += n;
}

// The row above may lie in another page, so it is reached through a pin and not by pointer
// arithmetic. The cursor itself does not move. With 80 columns the result is the cell at x 79.
Cell* Screen::cursorCellEndOfPrev() {
  KEL_ASSERT(cursor.y > 0);
  auto u = cursor.page_pin->up(1);
  KEL_ASSERT(u.has_value());
  u->x = static_cast<std::uint16_t>(cols() - 1);
  return u->rowAndCell().cell;
}

// Takes over the other cursor's pen and position, but keeps this screen's pin, cached pointers and
// style id, since those refer to this screen's pages. The hyperlink is not copied, and this
// cursor's own link is ended first, so `saved` holds no link reference either.
Result<void> Screen::cursorCopy(const Cursor& other) {
  KEL_ASSERT(other.x < cols() && other.y < rows());
  endHyperlink();
  Cursor saved = cursor;
  Pin* pin = cursor.page_pin;
  std::uint16_t x = cursor.x, y = cursor.y, sid = cursor.style_id;
  cursor = other;
  cursor.page_pin = pin;
  cursor.x = x;
  cursor.y = y;
  // The old id is kept so that manualStyleUpdate can release it from this page before it interns
  // the copied style.
  cursor.style_id = sid;
  cursor.page_row = saved.page_row;
  cursor.page_cell = saved.page_cell;
  cursor.hyperlink_id = 0;
  cursor.hyperlink.reset();
  if (other.semantic_content != Cell::SemanticContent::output) semantic_prompt.seen = true;
  if (auto r = manualStyleUpdate(); !r) {
    // The old id was released by the update; the restored pen falls back to
    // the default style so the id invariant holds.
    cursor = saved;
    cursor.style = {};
    cursor.style_id = 0;
    return std::unexpected(r.error());
  }
  // The old x and y were kept until now because a move counts rows from the current position: from
  // y 2 to y 9 the pin has to go 7 down.
  cursorAbsolute(other.x, other.y);
  return {};
}

// Treats the tracked pin as the truth and derives x and y from it. A pin that now lies above the
// active area has no valid y, so the cursor is moved to the top left instead.
void Screen::cursorReload() {
  Pin top = pages.activeTop();
  Pin* pin = cursor.page_pin;
  bool below = false;
  if (pin->node == top.node) {
    below = pin->y >= top.y;
  } else {
    for (Node* n = top.node->next; n; n = n->next)
      if (n == pin->node) {
        below = true;
        break;
      }
  }
  if (below) {
    std::size_t y = 0;
    Pin p = top;
    // Count rows from the active top to the pin.
    if (p.node == pin->node) {
      y = pin->y - p.y;
    } else {
      // With the active top at row 30 of a 50-row node and the pin at row 5 of the next node, this
      // gives 20, no whole nodes lie between, and the final y is 25.
      y = p.node->rows() - p.y;
      for (Node* n = p.node->next; n != pin->node; n = n->next) y += n->rows();
      y += pin->y;
    }
    KEL_ASSERT(y <= 0xFFFF);
    cursor.y = static_cast<std::uint16_t>(y);
    cursor.x = pin->x;
    reloadCached();
    return;
  }
  reloadCached();
  cursor.x = 0;
  cursor.y = 0;
  Pin np = top;
  np.x = 0;
  // Goes through cursorChangePin because the pin may sit in another page, whose style and link
  // references must be released.
  cursorChangePin(np);
  reloadCached();
}

// Run after the cursor's page has been replaced by a grown one. The ids held so far came from the
// replaced page, so they are not released; the cursor's references are added afresh and may get
// different ids. What cannot be added is dropped with a warning, leaving a default style or no
// link.
void Screen::cursorPageReplaced() {
  Page& p = cursorPage();
  if (cursor.style_id != 0) {
    auto got = p.styles.add(p.memory, cursor.style, style::Set{});
    if (!got) {
      engine_log::log(Level::warn, kScope,
                      "(Screen.cursorPageReplaced) Failed to add cursor style back to page, err={}",
                      engine_log::errorText(got.error()));
      cursor.style = {};
      cursor.style_id = 0;
    } else {
      cursor.style_id = *got;
    }
  }
  if (cursor.hyperlink) {
    cursor.hyperlink_id = 0;
    auto link = std::move(cursor.hyperlink);
    // setHyperlinkOnce and not setHyperlink, because the latter grows the page on failure and
    // growing the cursor's page leads back into this function.
    if (auto r = setHyperlinkOnce(*link); !r)
      engine_log::log(
          Level::warn, kScope,
          "(Screen.cursorPageReplaced) Failed to add cursor hyperlink back to page, err={}",
          engine_log::errorText(r.error()));
  }
  reloadCached();
}

// On failure the pen becomes the default style, so that id 0 and cursor.style agree again, and the
// error is still returned.
Result<void> Screen::commitPenStyleSlow() {
  auto r = manualStyleUpdate();
  if (!r) {
    engine_log::log(Level::err, kScope, "failed to intern the pen's style err={}",
                    engine_log::errorText(r.error()));
    cursor.style = {};
    cursor.style_id = 0;
  }
  return r;
}

// Releases the pen's current id and interns cursor.style in the cursor's page. The default style
// takes no entry and is id 0. When the set is full the page is grown, or split if it cannot grow,
// and the addition is tried once more. After an error the id is 0 while cursor.style is unchanged,
// so callers reset the style.
Result<void> Screen::manualStyleUpdate() {
  cursor.style_pending = false;
  {
    Page& p = cursorPage();
    if (cursor.style_id != 0) p.styles.release(p.memory, cursor.style_id);
    cursor.style_id = 0;
    if (cursor.style.isDefault()) return {};
    auto got = p.styles.add(p.memory, cursor.style, style::Set{});
    if (got) {
      cursor.style_id = *got;
      return {};
    }
    if (got.error() != Error::OutOfMemory) return std::unexpected(got.error());
    Node* node = cursor.page_pin->node;
    auto grown = pages.increaseCapacity(node, IC::styles);
    if (grown) {
      KEL_ASSERT(*grown == cursor.page_pin->node);
      // style_id is already 0 here, so this only adds the hyperlink back and refreshes the cached
      // pointers; the style is added below.
      cursorPageReplaced();
    } else if (grown.error() == Error::OutOfSpace) {
      KEL_TRY_VOID(splitForCapacity(*cursor.page_pin));
    } else {
      return std::unexpected(grown.error());
    }
  }
  // Fetched again, since growing or splitting may have put the cursor on a different page.
  Page& p = cursorPage();
  auto got = p.styles.add(p.memory, cursor.style, style::Set{});
  if (got) {
    cursor.style_id = *got;
    return {};
  }
  engine_log::log(Level::err, kScope, "style addition failed after capacity increase");
  return fail(Error::OutOfMemory);
}

// Divides a page that cannot grow, aiming to leave the pin's row in the part that needs less
// memory. Rows are copied to a new page first and the old page is changed only after every copy
// has succeeded, so a failure leaves the list as it was.
Result<void> Screen::splitForCapacity(Pin pin) {
  Node* node = pin.node;
  Page& p = node->page();
  std::size_t upper = roundPage(Page::layout(p.exactRowCapacity(0, pin.y + 1)).total_size);
  std::size_t lower = roundPage(Page::layout(p.exactRowCapacity(pin.y, p.size.rows)).total_size);
  Node* split_node = node;
  std::size_t split_y = pin.y;
  // Both sizes include the pin's row. With the pin at row 5, 16 KiB above and 48 KiB below, the
  // split is at row 6 and the pin stays in the old page; with the sizes equal or swapped, it is at
  // row 5 and the pin moves to the new one.
  if (upper < lower) {
    if (pin.y + 1 < p.size.rows) {
      split_y = pin.y + 1u;
    } else if (node->next) {
      // The row after the pin starts the next node: nothing to split.
      split_node = node->next;
      split_y = 0;
    }
  }
  if (split_node->rows() < 2) return fail(Error::OutOfSpace);
  if (split_y == 0) return {};
  Page& sp = split_node->page();
  auto created = pages.createPage(sp.capacity);
  if (!created) return fail(Error::OutOfMemory);
  Node* nn = *created;
  Page& np = nn->page();
  std::size_t moved = sp.size.rows - split_y;
  // The page may be wider than the screen (columns removed without reflow).
  np.size.cols = sp.size.cols;
  np.setRows(moved);
  for (std::size_t i = 0; i < moved; ++i) {
    auto r = np.clonePartialRowFrom(sp, np.getRow(i), sp.getRow(split_y + i), 0, sp.size.cols);
    if (!r) {
      engine_log::log(Level::err, "page_list", "error cloning rows for split err={}",
                      engine_log::errorText(r.error()));
      // The new node is not linked yet and no pin refers to it, so destroying it undoes
      // everything.
      pages.destroyNode(nn);
      return fail(Error::OutOfSpace);
    }
  }
  pages.assignFreshSerial(split_node);
  pages.markCompressionActivity();
  Pin old_cursor = *cursor.page_pin;
  bool cursor_moved = false;
  Pin** tracked = pages.trackedPins();
  for (std::size_t i = 0; i < pages.countTrackedPins(); ++i) {
    Pin* t = tracked[i];
    if (t->node == split_node && t->y >= split_y) {
      if (t == cursor.page_pin) cursor_moved = true;
      t->node = nn;
      // With a split at row 40, a pin at row 45 becomes row 5 of the new node.
      t->y = static_cast<std::uint16_t>(t->y - split_y);
    }
  }
  // Linked before the pen moves, because cursorChangePin may itself have to grow the new page.
  pages.linkAfter(split_node, nn);
  // The pen moves to the new page while the cursor's old row still exists:
  // the move marks it dirty and releases the pen there.
  if (cursor_moved) {
    // The loop above has already moved the pin. Unless it is put back, cursorChangePin would see
    // no change of node and leave the pen holding ids of the old page.
    Pin target = *cursor.page_pin;
    *cursor.page_pin = old_cursor;
    cursorChangePin(target);
  }
  // The loop runs to the old row count, so it has to come before setRows cuts that down.
  for (std::size_t y = split_y; y < sp.size.rows; ++y) sp.resetRow(sp.getRow(y));
  sp.setRows(split_y);
  reloadCached();
  return {};
}

// Grows a page and, if the cursor is on it, restores the pen's references and cached pointers.
// Callers must go on with the returned node and drop row or cell pointers into the old page. On
// error the cursor is not touched.
Result<Screen::Node*> Screen::increaseCapacity(Node* node, std::optional<IC> adjustment) {
  bool is_cursor = node == cursor.page_pin->node;
  auto* got = KEL_TRY(pages.increaseCapacity(node, adjustment));
  if (is_cursor) {
    KEL_ASSERT(got == cursor.page_pin->node);
    cursorPageReplaced();
  }
  return got;
}

Result<void> Screen::setHyperlinkOnce(const hyperlink::Hyperlink& source) {
  // Copied before endHyperlink, since `source` may be the cursor's own link, which that call lets
  // go of. If the insertion then fails, the cursor has no link.
  auto copy = std::make_shared<hyperlink::Hyperlink>(source);
  endHyperlink();
  Page& p = cursorPage();
  auto id = KEL_TRY(p.insertHyperlink(*copy));
  cursor.hyperlink = std::move(copy);
  cursor.hyperlink_id = id;
  return {};
}

// Each turn that fails enlarges what ran out, or passes no adjustment when the set only needs a
// rehash, and tries again until it fits or growing fails. `link` must outlive every turn and so
// may not be the cursor's own, which the first turn drops.
Result<void> Screen::setHyperlink(const hyperlink::Hyperlink& link) {
  for (;;) {
    auto r = setHyperlinkOnce(link);
    if (r) return {};
    std::optional<IC> adj;
    switch (r.error()) {
      case Error::StringsOutOfMemory: adj = IC::string_bytes; break;
      case Error::SetOutOfMemory: adj = IC::hyperlink_bytes; break;
      case Error::SetNeedsRehash: break;
      default: return std::unexpected(r.error());
    }
    KEL_TRY_VOID(increaseCapacity(cursor.page_pin->node, adj));
  }
}

// Gives back only the cursor's own reference. Cells that carry the link hold theirs, taken in
// cursorSetHyperlink. Calling it without a link does nothing.
void Screen::endHyperlink() {
  if (cursor.hyperlink_id == 0) {
    KEL_ASSERT(!cursor.hyperlink);
    return;
  }
  Page& p = cursorPage();
  p.hyperlink_set.release(p.memory, cursor.hyperlink_id);
  cursor.hyperlink_id = 0;
  cursor.hyperlink.reset();
}

Result<void> Screen::cursorSetHyperlink() {
  for (;;) {
    KEL_ASSERT(cursor.hyperlink_id != 0);
    Page& p = cursorPage();
    auto map = p.hyperlink_map.map(p.memory);
    auto got = map.getOrPut(p.cellOffset(cursor.page_cell));
    if (got) {
      // The replaced entry's reference is released before the new one is taken. If both are the
      // same link, the cursor's own reference keeps it alive: the count goes from 2 to 1 and back
      // to 2.
      if (got->found_existing) p.hyperlink_set.release(p.memory, *got->value);
      *got->value = cursor.hyperlink_id;
      cursor.page_cell->setHyperlink(true);
      cursor.page_row->set(Row::kHyperlink, true);
      p.hyperlink_set.use(p.memory, cursor.hyperlink_id);
      return {};
    }
    while (cursor.hyperlink) {
      auto trial = p.string_alloc.alloc<std::uint8_t>(p.memory, cursor.hyperlink->uri.size());
      if (trial) break;
      KEL_TRY_VOID(increaseCapacity(cursor.page_pin->node, IC::string_bytes));
    }
    KEL_TRY_VOID(increaseCapacity(cursor.page_pin->node, IC::hyperlink_cells));
    // Growing the page may have dropped the link in cursorPageReplaced. The cell then stays
    // without one and this still counts as success; another turn would hit the assert above.
    if (cursor.hyperlink_id == 0) return {};
  }
}

Result<void> Screen::appendGrapheme(Cell* cell, std::uint32_t cp) {
  Page& p = cursorPage();
  auto r = p.appendGrapheme(cursor.page_row, cell, cp);
  if (r) return {};
  // `cell` must be in the cursor's row. Its column is taken before growing, which invalidates the
  // pointer: with the cursor at x 10 and the cell just left of it, this is 9, and the cell is
  // found again at page_cell - 1.
  std::ptrdiff_t col = cell - (cursor.page_cell - cursor.x);
  KEL_TRY_VOID(increaseCapacity(cursor.page_pin->node, IC::grapheme_bytes));
  Cell* again = cursor.page_cell + (col - cursor.x);
  auto r2 = cursorPage().appendGrapheme(cursor.page_row, again, cp);
  if (!r2) {
    engine_log::log(Level::err, kScope, "grapheme append failed after capacity increase");
    return std::unexpected(r2.error());
  }
  return {};
}

// The cell must already hold a nonzero base codepoint. As in appendGrapheme, one failure grows the
// page and the cell is found again by column; a second is reported as OutOfMemory whatever its
// cause.
Result<void> Screen::setGraphemes(Cell* cell, std::span<const std::uint32_t> cps) {
  KEL_ASSERT(cell->contentTag() == Cell::ContentTag::codepoint && cell->codepoint() != 0);
  auto r = cursorPage().setGraphemes(cursor.page_row, cell, cps);
  if (r) return {};
  std::ptrdiff_t col = cell - (cursor.page_cell - cursor.x);
  KEL_TRY_VOID(increaseCapacity(cursor.page_pin->node, IC::grapheme_bytes));
  Cell* again = cursor.page_cell + (col - cursor.x);
  auto r2 = cursorPage().setGraphemes(cursor.page_row, again, cps);
  if (!r2) {
    engine_log::log(Level::err, kScope, "grapheme set failed after capacity increase err={}",
                    engine_log::errorText(r2.error()));
    return fail(Error::OutOfMemory);
  }
  return {};
}

Screen::Node* Screen::clonePartialRowGrowCapacity(Node* node, std::size_t dst_y,
                                                  const Page& src_page, const Row* src_row,
                                                  std::size_t x_start, std::size_t x_end) {
  // The destination page may be replaced while growing, so the source has to be a different page
  // to stay valid through the loop.
  KEL_ASSERT(node->record.memory != src_page.memory);
  for (;;) {
    Page& p = node->page();
    auto r = p.clonePartialRowFrom(src_page, p.getRow(dst_y), src_row, x_start, x_end);
    if (r) return node;
    auto adj = PageList::forCloneError(r.error());
    // Uses the screen's own increaseCapacity, so a cursor on this node follows to the grown page.
    // Page and row are looked up again on each turn, and the caller must continue with the
    // returned node.
    auto grown = increaseCapacity(node, adj);
    // The copy must happen for the callers' rows to stay whole; a page that
    // cannot grow any more is a broken engine state.
    KEL_ASSERT(grown.has_value());
    node = *grown;
  }
}

// States what must hold between cursor operations: the cached pointers and x agree with the pin, a
// link id and a link exist only together, a nonzero style id resolves to cursor.style in the
// cursor's page, and a pending style has no id yet.
void Screen::assertIntegrity() const {
  KEL_ASSERT(cursor.x < cols() && cursor.y < rows());
  auto rc = cursor.page_pin->rowAndCell();
  KEL_ASSERT(rc.row == cursor.page_row && rc.cell == cursor.page_cell);
  KEL_ASSERT(cursor.page_pin->x == cursor.x);
  KEL_ASSERT((cursor.hyperlink_id != 0) == static_cast<bool>(cursor.hyperlink));
  if (cursor.style_id != 0) {
    const Page& p = cursor.page_pin->node->record;
    KEL_ASSERT(p.styles.get(p.memory, cursor.style_id).eql(cursor.style));
  }
  KEL_ASSERT(!cursor.style_pending || cursor.style_id == 0);
}

}  // namespace kel::terminal
