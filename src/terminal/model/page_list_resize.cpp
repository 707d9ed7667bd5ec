// Resizing a page list: the entry point, resize without reflow (columns cut
// or widened in place, rows moved between history and the active area) and
// column reflow, which rewrites every row through a reflow cursor into new
// pages of the new width. The whole resize runs on a copy of the list built
// aside and is swapped in only when it succeeded, so a failed resize (out of
// memory) leaves the list exactly as it was.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/assert.h"
#include "terminal/primitives/engine_log.h"
#include "terminal/model/page_list.h"

namespace kel::terminal {

using page::Capacity;
using page::Cell;
using page::Page;
using page::Row;
using Pin = PageList::Pin;
using Node = PageList::Node;

namespace {

// A row too wide for the page's memory, or so wide that it would hold
// fewer than kWideRowsBelow of them, gets a page of its own with no more
// rows than one sized for that width holds: the page's memory refitted to
// 17,000 columns is two rows, and a tall screen rewritten at that width
// would be a mapping, a layout and a trim per two rows, where fresh and
// grown pages of that width hold thirty.
Capacity reflowCapacity(const Capacity& cap, std::uint16_t cols, std::size_t fallback_rows) {
  if (auto c = cap.adjust(cols); c && c->rows >= page::kWideRowsBelow) return *c;
  Capacity out = cap;
  out.cols = cols;
  out.rows = static_cast<std::uint16_t>(std::clamp<std::size_t>(fallback_rows, 1, page::wideRows(cols)));
  return out;
}

// grow() for a blank row of the active area. The new row reads as zero
// (grow settles a reused buffer's rows first), so it is marked cleared as a
// scrolled-in row is: trimming, reflowing or clearing it then skips its
// cells, which a tall window would otherwise fault in only to find blank.
Result<Node*> growClearedRow(PageList& l) {
  Node* grown = KEL_TRY(l.grow());
  Page& p = l.last()->page();
  p.getRow(p.size.rows - 1u)->markCleared();
  return grown;
}

// A row copied into a wider blank row (a spare row of a page, always zero)
// is still all zero when its source was marked cleared. The copy keeps that
// mark only when the destination had it, and a widened tall screen would
// otherwise lose it on every row: cutting the rows afterwards would read and
// zero every cell of every blank row, seconds for the widest grids, where a
// marked row costs one step.
void keepCleared(const Row* src, Row* dst) {
  if (src->cleared()) dst->markCleared();
}

[[noreturn]] void fatal(const char* text, Error e) {
  engine_log::log(engine_log::Level::err, "page_list", "{}{}", text, engine_log::errorText(e));
  KEL_ASSERT(!"operation failed after a capacity increase");
  KEL_UNREACHABLE();
}

}  // namespace

// ---- helpers ----------------------------------------------------------------

std::size_t PageList::activeRowOf(const Pin& p) const {
  Pin top = activeTop();
  if (p.node == top.node) return p.y - top.y;
  std::size_t d = top.node->rows() - top.y;
  for (Node* n = top.node->next; n != nullptr; n = n->next) {
    if (n == p.node) return d + p.y;
    d += n->rows();
  }
  KEL_UNREACHABLE();
}

std::size_t PageList::wrappedRowsToActiveTop(const Pin& p) const {
  if (!pinIsActive(p)) return 0;
  Pin top = activeTop();
  std::size_t count = 0;
  Pin cur = p;
  for (;;) {
    if (cur.node->page().getRow(cur.y)->wrapContinuation()) ++count;
    if (cur.node == top.node && cur.y == top.y) break;
    auto up = cur.up(1);
    KEL_ASSERT(up.has_value());
    cur = *up;
  }
  return count;
}

// ---- entry point --------------------------------------------------------------

Result<void> PageList::resize(const Resize& opts) {
  last_->settleTail();
  KEL_ASSERT(!opts.cols || *opts.cols > 0);
  KEL_ASSERT(!opts.rows || *opts.rows > 0);
  // A resize that keeps the width and needs no new page cannot fail: it
  // runs in place. Everything else is built aside.
  const bool same_cols = !opts.cols || *opts.cols == cols_;
  const std::size_t spare = last_->record.capacity.rows - last_->rows();
  if (same_cols && (!opts.rows || *opts.rows <= rows_ || std::size_t{*opts.rows} - rows_ <= spare))
    return resizeInPlace(opts);
  std::vector<Pin*> map_to(tracked_len_, nullptr);
  auto aside = KEL_TRY(cloneAside(map_to.data()));
  Resize o = opts;
  if (o.cursor && o.cursor->pin != nullptr) {
    Pin* mapped = nullptr;
    for (std::size_t i = 0; i < tracked_len_; ++i)
      if (tracked_[i] == o.cursor->pin) mapped = map_to[i];
    // An untracked pin cannot follow the copy: the cursor's x and y are used.
    o.cursor->pin = mapped;
  }
  KEL_TRY_VOID(aside.resizeInPlace(o));
  adopt(aside, map_to.data());
  return {};
}

Result<void> PageList::resizeInPlace(const Resize& opts) {
  page_compression_.reset();
  page_compression_.markActivity();
  viewport_pin_row_offset_.reset();
  if (!opts.reflow) {
    KEL_TRY_VOID(resizeWithoutReflow(opts));
    enforceLimitsAfterResize();
    return {};
  }
  Limits saved = limits_;
  limits_.resize(opts.cols.value_or(cols_), opts.rows.value_or(rows_));
  Result<void> r;
  if (opts.cols && *opts.cols > cols_) {
    r = resizeCols(*opts.cols, opts);
    if (r) r = resizeWithoutReflow(opts);
  } else if (opts.cols && *opts.cols < cols_) {
    Resize rows_only = opts;
    rows_only.cols = cols_;
    r = resizeWithoutReflow(rows_only);
    if (r) r = resizeCols(*opts.cols, opts);
  } else {
    r = resizeWithoutReflow(opts);
  }
  if (!r) {
    limits_ = saved;
    return r;
  }
  if (viewport_ == Viewport::pin && pinIsActive(*viewport_pin_)) viewport_ = Viewport::active;
  enforceLimitsAfterResize();
  return {};
}

// A resize adds pages without growing (widened pages split, rewritten rows
// at a larger width), and rows a shorter screen gives up join the history:
// both limits hold afterwards, as they do after output grows the list, so
// the next resize never copies more than the limits allow.
void PageList::enforceLimitsAfterResize() {
  limits_.enforce(*this, Limits::Key::bytes);
  limits_.enforce(*this, Limits::Key::lines);
}

// ---- without reflow ------------------------------------------------------------

Result<void> PageList::resizeWithoutReflow(const Resize& opts) {
  Limits saved = limits_;
  auto failed = [&](Error e) -> Result<void> {
    limits_ = saved;
    return std::unexpected(e);
  };
  if (!opts.reflow) limits_.resize(opts.cols.value_or(cols_), opts.rows.value_or(rows_));

  if (opts.cols && *opts.cols != cols_) {
    const std::uint16_t nc = *opts.cols;
    if (nc < cols_) {
      for (Node* n = first_; n != nullptr; n = n->next) {
        Page& p = n->page();
        for (std::size_t y = 0; y < p.size.rows; ++y) {
          Row* row = p.getRow(y);
          // A cleared row's cells are all zero: nothing to cut, and a tall
          // blank screen is not faulted in only to write zeros over zeros.
          if (row->cleared()) continue;
          Cell* cells = p.getCells(row);
          std::size_t start = nc;
          if (cells[nc - 1].wide() == Cell::Wide::wide) start = nc - 1;
          p.clearCells(row, start, p.size.cols);
        }
        p.size.cols = nc;
      }
      for (std::size_t i = 0; i < tracked_len_; ++i)
        if (tracked_[i]->x >= nc) tracked_[i]->x = nc - 1;
      cols_ = nc;
    } else {
      const std::uint16_t old_cols = cols_;
      Node* n = first_;
      while (n != nullptr) {
        Node* next = n->next;
        cols_ = old_cols;
        if (auto r = resizeWithoutReflowGrowCols(nc, n); !r) return failed(r.error());
        n = next;
      }
      cols_ = nc;
    }
  }

  if (opts.rows && *opts.rows != rows_) {
    const std::uint16_t nr = *opts.rows;
    if (nr < rows_) {
      std::uint16_t trimmed = trimTrailingBlankRows(static_cast<std::uint16_t>(rows_ - nr));
      total_rows_ -= trimmed;
      rows_ = nr;
    } else {
      const std::uint16_t old_rows = rows_;
      bool pull = opts.pull_scrollback &&
                  (!opts.cursor || opts.cursor->y + 1 >= old_rows);
      if (pull) {
        rows_ = nr;
        if (viewport_ == Viewport::pin &&
            (total_rows_ < nr || (total_rows_ >= nr && pinIsActive(*viewport_pin_))))
          viewport_ = Viewport::active;
        std::size_t have = 0;
        for (Node* n = first_; n != nullptr && have < nr; n = n->next) have += n->rows();
        if (have < nr) {
          for (std::size_t i = 0, missing = nr - have; i < missing; ++i)
            if (auto g = growClearedRow(*this); !g) return failed(g.error());
        }
      } else {
        for (std::size_t i = old_rows; i < nr; ++i) {
          ++rows_;
          if (auto g = growClearedRow(*this); !g) return failed(g.error());
        }
      }
    }
  }
  return {};
}

Result<void> PageList::resizeWithoutReflowGrowCols(std::uint16_t cols, Node* chunk) {
  const std::uint16_t old_cols = cols_;
  cols_ = cols;
  Page& page = chunk->page();
  bool spacer_at_edge = false;
  for (std::size_t y = 0; y < page.size.rows && !spacer_at_edge; ++y)
    spacer_at_edge = page.getCells(page.getRow(y))[old_cols - 1].wide() == Cell::Wide::spacer_head;
  if (page.capacity.cols >= cols && !spacer_at_edge) {
    page.size.cols = cols;
    return {};
  }
  Capacity cap;
  if (auto a = page.capacity.adjust(cols); a && a->rows >= page::kWideRowsBelow) {
    cap = *a;
  } else {
    // At most the rows of a page of its own at this width, as the reflow
    // builds them (and for the same reason, when the page's memory holds
    // only a few rows that wide): a page of every row of a tall narrow
    // screen widened to thousands of columns would be past the largest
    // layout.
    cap = page.capacity;
    cap.cols = cols;
    cap.rows = std::min<std::uint16_t>({page.capacity.rows, page.size.rows, page::wideRows(cols)});
    if (cap.rows == 0) cap.rows = 1;
  }
  std::size_t y = 0;
  const std::size_t total = page.size.rows;
  // Fill the spare rows of the page before it first.
  if (Node* prev = chunk->prev; prev != nullptr) {
    Page& pp = prev->page();
    while (y < total && pp.size.rows < pp.capacity.rows) {
      pp.setRows(pp.size.rows + 1u);
      Row* dst = pp.getRow(pp.size.rows - 1);
      // A spare row is zero: marked so, a blank row is not copied.
      dst->markCleared();
      if (auto r = pp.cloneRowFrom(page, dst, page.getRow(y)); !r) {
        pp.clearCells(dst, 0, pp.size.cols);
        dst->reset();
        pp.setRows(pp.size.rows - 1u);
        break;
      }
      keepCleared(page.getRow(y), dst);
      for (std::size_t i = 0; i < tracked_len_; ++i) {
        Pin* p = tracked_[i];
        if (p->node == chunk && p->y == y) {
          p->node = prev;
          p->y = static_cast<std::uint16_t>(pp.size.rows - 1);
        }
      }
      ++y;
    }
  }
  while (y < total) {
    Node* fresh = KEL_TRY(createPage(cap));
    Page& np = fresh->record;
    np.size.cols = cols;
    const std::size_t first_y = y;
    while (y < total && np.size.rows < cap.rows) {
      np.setRows(np.size.rows + 1u);
      Row* dst = np.getRow(np.size.rows - 1);
      // A fresh page's rows are zero: marked so, a blank row is not copied.
      dst->markCleared();
      if (auto r = np.cloneRowFrom(page, dst, page.getRow(y)); !r) {
        engine_log::log(engine_log::Level::warn, "page_list",
                        "unexpected cloneRowFrom failure during resizeWithoutReflowGrowCols: {}",
                        errorName(r.error()));
        np.clearCells(dst, 0, np.size.cols);
        dst->reset();
        np.setRows(np.size.rows - 1u);
        break;
      }
      keepCleared(page.getRow(y), dst);
      ++y;
    }
    insertBefore(chunk, fresh);
    for (std::size_t i = 0; i < tracked_len_; ++i) {
      Pin* p = tracked_[i];
      if (p->node == chunk && p->y >= first_y && p->y < y) {
        p->node = fresh;
        p->y = static_cast<std::uint16_t>(p->y - first_y);
      }
    }
    if (np.size.rows == 0) return std::unexpected(Error::OutOfMemory);  // a row fits nowhere
  }
  removeNode(chunk);
  destroyNodeExt(chunk, &page_size_);
  return {};
}

std::uint16_t PageList::trimTrailingBlankRows(std::uint16_t max) {
  std::uint16_t trimmed = 0;
  Node* n = last_;
  Node* reserialed = nullptr;
  while (n != nullptr && trimmed < max) {
    Page& p = n->page();
    if (p.size.rows == 0) break;
    const std::uint16_t y = static_cast<std::uint16_t>(p.size.rows - 1);
    Row* row = p.getRow(y);
    const bool cleared = row->cleared();
    bool blank = cleared || !Cell::hasTextAny({p.getCells(row), p.size.cols});
    if (!blank) break;
    for (std::size_t i = 0; i < tracked_len_; ++i)
      if (tracked_[i]->node == n && tracked_[i]->y == y) return trimmed;
    if (p.size.rows >= 2 && reserialed != n) {
      n->serial = page_serial_++;  // once per page, for caches keyed by serial
      reserialed = n;
    }
    // A cleared row's cells are all zero already: only its word changes.
    // Rows grown for a tall window are never touched until written, so a
    // window shrunk back costs a step per row, not a pass over its cells.
    // So is a row left unmarked whose cells turn out all zero, which holds
    // nothing to release: zeros written over it would make every page of
    // zeros its check read in a page of its own (a tall widest grid of such
    // rows spent half its shrink in those faults).
    if (cleared || (!row->managedMemory() && Cell::isZeroAll({p.getCells(row), p.size.cols}))) row->reset();
    else p.resetRow(row);
    p.setRows(p.size.rows - 1u);
    ++trimmed;
    if (p.size.rows == 0) {
      Node* prev = n->prev;
      if (prev == nullptr) break;  // never the only page
      erasePage(n);
      n = prev;
    }
  }
  return trimmed;
}

// ---- reflow cursor --------------------------------------------------------------

class ReflowCursor {
 public:
  enum class WriteResult { success, repeat, skip_next };

