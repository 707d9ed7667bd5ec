// Growth of a page list: adding rows at the bottom, sizing new pages from what
// the previous ones used, replacing a page whose tables ran out of room by a
// larger copy, scrolling the active area into history, erasing history, and
// keeping the scrollback within its byte and line limits.
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "base/assert.h"
#include "terminal/primitives/engine_log.h"
#include "terminal/model/page_list.h"
#include "terminal/model/page_pool.h"

namespace kel::terminal {

using page::Capacity;
using page::Page;
using page::Cell;

namespace {

constexpr std::size_t kU16Max = 0xFFFF;
constexpr std::size_t kU32Max = 0xFFFFFFFF;
constexpr std::size_t k4GiB = 0x100000000ull;
// How far ahead of the row coming into use a recycled page's row is fetched.
constexpr std::size_t kRowsAhead = 4;

// Zeroes bytes [0, n) of `p` writing only the 64-byte lines that are not
// zero already. A page of plain text never touches its tables: reading
// their cold lines is cheaper than fetching them for writing, and lines left
// clean need no write-back later.
// Without SSE2 it is the memset it must equal (src/simd/README.md).
void zeroDirtyLines(std::uint8_t* p, std::size_t n) {
#if !defined(__SSE2__)
  std::memset(p, 0, n);
#else
  const std::size_t head = (64 - reinterpret_cast<std::uintptr_t>(p) % 64) % 64;
  if (n <= head) {
    std::memset(p, 0, n);
    return;
  }
  std::memset(p, 0, head);
  std::size_t i = head;
  const __m128i zero = _mm_setzero_si128();
  for (; i + 64 <= n; i += 64) {
    auto* v = reinterpret_cast<__m128i*>(p + i);
    const __m128i any = _mm_or_si128(_mm_or_si128(_mm_load_si128(v), _mm_load_si128(v + 1)),
                                     _mm_or_si128(_mm_load_si128(v + 2), _mm_load_si128(v + 3)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, zero)) != 0xFFFF) {
      _mm_store_si128(v, zero);
      _mm_store_si128(v + 1, zero);
      _mm_store_si128(v + 2, zero);
      _mm_store_si128(v + 3, zero);
    }
  }
  std::memset(p + i, 0, n - i);
#endif
}

std::size_t ceilDiv13(std::size_t m) { return (m * 16 + 12) / 13; }  // ceil(m / 0.8125)

// Access to one capacity field by table.
struct Field {
  PageList::IncreaseCapacity which;
  std::size_t get(const Capacity& c) const {
    switch (which) {
      case PageList::IncreaseCapacity::styles: return c.styles;
      case PageList::IncreaseCapacity::grapheme_bytes: return c.grapheme_bytes;
      case PageList::IncreaseCapacity::hyperlink_bytes: return c.hyperlink_bytes;
      case PageList::IncreaseCapacity::hyperlink_cells: return c.hyperlink_cells;
      case PageList::IncreaseCapacity::string_bytes: return c.string_bytes;
    }
    return 0;
  }
  void set(Capacity& c, std::size_t v) const {
    switch (which) {
      case PageList::IncreaseCapacity::styles: c.styles = static_cast<std::uint16_t>(v); break;
      case PageList::IncreaseCapacity::grapheme_bytes: c.grapheme_bytes = static_cast<std::uint32_t>(v); break;
      case PageList::IncreaseCapacity::hyperlink_bytes: c.hyperlink_bytes = static_cast<std::uint16_t>(v); break;
      case PageList::IncreaseCapacity::hyperlink_cells: c.hyperlink_cells = static_cast<std::uint16_t>(v); break;
      case PageList::IncreaseCapacity::string_bytes: c.string_bytes = static_cast<std::uint32_t>(v); break;
    }
  }
  std::size_t max() const {
    return which == PageList::IncreaseCapacity::grapheme_bytes ||
                   which == PageList::IncreaseCapacity::string_bytes
               ? kU32Max
               : kU16Max;
  }
  page::Usage::Amount usage(const page::Usage& u) const {
    switch (which) {
      case PageList::IncreaseCapacity::styles: return u.styles;
      case PageList::IncreaseCapacity::grapheme_bytes: return u.grapheme_bytes;
      case PageList::IncreaseCapacity::hyperlink_bytes: return u.hyperlink_set;
      case PageList::IncreaseCapacity::hyperlink_cells: return u.hyperlink_map;
      case PageList::IncreaseCapacity::string_bytes: return u.string_bytes;
    }
    return {};
  }
};

constexpr PageList::IncreaseCapacity kAllFields[] = {
    PageList::IncreaseCapacity::styles, PageList::IncreaseCapacity::grapheme_bytes,
    PageList::IncreaseCapacity::hyperlink_bytes, PageList::IncreaseCapacity::hyperlink_cells,
    PageList::IncreaseCapacity::string_bytes};

bool& usedFlag(PageList::GrowHint::Used& u, PageList::IncreaseCapacity f) {
  switch (f) {
    case PageList::IncreaseCapacity::styles: return u.styles;
    case PageList::IncreaseCapacity::grapheme_bytes: return u.grapheme_bytes;
    case PageList::IncreaseCapacity::hyperlink_bytes: return u.hyperlink_bytes;
    case PageList::IncreaseCapacity::hyperlink_cells: return u.hyperlink_cells;
    case PageList::IncreaseCapacity::string_bytes: return u.string_bytes;
  }
  return u.styles;
}

// `cap` with its string room raised until its layout is exactly `len`
// bytes; none when no such capacity exists. The string table grows in steps
// well below the 4,096 bytes a layout is rounded to, so a buffer at least
// as long as the layout is always filled.
std::optional<Capacity> fillTo(const Capacity& cap, std::size_t len) {
  if (Page::layoutSizeUnchecked(cap) > len) return std::nullopt;
  std::size_t lo = cap.string_bytes;
  std::size_t hi = std::min<std::size_t>(kU32Max, lo + len);
  Capacity c = cap;
  while (lo < hi) {  // the largest string room whose layout fits
    const std::size_t mid = lo + (hi - lo + 1) / 2;
    c.string_bytes = static_cast<std::uint32_t>(mid);
    if (Page::layoutSizeUnchecked(c) <= len) lo = mid;
    else hi = mid - 1;
  }
  c.string_bytes = static_cast<std::uint32_t>(lo);
  if (Page::layoutSizeUnchecked(c) != len) return std::nullopt;
  return c;
}

}  // namespace

