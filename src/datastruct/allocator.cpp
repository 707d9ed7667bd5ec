/*
 * Serves the Allocator interface from aligned, non-throwing operator new and delete, so exhaustion
 * comes back as a null pointer; resize accepts only shrinking, and growth goes through remap,
 * which allocates, copies and frees.
 */
#include "datastruct/allocator.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kel::datastruct {
namespace {

class HeapAllocator final : public Allocator {
 public:
  void* alloc(std::size_t n, std::size_t alignment) override {
    return ::operator new(n == 0 ? 1 : n, std::align_val_t{alignment}, std::nothrow);
  }
  bool resize(void*, std::size_t old_n, std::size_t, std::size_t n) override {
    return n <= old_n;
  }
  void* remap(void* p, std::size_t old_n, std::size_t alignment, std::size_t n) override {
    if (n <= old_n) return p;
    void* q = alloc(n, alignment);
    if (q == nullptr) return nullptr;
    if (old_n != 0) std::memcpy(q, p, old_n);
    // Freed only after the copy, so a failed allocation above leaves the caller's block intact.
    free(p, old_n, alignment);
    return q;
  }
  void free(void* p, std::size_t, std::size_t alignment) override {
    ::operator delete(p, std::align_val_t{alignment});
  }
};

}  // namespace

Allocator& heapAllocator() {
  static HeapAllocator heap;
  return heap;
}

}  // namespace kel::datastruct