  explicit ReflowCursor(Node* node) { init(node, true); }

  void init(Node* n, bool reset_total) {
    node = n;
    page = &n->page();
    y = 0;
    x = 0;
    page_row = page->getRow(0);
    page_cell = page->getCells(page_row);
    pending_wrap = false;
    if (reset_total) {
      new_rows = 0;
      total_rows = page->size.rows;
    }
    style_src = nullptr;
    memo_src = nullptr;
  }

  bool bottom() const { return y + 1 >= page->capacity.rows; }

  void cursorForward() {
    if (x + 1 >= page->size.cols) {
      pending_wrap = true;
    } else {
      ++x;
      ++page_cell;
    }
  }

  void cursorAbsolute(std::uint16_t nx, std::uint16_t ny) {
    KEL_ASSERT(nx < page->size.cols && ny < page->size.rows);
    x = nx;
    y = ny;
    page_row = page->getRow(y);
    page_cell = page->getCells(page_row) + x;
    pending_wrap = false;
  }

  void cursorScroll() {
    KEL_ASSERT(y + 1 == page->size.rows && page->size.rows < page->capacity.rows);
    page->setRows(page->size.rows + 1u);
    cursorAbsolute(0, static_cast<std::uint16_t>(y + 1));
  }

  Result<void> cursorNewPage(PageList& list, const Capacity& cap) {
    Node* n = KEL_TRY(list.createPage(cap));
    n->record.setRows(1);
    n->record.size.cols = list.cols_;
    list.appendNode(n);
    std::size_t keep_new = new_rows, keep_total = total_rows;
    init(n, false);
    new_rows = keep_new;
    total_rows = keep_total;
    return {};
  }

