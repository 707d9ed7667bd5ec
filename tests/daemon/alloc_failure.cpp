// The replaced global operator new/delete family behind alloc_failure.h.
// Every form hands out malloc'd (or aligned_alloc'd) memory and every delete
// frees it, so sized, aligned and nothrow forms pair whichever the caller uses.
// Compiled alone (tests/daemon/CMakeLists.txt gives it options of its own):
// gcc cannot see that these news and deletes pair.
#include "daemon/alloc_failure.h"

#include <cstdlib>
#include <new>

namespace kel::test::alloc_failure {

thread_local bool t_armed = false;
thread_local bool t_fired = false;
thread_local std::uint64_t t_left = 0;
thread_local std::int64_t t_live = 0;

void arm(std::uint64_t nth) {
  t_left = nth;
  t_live = 0;
  t_fired = false;
  t_armed = true;
}

void disarm() { t_armed = false; }

bool fired() { return t_fired; }

std::int64_t live() { return t_live; }

// Whether this allocation is the one to fail; counts it otherwise.
bool failNow() {
  if (!t_armed) return false;
  if (!t_fired && --t_left == 0) {
    t_fired = true;
    return true;
  }
  ++t_live;
  return false;
}

void* allocate(std::size_t n, std::size_t alignment) {
  if (failNow()) return nullptr;
  if (n == 0) n = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(n);
  } else if (::posix_memalign(&p, alignment, n) != 0) {
    p = nullptr;
  }
  if (p == nullptr && t_armed) --t_live;
  return p;
}

void release(void* p) {
  if (p == nullptr) return;
  if (t_armed) --t_live;
  std::free(p);
}

void* allocateOrThrow(std::size_t n, std::size_t alignment) {
  if (void* p = allocate(n, alignment)) return p;
  throw std::bad_alloc();
}

}  // namespace kel::test::alloc_failure

// The operators live at global scope, outside every namespace, as the
// language asks of a replacement.
namespace af = kel::test::alloc_failure;

void* operator new(std::size_t n) { return af::allocateOrThrow(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return af::allocateOrThrow(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) { return af::allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return af::allocateOrThrow(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return af::allocate(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return af::allocate(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return af::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return af::allocate(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { af::release(p); }
void operator delete[](void* p) noexcept { af::release(p); }
void operator delete(void* p, std::size_t) noexcept { af::release(p); }
void operator delete[](void* p, std::size_t) noexcept { af::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { af::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { af::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { af::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { af::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { af::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { af::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { af::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { af::release(p); }
