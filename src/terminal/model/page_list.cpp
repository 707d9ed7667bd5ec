#include "terminal/model/page_list.h"

#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "base/assert.h"
#include "base/errno_error.h"
#include "terminal/primitives/compress/lz4.h"
#include "terminal/primitives/engine_log.h"

namespace kel::terminal {

using page::Capacity;
using page::Page;
using page::Cell;

namespace {

struct alignas(4096) PageBuffer {
  std::uint8_t bytes[page::kStdSize];
};
static_assert(sizeof(PageBuffer) == page::kStdSize);

Error errnoError(int e) { return errno_error::fromErrno(errno_error::Family::memory, e); }

// Gives a range's memory back to the system; it stays mapped and reads as
// zeros. Logs and returns false on failure.
bool decommit(std::uint8_t* p, std::size_t len) {
  KEL_ASSERT(len > 0 && len % 4096 == 0);
  if (::madvise(p, len, MADV_DONTNEED) == 0) return true;
  engine_log::log(engine_log::Level::warn, "terminal_mem", "madvise(DONTNEED) failed err={}",
                  engine_log::errorText(errnoError(errno)));
  return false;
}

std::size_t roundPage(std::size_t n) { return (n + 4095) / 4096 * 4096; }

}  // namespace

// ---- memory pool ----------------------------------------------------------

struct PageList::PinSlot {
  Pin pin;
  PinSlot* next_free = nullptr;
};

struct PageList::MemoryPool {
  // Meters auxiliary bytes (small allocations) and forwards to the heap.
  class Auxiliary final : public datastruct::Allocator {
   public:
    explicit Auxiliary(MemoryPool* p) : pool_(p) {}
    void* alloc(std::size_t n, std::size_t a) override {
      if (!pool_->charge(false, n)) return nullptr;
      return datastruct::heapAllocator().alloc(n, a);
    }
    bool resize(void* p, std::size_t o, std::size_t a, std::size_t n) override {
      if (n > o && !pool_->charge(false, n - o)) return false;
      return datastruct::heapAllocator().resize(p, o, a, n);
    }
    void* remap(void* p, std::size_t o, std::size_t a, std::size_t n) override {
      if (n > o && !pool_->charge(false, n - o)) return nullptr;
      return datastruct::heapAllocator().remap(p, o, a, n);
    }
    void free(void* p, std::size_t n, std::size_t a) override {
      datastruct::heapAllocator().free(p, n, a);
    }

   private:
    MemoryPool* pool_;
  };

  // Meters native bytes and forwards to the system: one anonymous mapping
  // per allocation, unmapped on free. The last few freed mappings are kept
  // and handed out again, zeroed, for an allocation of the same length: a
  // page that grew past the standard size is freed and made again at the
  // same length over and over as history scrolls, and a fresh mapping would
  // fault in every one of its pages again.
  class Native final : public datastruct::Allocator {
   public:
    explicit Native(MemoryPool* p) : pool_(p) {}
    Native(const Native&) = delete;
    Native& operator=(const Native&) = delete;
    ~Native() override {
      for (std::size_t i = 0; i < kept_len_; ++i) ::munmap(kept_[i].p, kept_[i].len);
    }
    void* alloc(std::size_t n, std::size_t a) override {
      KEL_ASSERT(a <= 4096);
      if (!pool_->charge(true, n)) return nullptr;
      const std::size_t len = roundPage(n);
      for (std::size_t i = kept_len_; i-- > 0;) {
        if (kept_[i].len != len) continue;
        void* p = kept_[i].p;
        kept_[i] = kept_[--kept_len_];
        std::memset(p, 0, len);
        return p;
      }
      void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      return p == MAP_FAILED ? nullptr : p;
    }
    bool resize(void*, std::size_t o, std::size_t, std::size_t n) override {
      return roundPage(n) <= roundPage(o);
    }
    void* remap(void* p, std::size_t o, std::size_t a, std::size_t n) override {
      return resize(p, o, a, n) ? p : nullptr;
    }
    void free(void* p, std::size_t n, std::size_t) override {
      if (p == nullptr || n == 0) return;
      const std::size_t len = roundPage(n);
      if (len > kKeepMaxLen) {
        ::munmap(p, len);
        return;
      }
      if (kept_len_ == kKeep) {  // the oldest goes back to the system
        ::munmap(kept_[0].p, kept_[0].len);
        std::memmove(&kept_[0], &kept_[1], (kKeep - 1) * sizeof(Kept));
        --kept_len_;
      }
      kept_[kept_len_++] = Kept{p, len};
    }