  // A row started here is all zero (a fresh page, or a spare row past the
  // row count) and is marked cleared; the row that takes cells loses the
  // mark (startWriting). A blank line keeps it, so the trim after a
  // widening and any later copy skip its cells, which at thousands of
  // columns would otherwise be faulted in only to be found blank.
  Result<void> cursorScrollOrNewPage(PageList& list, const Capacity& cap) {
    ++total_rows;
    if (bottom()) KEL_TRY_VOID(cursorNewPage(list, cap));
    else cursorScroll();
    page_row->markCleared();
    return {};
  }

  void startWriting() { page_row->markWritten(); }

  Result<void> increaseCapacity(PageList& list, std::optional<PageList::IncreaseCapacity> dim) {
    std::uint16_t ox = x, oy = y;
    std::size_t ot = total_rows, on = new_rows;
    Node* n = KEL_TRY(list.increaseCapacity(node, dim));
    init(n, false);
    cursorAbsolute(ox, oy);
    total_rows = ot;
    new_rows = on;
    return {};
  }

  Result<void> moveLastRowToNewPage(PageList& list, const Capacity& cap) {
    KEL_ASSERT(y + 1 == page->size.rows && !pending_wrap);
    Node* old_node = node;
    Page* old_page = page;
    Row* old_row = page_row;
    const std::uint16_t old_y = y, old_x = x;
    KEL_TRY_VOID(cursorNewPage(list, cap));
    cursorAbsolute(old_x, 0);
    if (auto r = page->cloneRowFrom(*old_page, page_row, old_row); !r)
      fatal("error cloning single row for moveLastRowToNewPage err=", r.error());
    for (std::size_t i = 0; i < list.tracked_len_; ++i) {
      Pin* p = list.tracked_[i];
      if (p->node == old_node && p->y == old_y) {
        p->node = node;
        p->y = 0;
      }
    }
    old_page->clearCells(old_row, 0, old_page->size.cols);
    old_row->reset();
    old_page->setRows(old_page->size.rows - 1u);
    if (old_page->size.rows == 0) {
      list.removeNode(old_node);
      list.destroyNodeExt(old_node, &list.page_size_);
    }
    return {};
  }

