#include "terminal/model/page_list.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "base/assert.h"
#include "base/errno_error.h"
#include "terminal/primitives/compress/lz4.h"
#include "terminal/primitives/compress/word_planes.h"
#include "terminal/primitives/engine_log.h"
#include "terminal/model/page_pool.h"

namespace kel::terminal {

using page::Capacity;
using page::Page;
using page::Cell;
using page_pool::PageBuffer;
using page_pool::decommit;
using page_pool::roundPage;
using page_pool::poisonUnusedOf;

// ---- nodes ------------------------------------------------------------------

namespace {

// The row and cell words of a page are stored as byte planes while it is
// compressed (its tables, of other record sizes, as they are). A cell's
// codepoint starts at bit 2: rotated by 2 it falls on byte boundaries, so
// plain text is one plane of characters and seven of zeros, and the style id
// is exactly bytes 3 and 4.
constexpr unsigned kCellRotate = 2;

std::span<std::uint8_t> cellWords(std::uint8_t* memory, const page::Capacity& cap) {
  return {memory, Page::layout(cap).meta_start};
}

}  // namespace

page::Page& PageList::Node::restore() {
  if (!compressed) return record;
  KEL_ASSERT(record.memory_len > 0 && record.memory_len % 4096 == 0);
  // The block holds the whole buffer, unused parts too.
  const Page::WholeBuffer whole(record);
  auto r = compress::lz4::decompress({encoded, encoded_len}, {record.memory, record.memory_len});
  if (!r) {
    engine_log::log(engine_log::Level::err, "page_list", "failed to restore compressed page err={}",
                    engine_log::errorText(r.error()));
    KEL_ASSERT(!"compressed page cannot be restored");
  }
  if (planes) compress::word_planes::join(cellWords(record.memory, record.capacity), kCellRotate);
  std::free(encoded);
  encoded = nullptr;
  encoded_len = 0;
  compressed = false;
  planes = false;
  return record;
}

void PageList::Node::dropCompressed() {
  if (!compressed) return;
  std::free(encoded);
  encoded = nullptr;
  encoded_len = 0;
  compressed = false;
  planes = false;
}

PageList::Node::PreservedPage::PreservedPage(PreservedPage&& o) noexcept
    : borrowed(o.borrowed), owned_page(o.owned_page), owned(o.owned) {
  o.owned = false;
  o.borrowed = nullptr;
}

PageList::Node::PreservedPage::~PreservedPage() {
  if (owned) std::free(owned_page.memory);
}

void PageList::Node::settleTail() const {
  if (!stale_tail) return;
  KEL_ASSERT(!compressed);
  const Page::WholeBuffer whole(record);
  for (std::size_t y = record.size.rows; y < record.capacity.rows; ++y) {
    Cell* cells = record.getCells(record.rowAt(y));
    std::memset(static_cast<void*>(cells), 0, record.capacity.cols * sizeof(Cell));
  }
  stale_tail = false;
}

Result<PageList::Node::PreservedPage> PageList::Node::pagePreservingState() const {
  PreservedPage out;
  settleTail();
  if (!compressed) {
    out.borrowed = const_cast<page::Page*>(&record);
    return out;
  }
  auto* buf = static_cast<std::uint8_t*>(std::aligned_alloc(4096, record.memory_len));
  if (buf == nullptr) return std::unexpected(Error::OutOfMemory);
  auto r = compress::lz4::decompress({encoded, encoded_len}, {buf, record.memory_len});
  if (!r) {
    std::free(buf);
    engine_log::log(engine_log::Level::err, "page_list", "failed to clone compressed page err={}",
                    engine_log::errorText(r.error()));
    KEL_ASSERT(!"compressed page cannot be cloned");
  }
  if (planes) compress::word_planes::join(cellWords(buf, record.capacity), kCellRotate);
  out.owned_page = record;
  out.owned_page.memory = buf;
  out.owned = true;
  return out;
}

void PageList::appendNode(Node* n) {
  if (last_ != nullptr) last_->settleTail();
  n->prev = last_;
  n->next = nullptr;
  if (last_ != nullptr) last_->next = n;
  else first_ = n;
  last_ = n;
}

void PageList::insertBefore(Node* before, Node* n) {
  n->next = before;
  n->prev = before->prev;
  if (before->prev != nullptr) before->prev->next = n;
  else first_ = n;
  before->prev = n;
}

void PageList::removeNode(Node* n) {
  n->settleTail();
  if (n->prev != nullptr) n->prev->next = n->next;
  else first_ = n->next;
  if (n->next != nullptr) n->next->prev = n->prev;
  else last_ = n->prev;
  n->prev = n->next = nullptr;
}

std::size_t PageList::pageCount() const {
  std::size_t n = 0;
  for (Node* x = first_; x != nullptr; x = x->next) ++n;
  return n;
}

// ---- capacity helpers -------------------------------------------------------

namespace {

// A standard page, refitted to the width, unless its rows would be too few
// for it: then a page of its own of a few megabytes of cells.
Capacity initialCapacityFor(std::uint16_t cols) {
  auto c = page::kStdCapacity.adjust(cols);
  if (c && c->rows >= page::kWideRowsBelow) return *c;
  Capacity cap = page::kStdCapacity;
  cap.cols = cols;
  cap.rows = page::wideRows(cols);
  return cap;
}

std::uint16_t stdRowsFor(std::uint16_t cols) {
  auto c = page::kStdCapacity.adjust(cols);
  return c ? c->rows : 215;
}

}  // namespace

page::Capacity PageList::initialCapacity() const { return initialCapacityFor(cols_); }

std::size_t PageList::Limits::minMaxSize(std::uint16_t cols, std::uint16_t rows) {
  std::size_t r = stdRowsFor(cols);
  if (rows <= r) return 2 * std_size;
  return ((rows + r - 1) / r + 1) * std_size;
}

std::size_t PageList::Limits::minMaxLines(std::uint16_t cols) { return stdRowsFor(cols); }

void PageList::Limits::resize(std::uint16_t cols, std::uint16_t rows) {
  bytes.min = minMaxSize(cols, rows);
  lines.min = minMaxLines(cols);
}

// ---- lifecycle --------------------------------------------------------------

Result<PageList> PageList::init(const Options& opts) {
  KEL_ASSERT(opts.cols > 0 && opts.rows > 0);
  return initOver(KEL_TRY(MemoryPool::create(4)), nullptr, opts);
}

Result<PageList> PageList::initReusing(PageList& old, const Options& opts) {
  KEL_ASSERT(opts.cols > 0 && opts.rows > 0);
  if (old.pool_ == nullptr) return init(opts);
  return initOver(old.pool_, &old, opts);
}

Result<PageList> PageList::initOver(MemoryPool* pool, PageList* old, const Options& opts) {
  PageList l;
  l.pool_ = pool;
  // Over `old`'s pool a failure gives back what the new list took and
  // leaves the pool to `old`; a new pool goes with the list.
  auto failed = [&](Error e) -> Result<PageList> {
    if (old != nullptr) {
      if (l.tracked_ != nullptr) pool->aux.free(l.tracked_, l.tracked_cap_ * sizeof(Pin*), alignof(Pin*));
      if (l.first_ != nullptr) l.releasePages(l.first_);
      l.tracked_ = nullptr;
      l.first_ = l.last_ = nullptr;
      l.pool_ = nullptr;
    }
    return std::unexpected(e);
  };
  l.cols_ = opts.cols;
  l.rows_ = opts.rows;
  if (auto r = l.initPages(opts.cols, opts.rows, &l.first_, &l.last_, &l.page_size_); !r)
    return failed(r.error());
  l.limits_.bytes.explicit_ = opts.max_size.value_or(kMaxUsize);
  l.limits_.bytes.min = Limits::minMaxSize(opts.cols, opts.rows);
  l.limits_.lines.explicit_ = opts.max_lines.value_or(kMaxUsize);
  l.limits_.lines.min = Limits::minMaxLines(opts.cols);
  auto* tracked = static_cast<Pin**>(l.pool_->aux.alloc(2 * sizeof(Pin*), alignof(Pin*)));
  if (tracked == nullptr) return failed(Error::OutOfMemory);
  l.tracked_ = tracked;
  l.tracked_cap_ = 2;
  auto vp = l.allocPin();
  if (!vp) return failed(vp.error());
  (*vp)->pin = Pin{l.first_, 0, 0, false};
  l.viewport_pin_ = &(*vp)->pin;
  l.tracked_[l.tracked_len_++] = l.viewport_pin_;
  l.total_rows_ = opts.rows;
  l.page_compression_.reset();
  if (old != nullptr) {
    old->emptyIntoPool();
    // As many spare buffers and nodes as a new pool's, no more: the old
    // list's history does not stay mapped behind the fresh one.
    while (pool->pages.freeCount() > 4 && pool->trimFreePage()) {
    }
    while (pool->nodes.freeCount() > 8 && pool->nodes.trimOne()) {
    }
    pool->native.releaseKept();
  }
  return l;
}

PageList::MemoryPool* PageList::emptyIntoPool() {
  MemoryPool* pool = std::exchange(pool_, nullptr);
  if (recycle_node_ != nullptr) destroyNodeIn(pool, std::exchange(recycle_node_, nullptr), nullptr);
  for (Node* n = std::exchange(first_, nullptr); n != nullptr;) {
    Node* next = n->next;
    destroyNodeIn(pool, n, nullptr);
    n = next;
  }
  last_ = nullptr;
  for (std::size_t i = 0; i < tracked_len_; ++i) {
    auto* s = reinterpret_cast<PinSlot*>(tracked_[i]);
    s->pin = Pin{};
    s->next_free = pool->pin_free;
    pool->pin_free = s;
  }
  if (tracked_ != nullptr) pool->aux.free(tracked_, tracked_cap_ * sizeof(Pin*), alignof(Pin*));
  tracked_ = nullptr;
  tracked_len_ = tracked_cap_ = 0;
  viewport_pin_ = nullptr;
  page_size_ = 0;
  total_rows_ = 0;
  return pool;
}


PageList::PageList(PageList&& o) noexcept { *this = std::move(o); }

PageList& PageList::operator=(PageList&& o) noexcept {
  if (this == &o) return *this;
  release();
  pool_ = std::exchange(o.pool_, nullptr);
  first_ = std::exchange(o.first_, nullptr);
  last_ = std::exchange(o.last_, nullptr);
  page_serial_ = o.page_serial_;
  page_serial_epoch_ = o.page_serial_epoch_;
  page_size_ = o.page_size_;
  page_compression_ = o.page_compression_;
  recycle_node_ = std::exchange(o.recycle_node_, nullptr);
  grow_hint_next_ = o.grow_hint_next_;
  limits_ = o.limits_;
  total_rows_ = o.total_rows_;
  tracked_ = std::exchange(o.tracked_, nullptr);
  tracked_len_ = std::exchange(o.tracked_len_, 0);
  tracked_cap_ = std::exchange(o.tracked_cap_, 0);
  viewport_pin_ = std::exchange(o.viewport_pin_, nullptr);
  viewport_pin_row_offset_ = o.viewport_pin_row_offset_;
  grow_hints_ = o.grow_hints_;
  cols_ = o.cols_;
  rows_ = o.rows_;
  viewport_ = o.viewport_;
  return *this;
}

PageList::~PageList() { release(); }

void PageList::release() {
  if (pool_ == nullptr) return;
  if (tracked_ != nullptr) pool_->aux.free(tracked_, tracked_cap_ * sizeof(Pin*), alignof(Pin*));
  tracked_ = nullptr;
  if (recycle_node_ != nullptr) {
    destroyNodeExt(recycle_node_, &page_size_);
    recycle_node_ = nullptr;
  }
  if (first_ != nullptr) releasePages(first_);
  first_ = last_ = nullptr;
  delete pool_;
  pool_ = nullptr;
}


Result<std::uint8_t*> PageList::takePoolBuffer() {
  // Buffers in the pool are all zeros (fresh mappings, or given back to the
  // system before they were pooled), so nothing needs writing here.
  auto b = pool_->pages.create();
  if (!b) return std::unexpected(b.error());
  page::unpoisonBytes((*b)->bytes, std_size);
  return (*b)->bytes;
}

Result<void> PageList::initPages(std::uint16_t cols, std::uint16_t rows, Node** first_out,
                                 Node** last_out, std::size_t* size_out) {
  KEL_ASSERT(rows > 0);
  Capacity cap = initialCapacityFor(cols);
  auto l = Page::layout(cap);
  const std::size_t len = l.total_size;
  Node* first = nullptr;
  Node* last = nullptr;
  std::size_t size = 0;
  std::size_t remaining = rows;
  auto undo = [&]() {
    if (first != nullptr) releasePages(first);
  };
  while (remaining > 0) {
    auto raw = pool_->nodes.create();
    if (!raw) {
      undo();
      return std::unexpected(Error::OutOfMemory);
    }
    Node* n = new (*raw) Node{};
    std::uint8_t* buf;
    if (len <= std_size) {
      auto b = takePoolBuffer();
      if (!b) {
        pool_->nodes.destroy(n);
        undo();
        return std::unexpected(Error::OutOfMemory);
      }
      buf = *b;
      n->owned = Node::Owned::pool;
    } else {
      buf = static_cast<std::uint8_t*>(pool_->native.alloc(len, 4096));
      if (buf == nullptr) {
        pool_->nodes.destroy(n);
        undo();
        return std::unexpected(Error::OutOfMemory);
      }
      n->owned = Node::Owned::heap;
    }
    n->record = Page::initBuf(buf, l);
    n->serial = page_serial_++;
    n->record.setRows(std::min<std::size_t>(remaining, cap.rows));
    poisonUnusedOf(*n);
    // The buffer is all zeros: its rows are blank and marked so, as rows
    // grown later are, so that a reflow, a trim or a copy of a screen that
    // was never written steps over their cells (a fresh screen of the
    // widest grid is 32 MB of them).
    for (std::size_t y = 0; y < n->record.size.rows; ++y) n->record.getRow(y)->markCleared();
    n->prev = last;
    if (last != nullptr) last->next = n;
    else first = n;
    last = n;
    size += n->owned == Node::Owned::pool ? std_size : len;
    remaining -= n->record.size.rows;
  }
  *first_out = first;
  *last_out = last;
  *size_out = size;
  return {};
}

void PageList::releasePages(Node* first) {
  for (Node* n = first; n != nullptr;) {
    Node* next = n->next;
    n->dropCompressed();
    if (n->owned == Node::Owned::heap) {
      pool_->native.free(n->record.memory, n->record.memory_len, 4096);
    } else {
      pool_->pages.discard(reinterpret_cast<PageBuffer*>(n->record.memory));
    }
    pool_->nodes.destroy(n);
    n = next;
  }
}

void PageList::releasePoolPageIn(MemoryPool* pool, std::uint8_t* buf) {
  if (pool->pages.freeCount() < 4) {
    // A pooled buffer must read as zeros: zero it when the system would not
    // take the memory back.
    page::unpoisonBytes(buf, std_size);
    if (!decommit(buf, std_size)) std::memset(buf, 0, std_size);
    page::poisonBytes(buf, std_size);
    pool->pages.destroy(reinterpret_cast<PageBuffer*>(buf));
  } else {
    pool->pages.discard(reinterpret_cast<PageBuffer*>(buf));
  }
}

void PageList::destroyNodeExt(Node* node, std::size_t* total_size) {
  destroyNodeIn(pool_, node, total_size);
}

void PageList::destroyNodeIn(MemoryPool* pool, Node* node, std::size_t* total_size) {
  node->dropCompressed();
  std::size_t counted = node->memoryBytes();
  if (total_size != nullptr) {
    KEL_ASSERT(*total_size >= counted);
    *total_size -= counted;
  }
  if (node->owned == Node::Owned::heap) {
    pool->native.free(node->record.memory, node->record.memory_len, 4096);
  } else {
    KEL_ASSERT(node->record.memory_len <= std_size);
    releasePoolPageIn(pool, node->record.memory);
  }
  pool->nodes.destroy(node);
}

Result<PageList::Node*> PageList::allocNodeIn(MemoryPool* pool, const Capacity& cap,
                                              std::size_t* counted) {
  if (Page::layoutSizeUnchecked(cap) >= (std::uint64_t{1} << 32)) {
    return std::unexpected(Error::OutOfMemory);
  }
  auto l = Page::layout(cap);
  const std::size_t len = l.total_size;
  auto raw = pool->nodes.create();
  if (!raw) return std::unexpected(Error::OutOfMemory);
  Node* n = new (*raw) Node{};
  std::uint8_t* buf;
  if (len <= std_size) {
    // Pooled buffers are all zeros already.
    auto b = pool->pages.create();
    if (!b) {
      pool->nodes.destroy(n);
      return std::unexpected(Error::OutOfMemory);
    }
    buf = (*b)->bytes;
    page::unpoisonBytes(buf, std_size);
    n->owned = Node::Owned::pool;
    *counted = std_size;
  } else {
    buf = static_cast<std::uint8_t*>(pool->native.alloc(len, 4096));
    if (buf == nullptr) {
      pool->nodes.destroy(n);
      return std::unexpected(Error::OutOfMemory);
    }
    n->owned = Node::Owned::heap;
    *counted = len;
  }
  n->record = Page::initBuf(buf, l);
  n->record.setRows(0);
  poisonUnusedOf(*n);
  return n;
}

Result<PageList::Node*> PageList::createPage(const Capacity& cap) {
  auto l = Page::layout(cap);
  const std::size_t len = l.total_size;
  Node* n = nullptr;
  if (recycle_node_ != nullptr && len <= std_size) {
    n = std::exchange(recycle_node_, nullptr);
    // A standard buffer is zero beyond its page's length. Only its populated
    // pieces that hold something are written: the rest of a narrow page
    // reads as zero already, and a memset would fault it in.
    n->record.unpoisonAll();
    page::PopulatedPieces().zero(n->record.memory, n->record.memory_len);
    n->record = Page::initBuf(n->record.memory, l);
    n->compressed = false;
  } else {
    auto raw = pool_->nodes.create();
    if (!raw) return std::unexpected(Error::OutOfMemory);
    n = new (*raw) Node{};
    std::uint8_t* buf;
    if (len <= std_size) {
      auto b = takePoolBuffer();
      if (!b) {
        pool_->nodes.destroy(n);
        return std::unexpected(Error::OutOfMemory);
      }
      buf = *b;
      n->owned = Node::Owned::pool;
      page_size_ += std_size;
    } else {
      buf = static_cast<std::uint8_t*>(pool_->native.alloc(len, 4096));
      if (buf == nullptr) {
        pool_->nodes.destroy(n);
        return std::unexpected(Error::OutOfMemory);
      }
      n->owned = Node::Owned::heap;
      page_size_ += len;
    }
    n->record = Page::initBuf(buf, l);
  }
  n->prev = n->next = nullptr;
  n->serial = page_serial_++;
  n->record.setRows(0);
  poisonUnusedOf(*n);
  return n;
}

void PageList::erasePage(Node* node) {
  KEL_ASSERT((node == first_ && node->next != nullptr) || (node == last_ && node->prev != nullptr));
  Node* to = node->prev != nullptr ? node->prev : node->next;
  for (std::size_t i = 0; i < tracked_len_; ++i) {
    Pin* p = tracked_[i];
    if (p->node == node) {
      p->node = to;
      p->y = 0;
      p->x = 0;
    }
  }
  removeNode(node);
  destroyNodeExt(node, &page_size_);
}

void PageList::reset() {
  page_compression_.reset();
  page_serial_epoch_ = page_serial_;
  const std::size_t r = initialCapacityFor(cols_).rows;
  const std::size_t n = (rows_ + r - 1) / r;
  // The fresh pages are made before the old ones go, so that a list that
  // cannot get memory for them stays usable: its rows are cleared instead.
  Node* nf = nullptr;
  Node* nl = nullptr;
  std::size_t nsize = 0;
  if (!initPages(cols_, rows_, &nf, &nl, &nsize)) {
    eraseHistory();
    for (Node* x = first_; x != nullptr; x = x->next) {
      Page& p = x->page();
      for (std::size_t y = 0; y < p.size.rows; ++y) p.resetRow(p.getRow(y));
    }
    for (std::size_t i = 0; i < tracked_len_; ++i) *tracked_[i] = Pin{first_, 0, 0, true};
    viewport_pin_->garbage = false;
    viewport_ = Viewport::active;
    return;
  }
  releasePages(first_);
  while (pool_->pages.live() > n && pool_->trimFreePage()) {
  }
  while (pool_->nodes.live() > n && pool_->nodes.trimOne()) {
  }
  first_ = nf;
  last_ = nl;
  page_size_ = nsize;
  total_rows_ = rows_;
  grow_hints_ = {};
  grow_hint_next_ = 0;
  for (std::size_t i = 0; i < tracked_len_; ++i) *tracked_[i] = Pin{first_, 0, 0, true};
  viewport_pin_->garbage = false;
  viewport_ = Viewport::active;
}

// ---- compression ------------------------------------------------------------

void PageList::compressPage(Node* node) {
  if (node->compressed) return;
  node->settleTail();
  Page& p = node->record;
  const std::size_t len = p.memory_len;
  if (len <= 33 || len > compress::lz4::max_input_size) return;
  // The block holds the whole buffer, unused parts too.
  std::optional<Page::WholeBuffer> whole;
  whole.emplace(p);
  std::uint8_t* scratch;
  bool pooled = len - 33 <= std_size;
  if (pooled) {
    auto b = takePoolBuffer();
    if (!b) return;
    scratch = *b;
  } else {
    scratch = static_cast<std::uint8_t*>(pool_->native.alloc(len, 4096));
    if (scratch == nullptr) return;
  }
  std::size_t written = 0;
  auto releaseScratch = [&]() {
    if (pooled) {
      if (written > 0 && !decommit(scratch, std_size)) std::memset(scratch, 0, written);
      page::poisonBytes(scratch, std_size);
      pool_->pages.destroy(reinterpret_cast<PageBuffer*>(scratch));
    } else {
      pool_->native.free(scratch, len, 4096);
    }
  };
  // Two forms are tried and the smaller kept: the row and cell words as byte
  // planes (text and styled text), and the page as it is (wide and grapheme
  // cells, whose neighbours differ in more bytes). The page is reordered in
  // place for the first and put back at once.
  const std::span<std::uint8_t> memory{p.memory, len};
  const std::span<std::uint8_t> words = cellWords(p.memory, p.capacity);
  written = len - 33;
  compress::word_planes::split(words, kCellRotate);
  std::optional<std::size_t> block = compress::lz4::compress(memory, {scratch, len - 33});
  compress::word_planes::join(words, kCellRotate);
  std::uint8_t* encoded = nullptr;
  bool planes = false;
  if (block) {
    encoded = static_cast<std::uint8_t*>(std::malloc(*block));
    if (encoded == nullptr) {
      releaseScratch();
      return;
    }
    std::memcpy(encoded, scratch, *block);
    planes = true;
  }
  if (auto as_is = compress::lz4::compress(memory, {scratch, block ? *block - 1 : len - 33})) {
    auto* smaller = static_cast<std::uint8_t*>(std::realloc(encoded, *as_is));
    if (smaller != nullptr) {
      std::memcpy(smaller, scratch, *as_is);
      encoded = smaller;
      block = as_is;
      planes = false;
    }
  }
  releaseScratch();
  if (!block) return;
  whole.reset();
  if (!decommit(p.memory, len)) {
    std::free(encoded);
    return;
  }
  // The buffer reads as zeros until the page is restored: nothing may read
  // it before.
  page::poisonBytes(p.memory, len);
  node->encoded = encoded;
  node->encoded_len = *block;
  node->planes = planes;
  node->compressed = true;
}

std::size_t PageList::compressColdPages(std::size_t limit) {
  // The pages of the active area and those the viewport shows are read on
  // every change and every redraw; everything above them is cold.
  Node* hot = activeTop().node;
  const Node* view_top = getTopLeft(point::Tag::viewport).node;
  const Node* view_end = getBottomRight(point::Tag::viewport)->node;
  std::size_t done = 0;
  bool in_view = false;
  for (Node* n = first_; n != nullptr && n != hot && done < limit; n = n->next) {
    if (n == view_top) in_view = true;
    if (!in_view && !n->compressed && n->rows() > 0) {
      compressPage(n);
      done += n->compressed;
    }
    if (n == view_end) in_view = false;
  }
  pool_->native.releaseKept();
  return done;
}

// ---- copies for resizing ------------------------------------------------------

namespace {

// Copies `len` bytes into zeroed memory, leaving out the 4 KiB pieces (at
// the same offsets from both page-aligned buffers) that are zero: those
// stay untouched, so the copy of a page with blank rows, or with tables
// still empty, faults in and holds only what is written. A piece the system
// never populated (`held` says which may hold something) is zero without
// being read: the read would map it in for nothing. The scan branches on
// nothing a fuzzer steers; its loop is left out of coverage.
#if defined(__clang__)
__attribute__((no_sanitize("coverage")))
#endif
void copyNonZero(std::uint8_t* dst, const std::uint8_t* src, std::size_t at, std::size_t len,
                 const std::uint8_t* held) {
  const std::size_t end = at + len;
  while (at < end) {
    const std::size_t piece = std::min(end, (at / 4096 + 1) * 4096) - at;
    if (held[at / 4096] != 0) {
      std::uint64_t any = 0;
      std::size_t i = 0;
      for (; i + 8 <= piece; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, src + at + i, 8);
        any |= w;
      }
      for (; i < piece; ++i) any |= src[at + i];
      if (any != 0) std::memcpy(dst + at, src + at, piece);
    }
    at += piece;
  }
}

// Copies a resident page's bytes into a zeroed buffer of the same size. A
// page whose rows are all in use and written is copied whole. Otherwise
// only what may be non-zero is: the row words, the cells of rows in use
// that are not cleared, and the tables. Rows past the row count and cleared
// rows are all zero, so the copy never faults in the cells of a tall blank
// screen only to write zeros over zeros. Every page buffer is a private
// anonymous mapping of its pool, so its pieces never populated read as zero.
void copyPageInto(const Page& p, std::uint8_t* buf, const page::PopulatedPieces& populated,
                  std::vector<std::uint8_t>& held) {
  const page::Layout l = Page::layout(p.capacity);
  // Spare rows are left out below, but a whole copy and the tables' copy
  // read past what is in use.
  const Page::WholeBuffer whole(p);
  std::size_t live = 0;
  for (std::size_t y = 0; y < p.size.rows; ++y) live += !p.getRow(y)->cleared();
  if (live == p.capacity.rows || l.total_size != p.memory_len) {
#ifdef MADV_POPULATE_WRITE
    // The copy writes every byte at once: fault the range in with one call.
    (void)::madvise(buf, p.memory_len, MADV_POPULATE_WRITE);
#endif
    std::memcpy(buf, p.memory, p.memory_len);
    return;
  }
  std::memcpy(buf, p.memory, l.cells_start);
  held.resize((p.memory_len + 4095) / 4096);
  populated.mark(p.memory, p.memory_len, held.data());
  const std::size_t row_bytes = std::size_t{p.capacity.cols} * sizeof(Cell);
  for (std::size_t y = 0; y < p.size.rows; ++y) {
    const page::Row* row = p.getRow(y);
    if (row->cleared()) continue;
    copyNonZero(buf, p.memory, row->cells().offset, row_bytes, held.data());
  }
  copyNonZero(buf, p.memory, l.meta_start, p.memory_len - l.meta_start, held.data());
}

}  // namespace