std::optional<PageList::IncreaseCapacity> PageList::forCloneError(Error e) {
  switch (e) {
    case Error::StyleSetOutOfMemory: return IncreaseCapacity::styles;
    case Error::StringAllocOutOfMemory: return IncreaseCapacity::string_bytes;
    case Error::HyperlinkSetOutOfMemory: return IncreaseCapacity::hyperlink_bytes;
    case Error::HyperlinkMapOutOfMemory: return IncreaseCapacity::hyperlink_cells;
    case Error::GraphemeMapOutOfMemory:
    case Error::GraphemeAllocOutOfMemory: return IncreaseCapacity::grapheme_bytes;
    default: return std::nullopt;  // the rehash errors: same capacity, rebuilt
  }
}

void PageList::pushGrowHint(const GrowHint& h) {
  grow_hints_[grow_hint_next_] = h;
  grow_hint_next_ = (grow_hint_next_ + 1) % 3;
}

PageList::GrowCapacity PageList::growCapacity() const {
  const Capacity base = initialCapacity();
  const std::size_t R = base.rows;
  const Node* last = last_;
  GrowCapacity out;
  if (last->compressed) {
    out.need = base;
    out.used = {true, true, true, true, true};
  } else {
    const Page& lp = last->record;
    const page::Usage usage = lp.usage();
    const std::size_t page_rows = lp.size.rows;
    out.need = base;
    for (auto f : kAllFields) {
      Field fd{f};
      auto amount = fd.usage(usage);
      std::size_t u = page_rows == 0 ? amount.used
                                     : std::min(amount.used * R / page_rows, amount.capacity);
      std::size_t h = u + u / 2;
      std::size_t request;
      switch (f) {
        case IncreaseCapacity::styles: request = h == 0 ? 0 : ceilDiv13(h + 1); break;
        case IncreaseCapacity::hyperlink_bytes:
          request = u == 0 ? 0 : ceilDiv13(std::max<std::size_t>(h + 1, 33)) * 48;
          break;
        default: request = h; break;
      }
      std::size_t pick = 3 * u < amount.capacity ? request : fd.get(lp.capacity);
      fd.set(out.need, std::min(fd.max(), std::max(fd.get(base), pick)));
      usedFlag(out.used, f) = amount.used != 0;
    }
  }
  Capacity cap = out.need;
  bool any_hint = false;
  Capacity combined{};
  for (const auto& h : grow_hints_) {
    if (!h) continue;
    any_hint = true;
    for (auto f : kAllFields) {
      Field fd{f};
      fd.set(combined, std::max(fd.get(combined), fd.get(h->need)));
    }
  }
  if (any_hint) {
    const auto& latest = grow_hints_[(grow_hint_next_ + 2) % 3];
    KEL_ASSERT(latest.has_value());
    for (auto f : kAllFields) {
      Field fd{f};
      GrowHint::Used lu = latest->used;
      GrowHint::Used ou = out.used;
      std::size_t hint = (usedFlag(ou, f) || usedFlag(lu, f)) ? fd.get(combined) : fd.get(latest->need);
      fd.set(cap, std::max(fd.get(out.need), hint));
    }
  }
  cap.cols = base.cols;
  cap.rows = base.rows;
  const std::size_t L = Page::layoutSizeUnchecked(cap);
  if (L > std_size) {
    auto fitted = cap.fitRows(std_size);
    if (fitted && std::size_t{fitted->rows} * L * 10 >= R * 3575808) {
      cap = *fitted;
    } else if (L >= k4GiB) {
      cap = base;
    }
  }
  out.cap = cap;
  return out;
}