  bool hyperlinkStringsFit(const Page& src, const hyperlink::PageEntry& e) {
    auto u = page->string_alloc.alloc<std::uint8_t>(page->memory, e.uri.len);
    if (!u) return false;
    bool ok = true;
    if (e.id_tag == hyperlink::PageEntry::IdTag::explicit_) {
      auto id = page->string_alloc.alloc<std::uint8_t>(page->memory, e.explicit_id.len);
      if (!id) ok = false;
      else page->string_alloc.free<std::uint8_t>(page->memory, *id);
    }
    page->string_alloc.free<std::uint8_t>(page->memory, *u);
    (void)src;
    return ok;
  }

  Result<WriteResult> writeCell(PageList& list, const Page& src, const Cell& s) {
    const std::uint16_t cols = page->size.cols;
    if (page_cell->hasGrapheme() || page_cell->hyperlink() || page_cell->styleId() != 0)
      page->clearCells(page_row, x, x + 1);
    const auto tag = s.contentTag();
    if (tag == Cell::ContentTag::bg_color_palette || tag == Cell::ContentTag::bg_color_rgb) {
      Cell c = s;
      c.setStyleId(0);
      c.setHyperlink(false);
      *page_cell = c;
      cursorForward();
      return WriteResult::success;
    }
    switch (s.wide()) {
      case Cell::Wide::wide:
        if (cols < 2) {
          *page_cell = Cell{};
          cursorForward();
          return WriteResult::skip_next;
        }
        if (x + 1 == cols) {
          Cell head;
          head.setWide(Cell::Wide::spacer_head);
          *page_cell = head;
          cursorForward();
          return WriteResult::repeat;
        }
        break;
      case Cell::Wide::spacer_tail:
        if (cols < 2) return WriteResult::success;
        break;
      case Cell::Wide::spacer_head:
        return WriteResult::success;
      case Cell::Wide::narrow:
        break;
    }
    Cell c = s;
    c.setContentTag(Cell::ContentTag::codepoint);
    c.setHyperlink(false);
    c.setStyleId(0);
    *page_cell = c;
    if (c.codepoint() == page::kKittyPlaceholder) page_row->set(Row::kKittyVirtualPlaceholder, true);

    if (s.hasGrapheme()) {
      auto cps = src.lookupGrapheme(&s);
      KEL_ASSERT(cps.has_value());
      std::size_t n = std::min(cps->size(), page::kMaxGraphemeExtra);
      if (page->graphemeCount() >= page->graphemeCapacity())
        KEL_TRY_VOID(increaseCapacity(list, PageList::IncreaseCapacity::grapheme_bytes));
      for (;;) {
        auto trial = page->grapheme_alloc.alloc<std::uint32_t>(page->memory, n);
        if (trial) {
          page->grapheme_alloc.free<std::uint32_t>(page->memory, *trial);
          break;
        }
        KEL_TRY_VOID(increaseCapacity(list, PageList::IncreaseCapacity::grapheme_bytes));
      }
      if (auto r = page->setGraphemes(page_row, page_cell, *cps); !r)
        fatal("setGraphemes failed after capacity increase err=", r.error());
    }

    if (s.hyperlink()) {
      auto sid = src.lookupHyperlink(&s);
      KEL_ASSERT(sid.has_value());
      const hyperlink::PageEntry& entry = src.hyperlink_set.get(src.memory, *sid);
      if (page->hyperlinkCapacity() == 0 || page->hyperlinkCellsFree() == 0)
        KEL_TRY_VOID(increaseCapacity(list, PageList::IncreaseCapacity::hyperlink_cells));
      std::uint16_t dst_id = 0;
      for (int attempt = 0;; ++attempt) {
        while (!hyperlinkStringsFit(src, entry))
          KEL_TRY_VOID(increaseCapacity(list, PageList::IncreaseCapacity::string_bytes));
        auto copy = entry.dupe(src, *page);
        if (!copy) fatal("link dupe failed with capacity check err=", copy.error());
        auto added = page->hyperlink_set.addWithId(page->memory, *copy, *sid, page->hyperlinkContext());
        if (added) {
          dst_id = (*added != 0 ? *added : *sid);
          break;
        }
        copy->free(*page);
        if (attempt > 0 && added.error() == Error::NeedsRehash)
          fatal("addWithIdContext failed after capacity increase err=", added.error());
        KEL_TRY_VOID(increaseCapacity(list, added.error() == Error::NeedsRehash
                                                ? std::nullopt
                                                : std::optional(PageList::IncreaseCapacity::hyperlink_bytes)));
      }
      if (auto r = page->setHyperlink(page_row, page_cell, dst_id); !r)
        fatal("setHyperlink failed after capacity increase err=", r.error());
    }

    if (s.styleId() != 0) {
      std::uint16_t dst_id;
      if (style_src == &src && style_src_id == s.styleId()) {
        page->styles.use(page->memory, style_dst_id);
        dst_id = style_dst_id;
      } else {
        const style::Style& st = src.styles.get(src.memory, s.styleId());
        for (;;) {
          auto added = page->styles.addWithId(page->memory, st, s.styleId(), style::Set{});
          if (added) {
            dst_id = (*added != 0 ? *added : s.styleId());
            break;
          }
          KEL_TRY_VOID(increaseCapacity(list, PageList::IncreaseCapacity::styles));
        }
        style_src = &src;
        style_src_id = s.styleId();
        style_dst_id = dst_id;
      }
      page_cell->setStyleId(dst_id);
      page_row->set(Row::kStyled, true);
    }
    cursorForward();
    return WriteResult::success;
  }

