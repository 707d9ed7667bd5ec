// An allocator wrapper that refuses any single request larger than a limit,
// so that a decoder fed by outside bytes cannot ask for unbounded memory. The
// limit bounds each request, not the sum of live blocks; `limitExceeded` lets
// the caller tell a refused oversized request from real exhaustion. Used by
// glyph payload decoding and by freezing the resurrect seed, on the thread
// that owns the decoder.
#pragma once

#include <cstddef>

#include "datastruct/allocator.h"

namespace kel::datastruct::limited_allocator {

class LimitedAllocator final : public Allocator {
 public:
  LimitedAllocator(Allocator& child, std::size_t limit) : child_(child), limit_(limit) {}

  void* alloc(std::size_t n, std::size_t alignment) override;
  bool resize(void* p, std::size_t old_n, std::size_t alignment, std::size_t n) override;
  void* remap(void* p, std::size_t old_n, std::size_t alignment, std::size_t n) override;
  void free(void* p, std::size_t n, std::size_t alignment) override;

  std::size_t limit() const { return limit_; }
  bool limitExceeded() const { return limit_exceeded_; }

 private:
  bool refuse(std::size_t n);

  Allocator& child_;
  std::size_t limit_;
  bool limit_exceeded_ = false;
};

}  // namespace kel::datastruct::limited_allocator