// A full copy of the list in a pool of its own: pages byte for byte
// (compressed ones as their blocks), every tracked pin tracked in the copy at
// the same place (map_to[i] for tracked_[i]). Used to build a resize aside.
Result<PageList> PageList::cloneAside(Pin** map_to) const {
  last_->settleTail();
  PageList c;
  // Standard buffers only for the pages that live in one: a page of its own
  // length gets its own mapping below, and a buffer made for it would only
  // be mapped and unmapped again (a widest grid is a page per few rows).
  std::size_t pooled = 0;
  for (const Node* n = first_; n != nullptr; n = n->next) pooled += n->owned == Node::Owned::pool;
  c.pool_ = KEL_TRY(MemoryPool::create(pooled));
  c.cols_ = cols_;
  c.rows_ = rows_;
  std::vector<std::pair<const Node*, Node*>> map;
  const page::PopulatedPieces populated;
  std::vector<std::uint8_t> held;
  for (const Node* n = first_; n != nullptr; n = n->next) {
    auto raw = c.pool_->nodes.create();
    if (!raw) return std::unexpected(Error::OutOfMemory);
    Node* m = new (*raw) Node{};
    std::uint8_t* buf;
    if (n->owned == Node::Owned::pool) {
      auto b = c.takePoolBuffer();
      if (!b) {
        c.pool_->nodes.destroy(m);
        return std::unexpected(Error::OutOfMemory);
      }
      buf = *b;
    } else {
      buf = static_cast<std::uint8_t*>(c.pool_->native.alloc(n->record.memory_len, 4096));
      if (buf == nullptr) {
        c.pool_->nodes.destroy(m);
        return std::unexpected(Error::OutOfMemory);
      }
    }
    m->record = n->record;
    m->record.memory = buf;
    m->owned = n->owned;
    m->serial = n->serial;
    if (n->compressed) {
      m->encoded = static_cast<std::uint8_t*>(std::malloc(n->encoded_len));
      if (m->encoded == nullptr) {
        c.appendNode(m);
        return std::unexpected(Error::OutOfMemory);
      }
      std::memcpy(m->encoded, n->encoded, n->encoded_len);
      m->encoded_len = n->encoded_len;
      m->planes = n->planes;
      m->compressed = true;
    } else {
      copyPageInto(n->record, buf, populated, held);
    }
    // A compressed page's buffer holds nothing until it is restored.
    if (m->compressed) page::poisonBytes(m->record.memory, m->record.memory_len);
    else poisonUnusedOf(*m);
    c.appendNode(m);
    map.emplace_back(n, m);
  }
  auto mapped = [&](const Node* n) -> Node* {
    for (auto& [from, to] : map)
      if (from == n) return to;
    KEL_UNREACHABLE();
  };
  c.page_size_ = page_size_;
  c.page_serial_ = page_serial_;
  c.page_serial_epoch_ = page_serial_epoch_;
  c.page_compression_ = page_compression_;
  c.grow_hint_next_ = grow_hint_next_;
  c.grow_hints_ = grow_hints_;
  c.limits_ = limits_;
  c.total_rows_ = total_rows_;
  c.viewport_ = viewport_;
  c.viewport_pin_row_offset_ = viewport_pin_row_offset_;
  for (std::size_t i = 0; i < tracked_len_; ++i) {
    Pin p = *tracked_[i];
    p.node = mapped(p.node);
    if (tracked_[i] == viewport_pin_) {
      PinSlot* s = KEL_TRY(c.allocPin());
      s->pin = p;
      c.viewport_pin_ = &s->pin;
      c.tracked_ = static_cast<Pin**>(c.pool_->aux.alloc(2 * sizeof(Pin*), alignof(Pin*)));
      if (c.tracked_ == nullptr) return std::unexpected(Error::OutOfMemory);
      c.tracked_cap_ = 2;
      c.tracked_[c.tracked_len_++] = c.viewport_pin_;
      map_to[i] = c.viewport_pin_;
    }
  }
  KEL_ASSERT(c.viewport_pin_ != nullptr);
  for (std::size_t i = 0; i < tracked_len_; ++i) {
    if (tracked_[i] == viewport_pin_) continue;
    Pin p = *tracked_[i];
    p.node = mapped(p.node);
    map_to[i] = KEL_TRY(c.trackPin(p));
  }
  return c;
}