  static bool bulkCopyable(const Cell& c) {
    if (c.contentTag() == Cell::ContentTag::codepoint && !c.hyperlink()) {
      if (c.wide() == Cell::Wide::narrow) return c.codepoint() != page::kKittyPlaceholder;
      return c.wide() == Cell::Wide::wide;
    }
    return (c.contentTag() == Cell::ContentTag::bg_color_palette ||
            c.contentTag() == Cell::ContentTag::bg_color_rgb) &&
           c.styleId() == 0;
  }

  static std::size_t bulkRunLength(const Cell* cells, std::size_t max) {
    const Cell& f = cells[0];
    std::size_t k = 0;
    while (k < max) {
      const Cell& c = cells[k];
      if (c.contentTag() != f.contentTag() || c.styleId() != f.styleId() || c.hyperlink()) break;
      if (c.contentTag() == Cell::ContentTag::codepoint && c.codepoint() == page::kKittyPlaceholder) break;
      if (c.wide() == Cell::Wide::narrow) {
        ++k;
      } else if (c.wide() == Cell::Wide::wide && k + 1 < max) {
        const Cell& t = cells[k + 1];
        if (t.wide() != Cell::Wide::spacer_tail || t.styleId() != f.styleId() || t.hyperlink() ||
            t.contentTag() != Cell::ContentTag::codepoint)
          break;
        k += 2;
      } else {
        break;
      }
    }
    return k;
  }