void PageList::reuseBuffer(Node* node, const Capacity& cap) {
  Page& p = node->record;
  const page::Layout l = Page::layout(cap);
  if (p.capacity != cap || l.total_size != p.memory_len) {
    // The whole buffer starts over from zeros (a layout is whole 4 KiB
    // pieces), writing only the pieces that were populated and do not read
    // as zero: a memset would fault in every piece a small screen's page
    // never used.
    p.unpoisonAll();
    page::PopulatedPieces().zero(p.memory, p.memory_len);
    p = Page::initBuf(p.memory, l);
    p.setRows(1);
    page_pool::poisonUnusedOf(*node);
    return;
  }
  // Same layout: the row words are all rewritten and the tables start over
  // from zeroed metadata; the cells are zeroed only as rows come into use
  // (row order was permuted, so no row past the first is known to be zero).
  p.unpoisonAll();
  zeroDirtyLines(p.memory + l.meta_start, p.memory_len - l.meta_start);
  p = Page::initBuf(p.memory, l);
  p.setRows(1);
  std::memset(static_cast<void*>(p.getCells(p.getRow(0))), 0, cap.cols * sizeof(Cell));
  node->stale_tail = cap.rows > 1;
  page_pool::poisonUnusedOf(*node);
}

bool PageList::growInLastPage() {
  Node* last = last_;
  Page& p = last->record;
  const std::size_t y = p.size.rows;
  if (y >= p.capacity.rows || last->compressed) return false;
  const std::size_t total = total_rows_ + 1;
  if (total > rows_ && total - rows_ > limits_.lines.max()) return false;
  page_compression_.markActivity();
  p.setRows(y + 1);
  total_rows_ = total;
  if (last->stale_tail) {
    const std::size_t bytes = p.capacity.cols * sizeof(Cell);
    std::memset(static_cast<void*>(p.getCells(p.rowAt(y))), 0, bytes);
    last->stale_tail = y + 1 < p.capacity.rows;
    // A recycled page's rows are cold and come into use one after another
    // a few hundred nanoseconds apart: ask now for a later row's lines for
    // writing, so they are owned by the time that row is zeroed.
    if (y + kRowsAhead < p.capacity.rows) {
      const auto* ahead = reinterpret_cast<const char*>(p.getCells(p.rowAt(y + kRowsAhead)));
      // Two lines a step: a row's ten lines in five. A row of an odd number
      // of lines fetches the one after it too, inside the buffer still (a
      // later row, or the tables after the cells).
      for (std::size_t off = 0; off < bytes; off += 128) {
        __builtin_prefetch(ahead + off, 1, 3);
        __builtin_prefetch(ahead + off + 64, 1, 3);
      }
    }
  }
  return true;
}