   private:
    static constexpr std::size_t kKeep = 2;
    static constexpr std::size_t kKeepMaxLen = std::size_t{4} << 20;
    struct Kept {
      void* p;
      std::size_t len;
    };
    MemoryPool* pool_;
    Kept kept_[kKeep] = {};
    std::size_t kept_len_ = 0;
  };

  // A charge goes to the thread's scope budget and to the pool's own budget
  // (none for every pool of this system); it is never given back.
  bool charge(bool native, std::size_t amount) {
    HistoryBudget* scope = allocationScopeBudget();
    if (scope != nullptr && !(native ? scope->chargeNative(amount) : scope->chargeAuxiliary(amount)))
      return false;
    if (budget != nullptr && budget != scope &&
        !(native ? budget->chargeNative(amount) : budget->chargeAuxiliary(amount)))
      return false;
    return true;
  }

  MemoryPool() : aux(this), native(this), nodes(aux, aux), pages(native, aux) {}
  ~MemoryPool() {
    while (pin_chunks != nullptr) {
      auto* next = *reinterpret_cast<void**>(pin_chunks);
      aux.free(pin_chunks, kPinChunkBytes, alignof(PinSlot));
      pin_chunks = next;
    }
  }

  static constexpr std::size_t kPinsPerChunk = 64;
  static constexpr std::size_t kPinChunkBytes = sizeof(PinSlot) * (kPinsPerChunk + 1);

  Result<void> growPins() {
    void* chunk = aux.alloc(kPinChunkBytes, alignof(PinSlot));
    if (chunk == nullptr) return std::unexpected(Error::OutOfMemory);
    // The first slot's room links the chunks; the rest are pins.
    *reinterpret_cast<void**>(chunk) = pin_chunks;
    pin_chunks = chunk;
    auto* slots = reinterpret_cast<PinSlot*>(chunk) + 1;
    for (std::size_t i = 0; i < kPinsPerChunk; ++i) {
      new (&slots[i]) PinSlot{};
      slots[i].next_free = pin_free;
      pin_free = &slots[i];
    }
    return {};
  }

  static Result<MemoryPool*> create(std::size_t preheat) {
    if (HistoryBudget* scope = allocationScopeBudget()) {
      if (!scope->chargeAuxiliary(sizeof(MemoryPool))) return std::unexpected(Error::OutOfMemory);
    }
    auto* p = new (std::nothrow) MemoryPool();
    if (p == nullptr) return std::unexpected(Error::OutOfMemory);
    auto fail = [&]() -> Result<MemoryPool*> {
      delete p;
      return std::unexpected(Error::OutOfMemory);
    };
    {
      auto n = p->nodes.create();
      if (!n) return fail();
      p->nodes.destroy(*n);
    }
    std::vector<PageBuffer*> bufs;
    for (std::size_t i = 0; i < preheat; ++i) {
      auto b = p->pages.create();
      if (!b) {
        for (auto* x : bufs) p->pages.destroy(x);
        return fail();
      }
      bufs.push_back(*b);
    }
    for (auto* x : bufs) p->pages.destroy(x);
    if (!p->growPins()) return fail();
    return p;
  }