// Takes the pages of a resized copy; the copy keeps the old pages and frees
// them when it goes. Every tracked pin takes the place of its counterpart.
void PageList::adopt(PageList& aside, Pin** map_to) {
  std::swap(pool_->nodes, aside.pool_->nodes);
  std::swap(pool_->pages, aside.pool_->pages);
  pool_->nodes.rebind(pool_->aux, pool_->aux);
  pool_->pages.rebind(pool_->native, pool_->aux);
  aside.pool_->nodes.rebind(aside.pool_->aux, aside.pool_->aux);
  aside.pool_->pages.rebind(aside.pool_->native, aside.pool_->aux);
  std::swap(first_, aside.first_);
  std::swap(last_, aside.last_);
  std::swap(page_size_, aside.page_size_);
  KEL_ASSERT(recycle_node_ == nullptr && aside.recycle_node_ == nullptr);
  page_serial_ = aside.page_serial_;
  page_serial_epoch_ = aside.page_serial_epoch_;
  page_compression_ = aside.page_compression_;
  grow_hint_next_ = aside.grow_hint_next_;
  grow_hints_ = aside.grow_hints_;
  limits_ = aside.limits_;
  total_rows_ = aside.total_rows_;
  viewport_ = aside.viewport_;
  viewport_pin_row_offset_ = aside.viewport_pin_row_offset_;
  cols_ = aside.cols_;
  rows_ = aside.rows_;
  for (std::size_t i = 0; i < tracked_len_; ++i) *tracked_[i] = *map_to[i];
  // The copy's own totals now describe the old pages it holds.
  aside.total_rows_ = 0;
}