  // Copies a run of plain cells at once; 0 when none could be.
  std::size_t bulkCopy(const Page& src, const Cell* cells, std::size_t avail) {
    std::size_t max = std::min<std::size_t>(avail, page->size.cols - x);
    if (max == 0 || !bulkCopyable(cells[0])) return 0;
    std::size_t run = bulkRunLength(cells, max);
    if (run == 0) return 0;
    const std::uint16_t sid = cells[0].styleId();
    std::uint16_t dst_id = 0;
    if (sid != 0) {
      if (style_src == &src && style_src_id == sid) {
        page->styles.useMultiple(page->memory, style_dst_id, run);
        dst_id = style_dst_id;
      } else {
        auto added = page->styles.addWithId(page->memory, src.styles.get(src.memory, sid), sid,
                                            style::Set{});
        if (!added) return 0;
        dst_id = (*added != 0 ? *added : sid);
        if (run > 1) page->styles.useMultiple(page->memory, dst_id, run - 1);
        style_src = &src;
        style_src_id = sid;
        style_dst_id = dst_id;
      }
    }
    std::memcpy(static_cast<void*>(page_cell), cells, run * sizeof(Cell));
    if (dst_id != sid)
      for (std::size_t k = 0; k < run; ++k) page_cell[k].setStyleId(dst_id);
    if (dst_id != 0) page_row->set(Row::kStyled, true);
    if (x + run >= page->size.cols) {
      page_cell += page->size.cols - 1 - x;
      x = static_cast<std::uint16_t>(page->size.cols - 1);
      pending_wrap = true;
    } else {
      x = static_cast<std::uint16_t>(x + run);
      page_cell += run;
    }
    return run;
  }

  void copyRowMetadata(const Row* src) { page_row->setSemanticPrompt(src->semanticPrompt()); }

  void movePinsTo(PageList& list, Node* src_node, std::uint16_t sy, std::size_t sx) {
    for (std::size_t i = 0; i < list.tracked_len_; ++i) {
      Pin* p = list.tracked_[i];
      if (p->node == src_node && p->y == sy && p->x == sx) {
        p->node = node;
        p->y = y;
        p->x = x;
      }
    }
  }

