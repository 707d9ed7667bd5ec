// The allocator interface of the small containers that need one: a request
// may be refused (the caller sees out of memory) and a wrapper can tell a
// refused request from real exhaustion. Used on whichever thread owns the
// container; nothing here locks.
#pragma once

#include <cstddef>

namespace kel::datastruct {

class Allocator {
 public:
  virtual ~Allocator() = default;
  // nullptr when the request cannot be met.
  virtual void* alloc(std::size_t n, std::size_t alignment) = 0;
  // Grows or shrinks in place; false when it cannot (the block is unchanged).
  virtual bool resize(void* p, std::size_t old_n, std::size_t alignment, std::size_t n) = 0;
  // Moves the block when it cannot grow in place; nullptr when it cannot (the
  // block is unchanged).
  virtual void* remap(void* p, std::size_t old_n, std::size_t alignment, std::size_t n) = 0;
  virtual void free(void* p, std::size_t n, std::size_t alignment) = 0;
};

// The process heap behind the Allocator interface.
Allocator& heapAllocator();

}  // namespace kel::datastruct