// ---- integrity --------------------------------------------------------------

// As the page's walk, this one checks and never steers: its loops over
// pages and pins (each pin against every other) would only add edges and
// comparisons to every fuzz target that walks after each step.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("coverage"))), apply_to = function)
#endif

void PageList::assertIntegrity(bool check_pages) const {
  KEL_ASSERT(first_ != nullptr && last_ != nullptr);
  for (const Node* n = first_; n != last_; n = n->next) KEL_ASSERT(!n->stale_tail);
  last_->settleTail();
  KEL_ASSERT(first_->prev == nullptr && last_->next == nullptr);
  std::size_t rows = 0, bytes = 0;
  const Node* prev = nullptr;
  std::optional<page::PopulatedPieces> populated;
  for (const Node* n = first_; n != nullptr; n = n->next) {
    KEL_ASSERT(n->prev == prev);
    if (n->next == nullptr) KEL_ASSERT(n == last_);
    const Page& p = n->record;
    KEL_ASSERT(p.size.rows <= p.capacity.rows && p.size.cols <= p.capacity.cols);
    KEL_ASSERT(p.size.cols == cols_);
    KEL_ASSERT((n->owned == Node::Owned::pool) == (p.memory_len <= std_size));
    KEL_ASSERT(p.memory_len == Page::layout(p.capacity).total_size);
    rows += p.size.rows;
    bytes += n->memoryBytes();
    // Every buffer of the list is a private anonymous mapping of its pool.
    if (check_pages && !n->compressed) {
      if (!populated) populated.emplace();
      p.assertIntegrity(&*populated);
    }
    if (n->compressed) KEL_ASSERT(n->encoded != nullptr && n->encoded_len > 0);
    prev = n;
  }
  KEL_ASSERT(rows == total_rows_);
  KEL_ASSERT(total_rows_ >= rows_);
  KEL_ASSERT(bytes == page_size_);
  KEL_ASSERT(recycle_node_ == nullptr);
  KEL_ASSERT(isTracked(viewport_pin_));
  for (std::size_t i = 0; i < tracked_len_; ++i) {
    const Pin* pin = tracked_[i];
    bool found = false;
    for (const Node* n = first_; n != nullptr && !found; n = n->next) found = n == pin->node;
    KEL_ASSERT(found);
    KEL_ASSERT(pin->y < pin->node->rows());
    KEL_ASSERT(pin->x < pin->node->cols());
    for (std::size_t j = i + 1; j < tracked_len_; ++j) KEL_ASSERT(tracked_[j] != pin);
  }
  // The active area always has its rows.
  (void)activeTop();
}