  Result<void> reflowRow(PageList& list, const Pin& src, const Pin* cursor_pin) {
    Page& sp = src.node->page();
    const Row* srow = sp.getRow(src.y);
    const Cell* scells = sp.getCells(srow);
    std::size_t len = sp.size.cols;
    if (!srow->wrap()) {
      len = srow->cleared() ? 0 : Cell::nonEmptyLength({scells, len});
      if (len == 0 && srow->semanticPrompt() != Row::SemanticPrompt::none) len = 1;
    }
    const std::size_t start = (pending_wrap || new_rows > 0) ? 0 : x;
    bool has_pins = false;
    for (std::size_t i = 0; i < list.tracked_len_; ++i) {
      Pin* p = list.tracked_[i];
      if (p->node != src.node || p->y != src.y) continue;
      has_pins = true;
      if (p == cursor_pin) {
        len = std::max<std::size_t>(len, p->x + 1);
      } else if (p->x >= len) {
        const std::size_t last_col = std::size_t{list.cols_} - 1;
        std::size_t limit = last_col >= start ? last_col - start : 0;
        p->x = static_cast<std::uint16_t>(std::min<std::size_t>(p->x, limit));
        len = std::max<std::size_t>(len, p->x + 1);
      }
    }
    if (len == 0) {
      if (!srow->wrapContinuation()) ++new_rows;
      return {};
    }
    if (memo_src != &sp) {
      memo_cap = reflowCapacity(sp.capacity, list.cols_, std::min<std::size_t>(sp.size.rows, 215));
      memo_src = &sp;
    }
    const Capacity cap = memo_cap;
    while (new_rows > 0) {
      KEL_TRY_VOID(cursorScrollOrNewPage(list, cap));
      --new_rows;
    }
    copyRowMetadata(srow);
    startWriting();
    std::size_t i = 0;
    while (i < len) {
      if (pending_wrap) {
        page_row->set(Row::kWrap, true);
        KEL_TRY_VOID(cursorScrollOrNewPage(list, cap));
        copyRowMetadata(srow);
        page_row->set(Row::kWrapContinuation, true);
        startWriting();
      }
      if (!has_pins) {
        std::size_t n = bulkCopy(sp, scells + i, len - i);
        if (n > 0) {
          i += n;
          continue;
        }
      } else {
        movePinsTo(list, src.node, src.y, i);
      }
      auto r = writeCell(list, sp, scells[i]);
      if (!r) {
        if (r.error() != Error::OutOfSpace) return std::unexpected(r.error());
        if (y != 0) {
          KEL_TRY_VOID(moveLastRowToNewPage(list, cap));
          continue;
        }
        engine_log::log(engine_log::Level::warn, "page_list",
                        "reflowRow OutOfSpace on first row, discarding cell managed memory");
        cursorForward();
        ++i;
        continue;
      }
      switch (*r) {
        case WriteResult::success: ++i; break;
        case WriteResult::repeat: break;
        case WriteResult::skip_next:
          if (has_pins) movePinsTo(list, src.node, src.y, i + 1);
          i += 2;
          break;
      }
    }
    if (!srow->wrap()) ++new_rows;
    return {};
  }