Result<PageList::Node*> PageList::grow() {
  if (growInLastPage()) return nullptr;
  page_compression_.markActivity();
  {
    Node* last = last_;
    if (last->rows() < last->record.capacity.rows) {
      // Room in the last page, but the line limit needs enforcing.
      Page& p = last->page();
      p.setRows(p.size.rows + 1u);
      if (last->stale_tail) {
        Cell* cells = p.getCells(p.getRow(p.size.rows - 1u));
        std::memset(static_cast<void*>(cells), 0, p.capacity.cols * sizeof(Cell));
        last->stale_tail = p.size.rows < p.capacity.rows;
      }
      ++total_rows_;
      if (total_rows_ > rows_ && total_rows_ - rows_ > limits_.lines.max())
        limits_.enforce(*this, Limits::Key::lines);
      return nullptr;
    }
  }
  const GrowCapacity gc = growCapacity();
  const std::size_t L = Page::layout(gc.cap).total_size;
  const std::size_t M = L <= std_size ? std_size : L;
  const GrowHint hint{gc.need, gc.used};

  if (first_ != last_ && page_size_ + M > limits_.bytes.max()) {
    Node* old = first_;
    removeNode(old);
    total_rows_ -= old->rows();
    if (total_rows_ + 1 < rows_) {
      // Without it the active area would not be covered.
      old->next = first_;
      first_->prev = old;
      first_ = old;
      total_rows_ += old->rows();
    } else {
      if (viewport_ == Viewport::pin && viewport_pin_row_offset_) {
        if (*viewport_pin_row_offset_ < old->rows()) viewport_ = Viewport::top;
        else *viewport_pin_row_offset_ -= old->rows();
      }
      for (std::size_t i = 0; i < tracked_len_; ++i) {
        Pin* p = tracked_[i];
        if (p->node == old) *p = Pin{first_, 0, 0, true};
      }
      viewport_pin_->garbage = false;
      // A standard buffer takes any layout that fits one. A buffer of its
      // own takes a layout up to a quarter smaller, widened to fill it:
      // style- and grapheme-heavy output asks for pages of nearby sizes,
      // and a fresh mapping would fault in every one of its pages again.
      std::optional<Capacity> into;
      if (old->owned == Node::Owned::pool) {
        if (L <= std_size) into = gc.cap;
      } else if (L <= old->record.memory_len && old->record.memory_len - L <= L / 4) {
        into = fillTo(gc.cap, old->record.memory_len);
      }
      if (!into) {
        destroyNodeExt(old, &page_size_);
      } else {
        old->dropCompressed();
        reuseBuffer(old, *into);
        appendNode(old);
        ++total_rows_;
        pushGrowHint(hint);
        old->serial = page_serial_++;
        limits_.enforce(*this, Limits::Key::bytes);
        limits_.enforce(*this, Limits::Key::lines);
        return old;
      }
    }
  }

  Node* n = KEL_TRY(createPage(gc.cap));
  appendNode(n);
  pushGrowHint(hint);
  n->record.setRows(1);
  ++total_rows_;
  limits_.enforce(*this, Limits::Key::bytes);
  limits_.enforce(*this, Limits::Key::lines);
  return n;
}

