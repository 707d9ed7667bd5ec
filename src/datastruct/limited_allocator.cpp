/*
 * Checks the size of a request against the limit before handing it to the child allocator, and
 * records a refusal in a flag.
 */
#include "datastruct/limited_allocator.h"

namespace kel::datastruct::limited_allocator {

bool LimitedAllocator::refuse(std::size_t n) {
  if (n <= limit_) return false;
  limit_exceeded_ = true;
  return true;
}

void* LimitedAllocator::alloc(std::size_t n, std::size_t alignment) {
  if (refuse(n)) return nullptr;
  return child_.alloc(n, alignment);
}

bool LimitedAllocator::resize(void* p, std::size_t old_n, std::size_t alignment, std::size_t n) {
  if (refuse(n)) return false;
  return child_.resize(p, old_n, alignment, n);
}

void* LimitedAllocator::remap(void* p, std::size_t old_n, std::size_t alignment, std::size_t n) {
  // n is the new total size, not the growth; a refusal leaves the old block untouched, as the
  // interface promises.
  if (refuse(n)) return nullptr;
  return child_.remap(p, old_n, alignment, n);
}

void LimitedAllocator::free(void* p, std::size_t n, std::size_t alignment) {
  child_.free(p, n, alignment);
}

}  // namespace kel::datastruct::limited_allocator
