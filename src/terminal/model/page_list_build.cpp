// Building a page list from pages made elsewhere (a snapshot restore): the
// builder's own pool, page allocation and the finished list.
#include "terminal/model/page_pool.h"

#include <utility>

#include "base/assert.h"

namespace kel::terminal {

using page::Capacity;
using page::Page;

// ---- builder ------------------------------------------------------------------

Result<PageList::Builder> PageList::Builder::init(const Options& opts) {
  KEL_ASSERT(opts.cols > 0 && opts.rows > 0);
  Builder b;
  b.pool_ = KEL_TRY(MemoryPool::create(4));
  b.options_ = opts;
  return b;
}

// The source is left with a null pool, which makes its destructor return at once; pages and pool
// thus have one owner.
PageList::Builder::Builder(Builder&& o) noexcept
    : pool_(std::exchange(o.pool_, nullptr)),
      first_(std::exchange(o.first_, nullptr)),
      last_(std::exchange(o.last_, nullptr)),
      page_serial_(o.page_serial_),
      page_size_(std::exchange(o.page_size_, 0)),
      options_(o.options_),
      finished_(o.finished_) {}

PageList::Builder::~Builder() {
  // A failed finish() leaves `finished_` false, so its pages are still freed here.
  if (finished_ || pool_ == nullptr) return;
  while (first_ != nullptr) {
    Node* n = first_;
    // The link is read before the node is destroyed. The pool goes last because the nodes are
    // given back to it.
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
    // Rows are only ever raised: a capacity whose fitted row count is no larger, or whose layout
    // already reaches the standard size, is used as given.
    if (auto fitted = cap.fitRows(std_size); fitted && fitted->rows > cap.rows) want = *fitted;
  }
  std::size_t counted = 0;
  Node* n = KEL_TRY(allocNodeIn(pool_, want, &counted));
  // Taken only once the allocation succeeded, so a failure uses up no serial and leaves the chain
  // unchanged.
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
  // With `rows` 24, pages of 10 and 13 rows total 23 and are refused, since the active area could
  // not be filled.
  if (total < options_.rows) return std::unexpected(Error::InsufficientRows);

  // What can fail is taken before anything is handed over.
  auto* tracked = static_cast<Pin**>(pool_->aux.alloc(2 * sizeof(Pin*), alignof(Pin*)));
  if (tracked == nullptr) return std::unexpected(Error::OutOfMemory);
  // Secures a free pin slot now, because the allocPin() result below is dereferenced unchecked.
  if (pool_->pin_free == nullptr && !pool_->growPins()) {
    pool_->aux.free(tracked, 2 * sizeof(Pin*), alignof(Pin*));
    return std::unexpected(Error::OutOfMemory);
  }
  PageList l;
  l.pool_ = std::exchange(pool_, nullptr);
  l.first_ = std::exchange(first_, nullptr);
  l.last_ = std::exchange(last_, nullptr);
  // Carried over so that pages the list adds later get serials above those of the restored ones.
  l.page_serial_ = page_serial_;
  l.page_size_ = std::exchange(page_size_, 0);
  l.cols_ = options_.cols;
  l.rows_ = options_.rows;
  l.limits_.bytes.explicit_ = options_.max_size.value_or(kMaxUsize);
  // Limit::max() takes the larger of the two, so a `max_size` of 0 still yields this minimum.
  l.limits_.bytes.min = Limits::minMaxSize(options_.cols, options_.rows);
  l.limits_.lines.explicit_ = options_.max_lines.value_or(kMaxUsize);
  l.limits_.lines.min = Limits::minMaxLines(options_.cols);
  l.tracked_ = tracked;
  l.tracked_cap_ = 2;
  PinSlot* vp = *l.allocPin();
  // The pin needs a valid place even though the viewport follows the active area, so it starts at
  // the top row.
  vp->pin = Pin{l.first_, 0, 0, false};
  l.viewport_pin_ = &vp->pin;
  l.tracked_[l.tracked_len_++] = l.viewport_pin_;
  l.total_rows_ = total;
  l.viewport_ = Viewport::active;
  finished_ = true;
  return l;
}

}  // namespace kel::terminal
