// A pool that recycles fixed-size items without ever writing into them: an
// item handed back is handed out again exactly as its last user left it.
// The page list keeps two: one of list nodes and one of standard page
// buffers, which it hands back already returned to the system (so they read
// as zeros and cost no resident memory until used). The free list is grown
// ahead of need, so handing an item back never allocates. Owned by one page
// list, used on the thread that owns it.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

#include "base/assert.h"
#include "base/error.h"
#include "datastruct/allocator.h"

namespace kel::datastruct::untouched_pool {

// Items are raw storage of sizeof(T) bytes at `Alignment`; the pool never
// constructs or destroys a T (its users do, or treat it as bytes).
template <class T, std::size_t Alignment = alignof(T)>
class UntouchedPool {
 public:
  // Items come from `allocator`; the free list itself from `gpa`.
  explicit UntouchedPool(Allocator& allocator = heapAllocator(), Allocator& gpa = heapAllocator())
      : allocator_(&allocator), gpa_(&gpa) {}

  // A pool whose free list already holds n new items.
  static Result<UntouchedPool> initCapacity(std::size_t n, Allocator& allocator = heapAllocator(),
                                            Allocator& gpa = heapAllocator()) {
    UntouchedPool pool(allocator, gpa);
    // Items are made fresh only while the free list is empty, so take all n
    // before handing any back.
    for (std::size_t i = 0; i < n; ++i) {
      auto item = pool.create();
      if (!item) {
        pool.len_ = i;  // the destructor frees what was made
        return std::unexpected(item.error());
      }
      pool.free_[i] = *item;  // parked; counted as free once all are made
    }
    pool.len_ = n;
    return pool;
  }

  UntouchedPool(const UntouchedPool&) = delete;
  UntouchedPool& operator=(const UntouchedPool&) = delete;
  UntouchedPool(UntouchedPool&& o) noexcept
      : allocator_(o.allocator_), gpa_(o.gpa_), free_(o.free_), len_(o.len_), cap_(o.cap_), live_(o.live_) {
    o.free_ = nullptr;
    o.len_ = o.cap_ = o.live_ = 0;
  }
  UntouchedPool& operator=(UntouchedPool&& o) noexcept {
    if (this != &o) {
      release();
      allocator_ = o.allocator_;
      gpa_ = o.gpa_;
      free_ = o.free_;
      len_ = o.len_;
      cap_ = o.cap_;
      live_ = o.live_;
      o.free_ = nullptr;
      o.len_ = o.cap_ = o.live_ = 0;
    }
    return *this;
  }
  // Every item must be back: tearing a pool down with items out is a bug.
  ~UntouchedPool() { release(); }

  Result<T*> create() {
    if (len_ > 0) return free_[--len_];
    if (cap_ < live_ + 1) {
      std::size_t want = (live_ + 1) + (live_ + 1) / 2 + 16;
      auto** grown = static_cast<T**>(
          gpa_->remap(free_, cap_ * sizeof(T*), alignof(T*), want * sizeof(T*)));
      if (grown == nullptr) return fail(Error::OutOfMemory);
      free_ = grown;
      cap_ = want;
    }
    void* raw = allocator_->alloc(sizeof(T), Alignment);
    if (raw == nullptr) return fail(Error::OutOfMemory);
    ++live_;
    return static_cast<T*>(raw);
  }

  void destroy(T* item) {
    KEL_ASSERT(item != nullptr);
    KEL_ASSERT(len_ < cap_ && len_ < live_);
    free_[len_++] = item;
  }

  // Frees an item that is out (not on the free list) straight to the
  // allocator; the pool no longer counts it.
  void discard(T* item) {
    KEL_ASSERT(item != nullptr && live_ > len_);
    allocator_->free(item, sizeof(T), Alignment);
    --live_;
  }

  // Frees one item of the free list; false when the free list is empty.
  bool trimOne() {
    if (len_ == 0) return false;
    allocator_->free(free_[--len_], sizeof(T), Alignment);
    --live_;
    return true;
  }

  // Points the pool at other allocators of the same kind (used when pools
  // change owners).
  void rebind(Allocator& allocator, Allocator& gpa) {
    allocator_ = &allocator;
    gpa_ = &gpa;
  }

  std::size_t live() const { return live_; }
  std::size_t freeCount() const { return len_; }
  std::size_t freeCapacity() const { return cap_; }

 private:
  static std::unexpected<Error> fail(Error e) { return std::unexpected(e); }

  void release() {
    KEL_ASSERT(len_ == live_);
    for (std::size_t i = 0; i < len_; ++i) allocator_->free(free_[i], sizeof(T), Alignment);
    if (free_ != nullptr) gpa_->free(free_, cap_ * sizeof(T*), alignof(T*));
    free_ = nullptr;
    len_ = cap_ = live_ = 0;
  }

  Allocator* allocator_;
  Allocator* gpa_;
  T** free_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  std::size_t live_ = 0;
};

}  // namespace kel::datastruct::untouched_pool