  HistoryBudget* budget = nullptr;
  Auxiliary aux;
  Native native;
  datastruct::untouched_pool::UntouchedPool<Node, 8> nodes;
  datastruct::untouched_pool::UntouchedPool<PageBuffer, 4096> pages;
  void* pin_chunks = nullptr;
  PinSlot* pin_free = nullptr;
};

std::size_t PageList::poolFreePages() const { return pool_->pages.freeCount(); }
std::size_t PageList::poolLivePages() const { return pool_->pages.live(); }

Result<PageList::PinSlot*> PageList::allocPin() {
  if (pool_->pin_free == nullptr) KEL_TRY_VOID(pool_->growPins());
  PinSlot* s = pool_->pin_free;
  pool_->pin_free = s->next_free;
  s->next_free = nullptr;
  return s;
}

void PageList::freePin(Pin* p) {
  auto* s = reinterpret_cast<PinSlot*>(p);
  s->pin = Pin{};
  s->next_free = pool_->pin_free;
  pool_->pin_free = s;
}

// ---- nodes ------------------------------------------------------------------

page::Page& PageList::Node::restore() {
  if (!compressed) return record;
  KEL_ASSERT(record.memory_len > 0 && record.memory_len % 4096 == 0);
  auto r = compress::lz4::decompress({encoded, encoded_len}, {record.memory, record.memory_len});
  if (!r) {
    engine_log::log(engine_log::Level::err, "page_list", "failed to restore compressed page err={}",
                    engine_log::errorText(r.error()));
    KEL_ASSERT(!"compressed page cannot be restored");
  }
  std::free(encoded);
  encoded = nullptr;
  encoded_len = 0;
  compressed = false;
  return record;
}

void PageList::Node::dropCompressed() {
  if (!compressed) return;
  std::free(encoded);
  encoded = nullptr;
  encoded_len = 0;
  compressed = false;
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

Capacity initialCapacityFor(std::uint16_t cols) {
  auto c = page::kStdCapacity.adjust(cols);
  if (c) return *c;
  Capacity cap = page::kStdCapacity;
  cap.cols = cols;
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
  PageList l;
  l.pool_ = KEL_TRY(MemoryPool::create(4));
  l.cols_ = opts.cols;
  l.rows_ = opts.rows;
  KEL_TRY_VOID(l.initPages(opts.cols, opts.rows, &l.first_, &l.last_, &l.page_size_));
  l.limits_.bytes.explicit_ = opts.max_size.value_or(kMaxUsize);
  l.limits_.bytes.min = Limits::minMaxSize(opts.cols, opts.rows);
  l.limits_.lines.explicit_ = opts.max_lines.value_or(kMaxUsize);
  l.limits_.lines.min = Limits::minMaxLines(opts.cols);
  auto* tracked = static_cast<Pin**>(l.pool_->aux.alloc(2 * sizeof(Pin*), alignof(Pin*)));
  if (tracked == nullptr) return std::unexpected(Error::OutOfMemory);
  l.tracked_ = tracked;
  l.tracked_cap_ = 2;
  PinSlot* vp = KEL_TRY(l.allocPin());
  vp->pin = Pin{l.first_, 0, 0, false};
  l.viewport_pin_ = &vp->pin;
  l.tracked_[l.tracked_len_++] = l.viewport_pin_;
  l.total_rows_ = opts.rows;
  l.page_compression_.reset();
  return l;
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
    n->record.size.rows = static_cast<std::uint16_t>(std::min<std::size_t>(remaining, cap.rows));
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
    if (!decommit(buf, std_size)) std::memset(buf, 0, std_size);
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
  std::size_t counted = node->owned == Node::Owned::pool ? std_size : node->record.memory_len;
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
  n->record.size.rows = 0;
  return n;
}

Result<PageList::Node*> PageList::createPage(const Capacity& cap) {
  auto l = Page::layout(cap);
  const std::size_t len = l.total_size;
  Node* n = nullptr;
  if (recycle_node_ != nullptr && len <= std_size) {
    n = std::exchange(recycle_node_, nullptr);
    // A standard buffer is zero beyond its page's length.
    std::memset(n->record.memory, 0, n->record.memory_len);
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
  n->record.size.rows = 0;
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
  const std::size_t r = stdRowsFor(cols_);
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
  while (pool_->pages.live() > n && pool_->pages.trimOne()) {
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
      pool_->pages.destroy(reinterpret_cast<PageBuffer*>(scratch));
    } else {
      pool_->native.free(scratch, len, 4096);
    }
  };
  auto block = compress::lz4::compress({p.memory, len}, {scratch, len - 33});
  if (!block) {
    written = len - 33;
    releaseScratch();
    return;
  }
  written = *block;
  auto* encoded = static_cast<std::uint8_t*>(std::malloc(*block));
  if (encoded == nullptr) {
    releaseScratch();
    return;
  }
  std::memcpy(encoded, scratch, *block);
  releaseScratch();
  if (!decommit(p.memory, len)) {
    std::free(encoded);
    return;
  }
  node->encoded = encoded;
  node->encoded_len = *block;
  node->compressed = true;
}

// ---- pins -------------------------------------------------------------------

Result<PageList::Pin*> PageList::trackPin(const Pin& p) {
  PinSlot* s = KEL_TRY(allocPin());
  if (tracked_len_ == tracked_cap_) {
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

std::variant<PageList::Pin, PageList::Pin::Overflow> PageList::Pin::downOverflow(std::size_t n) const {
  std::size_t below = node->rows() - y - 1;
  if (below >= n) return Pin{node, static_cast<std::uint16_t>(y + n), x, false};
  n -= below;
  Node* cur = node;
  for (Node* nx = node->next; nx != nullptr; nx = nx->next) {
    cur = nx;
    if (nx->rows() >= n) {
      std::uint16_t cx = std::min<std::uint16_t>(x, nx->cols() - 1);
      return Pin{nx, static_cast<std::uint16_t>(n - 1), cx, false};
    }
    n -= nx->rows();
  }
  std::uint16_t cx = std::min<std::uint16_t>(x, cur->cols() - 1);
  std::uint16_t ly = cur->rows() > 0 ? cur->rows() - 1 : 0;
  return Overflow{Pin{cur, ly, cx, false}, n};
}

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
      auto r = tl.downOverflow(rows_ - 1);
      auto* p = std::get_if<Pin>(&r);
      KEL_ASSERT(p != nullptr);
      p->x = static_cast<std::uint16_t>(p->node->cols() - 1);
      return *p;
    }
    case point::Tag::history: {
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
  if (!p || pt.coord.x >= p->node->cols()) return std::nullopt;
  p->x = pt.coord.x;
  return p;
}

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

PageList::RowIterator PageList::rowIterator(Direction dir, const point::Point& tl,
                                            std::optional<point::Point> bl) const {
  RowIterator r;
  r.page_it = pageIterator(dir, tl, bl);
  r.chunk = r.page_it.next();
  if (r.chunk) r.offset = dir == Direction::right_down ? r.chunk->start : r.chunk->end - 1;
  return r;
}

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

void PageList::fixupViewport(std::size_t removed) {
  viewport_pin_->garbage = false;
  switch (viewport_) {
    case Viewport::active:
      return;
    case Viewport::top:
      if (pinIsActive(Pin{first_, 0, 0, false})) viewport_ = Viewport::active;
      return;
    case Viewport::pin:
      if (pinIsActive(*viewport_pin_)) {
        viewport_ = Viewport::active;
      } else if (viewport_pin_row_offset_) {
        if (*viewport_pin_row_offset_ < removed) viewport_ = Viewport::top;
        else *viewport_pin_row_offset_ -= removed;
      }
      return;
  }
}

// ---- copies for resizing ------------------------------------------------------

// A full copy of the list in a pool of its own: pages byte for byte
// (compressed ones as their blocks), every tracked pin tracked in the copy at
// the same place (map_to[i] for tracked_[i]). Used to build a resize aside.
Result<PageList> PageList::cloneAside(Pin** map_to) const {
  last_->settleTail();
  PageList c;
  c.pool_ = KEL_TRY(MemoryPool::create(pageCount()));
  c.cols_ = cols_;
  c.rows_ = rows_;
  std::vector<std::pair<const Node*, Node*>> map;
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
      m->compressed = true;
    } else {
#ifdef MADV_POPULATE_WRITE
      // The copy writes every byte at once: fault the range in with one call.
      (void)::madvise(buf, n->record.memory_len, MADV_POPULATE_WRITE);
#endif
      std::memcpy(buf, n->record.memory, n->record.memory_len);
    }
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

void PageList::assertIntegrity(bool check_pages) const {
  KEL_ASSERT(first_ != nullptr && last_ != nullptr);
  for (const Node* n = first_; n != last_; n = n->next) KEL_ASSERT(!n->stale_tail);
  last_->settleTail();
  KEL_ASSERT(first_->prev == nullptr && last_->next == nullptr);
  std::size_t rows = 0, bytes = 0;
  const Node* prev = nullptr;
  for (const Node* n = first_; n != nullptr; n = n->next) {
    KEL_ASSERT(n->prev == prev);
    if (n->next == nullptr) KEL_ASSERT(n == last_);
    const Page& p = n->record;
    KEL_ASSERT(p.size.rows <= p.capacity.rows && p.size.cols <= p.capacity.cols);
    KEL_ASSERT(p.size.cols == cols_);
    KEL_ASSERT((n->owned == Node::Owned::pool) == (p.memory_len <= std_size));
    KEL_ASSERT(p.memory_len == Page::layout(p.capacity).total_size);
    rows += p.size.rows;
    bytes += n->owned == Node::Owned::pool ? std_size : p.memory_len;
    if (check_pages && !n->compressed) p.assertIntegrity();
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
  const std::size_t counted = node->owned == Node::Owned::pool ? std_size : node->record.memory_len;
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

// ---- builder ------------------------------------------------------------------

Result<PageList::Builder> PageList::Builder::init(const Options& opts) {
  KEL_ASSERT(opts.cols > 0 && opts.rows > 0);
  Builder b;
  b.pool_ = KEL_TRY(MemoryPool::create(4));
  b.options_ = opts;
  return b;
}

PageList::Builder::Builder(Builder&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)),
      first_(std::exchange(o.first_, nullptr)),
      last_(std::exchange(o.last_, nullptr)),
      page_serial_(o.page_serial_),
      page_size_(std::exchange(o.page_size_, 0)),
      options_(o.options_),
      finished_(o.finished_) {}

PageList::Builder::~Builder() {
  if (finished_ || pool_ == nullptr) return;
  while (first_ != nullptr) {
    Node* n = first_;
    first_ = n->next;
    destroyNodeIn(pool_, n, &page_size_);
  }
  last_ = nullptr;
  delete pool_;
  pool_ = nullptr;
}

Result<PageList::Node*> PageList::Builder::allocatePage(const Capacity& cap) {
  KEL_ASSERT(!finished_);
  Capacity want = cap;
  if (Page::layoutSizeUnchecked(cap) < std_size) {
    if (auto fitted = cap.fitRows(std_size); fitted && fitted->rows > cap.rows) want = *fitted;
  }
  std::size_t counted = 0;
  Node* n = KEL_TRY(allocNodeIn(pool_, want, &counted));
  n->serial = page_serial_++;
  page_size_ += counted;
  n->prev = last_;
  if (last_ != nullptr) last_->next = n;
  else first_ = n;
  last_ = n;
  return n;
}

Result<PageList> PageList::Builder::finish() {
  KEL_ASSERT(!finished_);
  if (first_ == nullptr) return std::unexpected(Error::NoPages);
  std::size_t total = 0;
  for (Node* n = first_; n != nullptr; n = n->next) {
    if (n->rows() == 0 || n->cols() == 0 || n->cols() != options_.cols) {
      return std::unexpected(Error::InvalidPageDimensions);
    }
    total += n->rows();
  }
  if (total < options_.rows) return std::unexpected(Error::InsufficientRows);

  // What can fail is taken before anything is handed over.
  auto* tracked = static_cast<Pin**>(pool_->aux.alloc(2 * sizeof(Pin*), alignof(Pin*)));
  if (tracked == nullptr) return std::unexpected(Error::OutOfMemory);
  if (pool_->pin_free == nullptr && !pool_->growPins()) {
    pool_->aux.free(tracked, 2 * sizeof(Pin*), alignof(Pin*));
    return std::unexpected(Error::OutOfMemory);
  }
  PageList l;
  l.pool_ = std::exchange(pool_, nullptr);
  l.first_ = std::exchange(first_, nullptr);
  l.last_ = std::exchange(last_, nullptr);
  l.page_serial_ = page_serial_;
  l.page_size_ = std::exchange(page_size_, 0);
  l.cols_ = options_.cols;
  l.rows_ = options_.rows;
  l.limits_.bytes.explicit_ = options_.max_size.value_or(kMaxUsize);
  l.limits_.bytes.min = Limits::minMaxSize(options_.cols, options_.rows);
  l.limits_.lines.explicit_ = options_.max_lines.value_or(kMaxUsize);
  l.limits_.lines.min = Limits::minMaxLines(options_.cols);
  l.tracked_ = tracked;
  l.tracked_cap_ = 2;
  PinSlot* vp = *l.allocPin();
  vp->pin = Pin{l.first_, 0, 0, false};
  l.viewport_pin_ = &vp->pin;
  l.tracked_[l.tracked_len_++] = l.viewport_pin_;
  l.total_rows_ = total;
  l.viewport_ = Viewport::active;
  finished_ = true;
  return l;
}

}  // namespace kel::terminal
