// The stack a thread really runs on, read from inside it: a component's
// callback that runs on the component's own thread records it, and the test
// compares it with the size the thread was meant to get.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>

namespace kel::test {

struct ThreadStack {
  std::atomic<std::size_t> stack{0};
  std::atomic<std::size_t> guard{0};

  // Records the calling thread's stack and guard sizes (the first call wins).
  void recordHere() {
    if (stack.load() != 0) return;
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return;
    std::size_t s = 0, g = 0;
    ::pthread_attr_getstacksize(&attr, &s);
    ::pthread_attr_getguardsize(&attr, &g);
    ::pthread_attr_destroy(&attr);
    guard.store(g);
    stack.store(s);
  }
  bool recorded() const { return stack.load() != 0; }
};

}  // namespace kel::test