Result<PageList::Node*> PageList::increaseCapacity(Node* node,
                                                   std::optional<IncreaseCapacity> adjustment) {
  Page& page = node->page();
  Capacity cap = page.capacity;
  if (adjustment) {
    Field fd{*adjustment};
    const std::size_t old = fd.get(cap);
    const std::size_t max = fd.max();
    if (old >= max) return std::unexpected(Error::OutOfSpace);
    std::size_t start = 0;
    std::size_t floor = 0;
    switch (*adjustment) {
      case IncreaseCapacity::styles: start = 16; floor = 128; break;
      case IncreaseCapacity::grapheme_bytes: start = 1024; floor = 8192; break;
      case IncreaseCapacity::string_bytes: start = 2048; floor = 64 * std::size_t{cap.rows}; break;
      case IncreaseCapacity::hyperlink_bytes:
        start = 192;
        floor = Page::hyperlinkBytesForCount(cap.rows);
        break;
      case IncreaseCapacity::hyperlink_cells: start = 64; floor = cap.rows; break;
    }
    const std::size_t top_bit = (max + 1) / 2;
    std::size_t next = old == 0 ? start : (old & top_bit) ? max : old * 2;
    next = std::min(next, max);
    const auto amount = fd.usage(page.usage());
    if (amount.used != 0 && page.size.rows > 0) {
      std::size_t u = amount.used;
      if (*adjustment == IncreaseCapacity::hyperlink_bytes) u = ceilDiv13(amount.used + 1) * 48;
      std::size_t s = u * cap.rows / page.size.rows;
      std::size_t e = s + s / 4;
      e = std::min({e, 32 * std::max(old, floor), max});
      if (e > next) {
        Capacity trial = cap;
        fd.set(trial, e);
        if (Page::layoutSizeUnchecked(trial) < k4GiB) next = e;
      }
    }
    fd.set(cap, next);
  }
  if (Page::layoutSizeUnchecked(cap) >= k4GiB) return std::unexpected(Error::OutOfSpace);

  Node* fresh = KEL_TRY(createPage(cap));
  Page& src = node->page();
  // A fresh page's rows are zero: marked so, the rows of the source marked
  // cleared keep the mark and are not copied.
  for (std::size_t y = 0; y < src.size.rows; ++y) fresh->record.rowAt(y)->markCleared();
  if (auto r = fresh->record.cloneFrom(src, 0, src.size.rows); !r) {
    engine_log::log(engine_log::Level::err, "page_list", "increaseCapacity clone failed err={}",
                    engine_log::errorText(r.error()));
    KEL_ASSERT(!"clone into a larger page failed");
  }
  for (std::size_t i = 0; i < tracked_len_; ++i)
    if (tracked_[i]->node == node) tracked_[i]->node = fresh;
  insertBefore(node, fresh);
  removeNode(node);
  destroyNodeExt(node, &page_size_);
  page_compression_.markActivity();
  return fresh;
}

void PageList::cloneRowGrowCapacity(Node*& node, std::size_t dst_y, const Page& src_page,
                                    const page::Row* src_row) {
  KEL_ASSERT(&node->record != &src_page && node->record.memory != src_page.memory);
  for (;;) {
    Page& p = node->page();
    auto r = p.cloneRowFrom(src_page, p.getRow(dst_y), src_row);
    if (r) return;
    auto grown = increaseCapacity(node, forCloneError(r.error()));
    if (!grown) {
      // The row is copied all the same: its text, without the extras that
      // do not fit.
      engine_log::log(engine_log::Level::warn, "page_list",
                      "cloneRowGrowCapacity could not grow the page err={}",
                      engine_log::errorText(grown.error()));
      Page& q = node->page();
      page::Row* dst = q.getRow(dst_y);
      q.clearCells(dst, 0, q.size.cols);
      const page::Cell* s = src_page.getCells(src_row);
      page::Cell* d = q.getCells(dst);
      std::size_t n = std::min(q.size.cols, src_page.size.cols);
      for (std::size_t x = 0; x < n; ++x) {
        page::Cell c = s[x];
        c.setStyleId(0);
        c.setHyperlink(false);
        if (c.hasGrapheme()) c.setContentTag(page::Cell::ContentTag::codepoint);
        d[x] = c;
      }
      dst->set(page::Row::kWrap, src_row->wrap());
      dst->set(page::Row::kWrapContinuation, src_row->wrapContinuation());
      dst->markWritten();
      return;
    }
    node = *grown;
  }
}