  Node* node = nullptr;
  Page* page = nullptr;
  Row* page_row = nullptr;
  Cell* page_cell = nullptr;
  std::size_t new_rows = 0;
  std::size_t total_rows = 0;
  const Page* style_src = nullptr;
  std::uint16_t style_src_id = 0;
  std::uint16_t style_dst_id = 0;
  const Page* memo_src = nullptr;
  Capacity memo_cap;
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool pending_wrap = false;
};

// ---- column reflow ----------------------------------------------------------------

Result<void> PageList::resizeCols(std::uint16_t cols, const Resize& opts) {
  KEL_ASSERT(cols != cols_);
  Pin* active_top_pin = nullptr;
  Pin* cursor_pin = nullptr;
  bool untrack_cursor = false;
  std::size_t wrapped_rows = 0, remaining_rows = 0;
  auto cleanup = [&]() {
    if (recycle_node_ != nullptr) {
      destroyNodeExt(recycle_node_, &page_size_);
      recycle_node_ = nullptr;
    }
    if (untrack_cursor && cursor_pin != nullptr) untrackPin(cursor_pin);
    if (active_top_pin != nullptr) untrackPin(active_top_pin);
  };
  if (!opts.pull_scrollback) active_top_pin = KEL_TRY(trackPin(activeTop()));
  if (opts.cursor) {
    std::optional<Pin> pos;
    if (opts.cursor->pin != nullptr) pos = *opts.cursor->pin;
    else if (opts.cursor->x < cols_) pos = pin(point::Point{point::Tag::active, {opts.cursor->x, opts.cursor->y}});
    if (pos) {
      wrapped_rows = wrappedRowsToActiveTop(*pos);
      remaining_rows = opts.cursor->y < rows_ ? rows_ - opts.cursor->y - 1 : 0;
      if (opts.cursor->pin != nullptr) {
        cursor_pin = opts.cursor->pin;
      } else {
        auto t = trackPin(*pos);
        if (!t) {
          cleanup();
          return std::unexpected(t.error());
        }
        cursor_pin = *t;
        untrack_cursor = true;
      }
    }
  }
  const std::size_t total_rows_before = total_rows_;
  cols_ = cols;
  Node* old_first = first_;
  {
    // At most the rows the later pages are built with: a page
    // of every row of a tall narrow first page at the widest grid would be
    // past the largest page layout.
    const Capacity& c0 = old_first->record.capacity;
    auto fresh = createPage(reflowCapacity(
        c0, cols, std::min<std::size_t>({c0.rows, old_first->rows(), page::kStdCapacity.rows})));
    if (!fresh) {
      cleanup();
      return std::unexpected(fresh.error());
    }
    (*fresh)->record.setRows(1);
    (*fresh)->record.size.cols = cols;
    (*fresh)->record.getRow(0)->markCleared();
    first_ = last_ = *fresh;
  }
  ReflowCursor cursor(first_);
  // The history is rewritten within the byte limit as it is written: at a
  // much larger width each short line takes a whole page, and a history
  // that filled its limit at a narrow width would otherwise come out many
  // times over it (gigabytes from one client's resize). As when output
  // grows the list at its limit, the oldest pages go. Only pages of rows
  // that were history are dropped, never the page being written, and the
  // rows left always cover the screen the resize asks for.
  std::size_t history_left = total_rows_before - rows_;
  std::size_t old_unread = 0;
  for (const Node* n = old_first; n != nullptr; n = n->next) old_unread += n->memoryBytes();
  const std::size_t byte_limit = limits_.bytes.max();
  const std::size_t keep_rows = opts.rows.value_or(rows_);
  auto trimHistory = [&]() {
    bool dropped = false;
    for (;;) {
      const std::size_t held = recycle_node_ != nullptr ? recycle_node_->memoryBytes() : 0;
      const std::size_t written = page_size_ - old_unread - held;
      Node* f = first_;
      if (written <= byte_limit || f == cursor.node || cursor.total_rows < keep_rows + f->rows()) break;
      for (std::size_t i = 0; i < tracked_len_; ++i)
        if (tracked_[i]->node == f) tracked_[i]->garbage = true;
      cursor.total_rows -= f->rows();
      erasePage(f);
      dropped = true;
    }
    if (dropped) viewport_pin_->garbage = false;
  };
  for (Node* n = old_first; n != nullptr;) {
    Node* next = n->next;
    const std::uint16_t rows_here = n->rows();
    for (std::uint16_t y = 0; y < rows_here; ++y) {
      const bool history_row = history_left > 0;
      if (history_row) --history_left;
      if (auto r = cursor.reflowRow(*this, Pin{n, y, 0, false}, cursor_pin); !r) {
        // Destroy the pages not yet read; the copy this ran on is discarded.
        for (Node* m = n; m != nullptr;) {
          Node* mn = m->next;
          destroyNodeExt(m, &page_size_);
          m = mn;
        }
        cleanup();
        return std::unexpected(r.error());
      }
      if (history_row) trimHistory();
    }
    old_unread -= n->memoryBytes();
    n->prev = n->next = nullptr;
    if (recycle_node_ == nullptr && n->owned == Node::Owned::pool && !n->compressed) {
      recycle_node_ = n;
    } else {
      destroyNodeExt(n, &page_size_);
    }
    n = next;
  }
  total_rows_ = cursor.total_rows;
  if (viewport_ == Viewport::pin && (total_rows_ < rows_ || pinIsActive(*viewport_pin_)))
    viewport_ = Viewport::active;
  auto growN = [&](std::size_t k) -> Result<void> {
    for (std::size_t i = 0; i < k; ++i) KEL_TRY(growClearedRow(*this));
    return {};
  };
  Result<void> r;
  if (total_rows_ < rows_) r = growN(rows_ - total_rows_);
  if (r) {
    if (active_top_pin != nullptr) {
      if (pinIsActive(*active_top_pin)) r = growN(activeRowOf(*active_top_pin));
    } else if (cursor_pin != nullptr && pinIsActive(*cursor_pin)) {
      std::size_t yprime = activeRowOf(*cursor_pin);
      std::size_t now_wrapped = wrappedRowsToActiveTop(*cursor_pin);
      std::size_t growth = now_wrapped > wrapped_rows ? now_wrapped - wrapped_rows : 0;
      std::size_t keep = remaining_rows > growth ? remaining_rows - growth : 0;
      std::size_t below = rows_ > yprime + 1 ? rows_ - (yprime + 1) : 0;
      if (keep > below) r = growN(keep - below);
    }
  }
  cleanup();
  return r;
}

}  // namespace kel::terminal