#if defined(__clang__)
#pragma clang attribute pop
#endif

// ---- decoded history ----------------------------------------------------------

namespace {
// The most a single decoded history page may be estimated at under a budget.
constexpr std::size_t kHistoryPageBudgetCap = 33'554'432;
}  // namespace

Result<PageList::Node*> PageList::createHistoryPage(const Capacity& cap) {
  HistoryBudget* budget = allocationScopeBudget();
  if (budget == nullptr) budget = pool_->budget;
  if (budget != nullptr) {
    // Estimated before any memory is taken, so a damaged header asking for a
    // huge page is refused without touching the system.
    const std::uint64_t estimate = (std::uint64_t{cap.cols} + 1) * cap.rows * 8 +
                                   cap.grapheme_bytes + cap.string_bytes + cap.hyperlink_bytes;
    if (std::min(budget->native_limit, kHistoryPageBudgetCap) < estimate) {
      budget->refused = true;
      return std::unexpected(Error::OutOfMemory);
    }
  }
  std::size_t counted = 0;
  Node* n = KEL_TRY(allocNodeIn(pool_, cap, &counted));
  n->serial = page_serial_++;
  return n;
}

Result<void> PageList::prependPage(Node* node) {
  KEL_ASSERT(node != nullptr && node->prev == nullptr && node->next == nullptr);
  const std::size_t rows = node->rows();
  // A page of another width would break the list's geometry.
  if (rows == 0 || node->cols() != cols_) return std::unexpected(Error::InvalidPageDimensions);
  std::size_t new_total = 0;
  if (__builtin_add_overflow(total_rows_, rows, &new_total)) {
    return std::unexpected(Error::RowCountOverflow);
  }
  const std::size_t counted = node->memoryBytes();
  std::size_t new_size = 0;
  if (__builtin_add_overflow(page_size_, counted, &new_size)) {
    return std::unexpected(Error::PageSizeOverflow);
  }
  if (new_size > limits_.bytes.max()) return std::unexpected(Error::MaxSizeExceeded);
  if (new_total - rows_ > limits_.lines.max()) return std::unexpected(Error::MaxLinesExceeded);
  insertBefore(first_, node);
  page_size_ = new_size;
  total_rows_ = new_total;
  if (viewport_ == Viewport::pin && viewport_pin_row_offset_) *viewport_pin_row_offset_ += rows;
  page_compression_.markActivity();
  return {};
}

}  // namespace kel::terminal

#if defined(KEL_TEST_SEAMS)
namespace kel::terminal {
auto PageList::pageCompression() const -> const IncrementalCompressionState& { return page_compression_; }
auto PageList::activeRowOfForTest(const Pin& p) const -> std::size_t { return activeRowOf(p); }
}  // namespace kel::terminal
#endif