Result<void> PageList::scrollClear() {
  std::size_t blank = 0;
  Pin top = activeTop();
  Node* n = last_;
  std::size_t y = n->rows();
  bool found = false;
  while (blank < rows_ && !found) {
    if (y == 0) {
      n = n->prev;
      KEL_ASSERT(n != nullptr);
      y = n->rows();
      continue;
    }
    --y;
    Page& p = n->page();
    const page::Row* row = p.getRow(y);
    bool is_blank = row->cleared() || page::Cell::isEmptyAll({p.getCells(row), cols_});
    if (!is_blank) {
      found = true;
      break;
    }
    ++blank;
    if (n == top.node && y == top.y) break;
  }
  if (!found) return {};
  for (std::size_t i = 0; i < rows_ - blank; ++i) KEL_TRY(grow());
  return {};
}

void PageList::eraseHistory() {
  page_compression_.markActivity();
  std::size_t removed = 0;
  auto it = pageIterator(Direction::right_down, point::Point{point::Tag::history, {0, 0}});
  while (auto chunk = it.next()) {
    Node* node = chunk->node;
    if (chunk->fullPage()) {
      removed += node->rows();
      for (std::size_t i = 0; i < tracked_len_; ++i)
        if (tracked_[i]->node == node) tracked_[i]->garbage = true;
      // The iterator already stands on the next page.
      erasePage(node);
      continue;
    }
    KEL_ASSERT(chunk->start == 0);
    const std::size_t n = chunk->end;
    node->serial = page_serial_++;
    Page& p = node->page();
    page::Row* rows = p.getRow(0);
    // Clear the erased rows first, then rotate them to the bottom.
    for (std::size_t y = 0; y < n; ++y) p.clearCells(&rows[y], 0, p.size.cols);
    std::rotate(rows, rows + n, rows + p.size.rows);
    for (std::size_t y = 0; y < p.size.rows - n; ++y) rows[y].set(page::Row::kDirty, true);
    for (std::size_t y = p.size.rows - n; y < p.size.rows; ++y) rows[y].reset();
    for (std::size_t i = 0; i < tracked_len_; ++i) {
      Pin* pin = tracked_[i];
      if (pin->node != node) continue;
      if (pin->y < n) *pin = Pin{node, 0, 0, true};
      else pin->y = static_cast<std::uint16_t>(pin->y - n);
    }
    p.setRows(p.size.rows - n);
    removed += n;
    break;
  }
  total_rows_ -= removed;
  fixupViewport(removed);
}

void PageList::Limits::enforce(PageList& list, Key key) {
  auto measure = [&]() -> std::size_t {
    if (key == Key::bytes) return list.page_size_;
    return list.total_rows_ - list.rows_;
  };
  const std::size_t limit = key == Key::bytes ? bytes.max() : lines.max();
  // Only history can be dropped, and with no more rows than the active area
  // there is none. A resize that raises the row count grows the new rows one
  // by one after it, and a page grown then must not look for the top of an
  // active area that is not all there yet.
  if (list.total_rows_ <= list.rows_) return;
  std::size_t removed = 0;
  while (measure() > limit) {
    // The first page holds the top of the active area when its rows are
    // more than the history's: then there is no whole page of history to
    // drop. Counted from the totals, not by walking back over the active
    // area's pages: every grow of a tall screen of wide rows (a page or so
    // per row) over its limit did that walk, quadratic in the rows a resize
    // grows (seconds for one fuzz input).
    if (list.total_rows_ - list.rows_ < list.first_->rows()) break;
    if (removed == 0) list.page_compression_.markActivity();
    Node* first = list.first_;
    for (std::size_t i = 0; i < list.tracked_len_; ++i)
      if (list.tracked_[i]->node == first) list.tracked_[i]->garbage = true;
    std::size_t r = first->rows();
    list.erasePage(first);
    list.total_rows_ -= r;
    removed += r;
  }
  if (removed > 0) list.fixupViewport(removed);
}

}  // namespace kel::terminal
