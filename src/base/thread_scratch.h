// A scratch object per thread, made by the thread's first call and kept
// until the thread ends. A large `static thread_local` array is part of the
// static TLS block, which the loader zeroes for every process and libc for
// every thread as it starts, whether the code using it ever runs or not;
// this costs one allocation in the threads that use it and nothing in the
// others. Used by decoders and readers whose calls must not allocate once
// warm. Any thread; the object belongs to the calling thread alone.
#pragma once

#include <memory>
#include <new>

#include "base/error.h"

namespace kel::thread_scratch {

// The calling thread's `T` (value-initialised once), or OutOfMemory. `Tag`
// keeps two callers' scratch apart when their types happen to match.
template <class T, class Tag>
Result<T*> get() {
  static thread_local std::unique_ptr<T> p;
  if (!p) {
    p.reset(new (std::nothrow) T());
    if (!p) return fail(Error::OutOfMemory);
  }
  return p.get();
}

}  // namespace kel::thread_scratch
