// Starting a thread with a stack of its own size: a thread whose work may
// recurse or format deeply (a tick, a wake loop, a watch) runs on a stack
// its owner chose, with a guard page below it, never on the process
// default. Any thread may start one; the caller joins it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <initializer_list>

#include "base/errno_error.h"
#include "base/error.h"

namespace kel::thread_start {

// pthread_create(3) of a joinable thread running body(arg) on a stack of
// `stack_bytes` with a guard of `guard_bytes` below it. EAGAIN →
// SystemResources; ENOMEM → OutOfMemory; EINVAL (a size the system refuses)
// → InvalidArgument.
Result<pthread_t> start(std::size_t stack_bytes, std::size_t guard_bytes, void* (*body)(void*), void* arg);

// The same for a caller whose contract names its own errors: the row for
// the failing call's error number, else `otherwise`.
Result<pthread_t> start(std::size_t stack_bytes, std::size_t guard_bytes, void* (*body)(void*), void* arg,
                        std::initializer_list<errno_error::Override> rows, Error otherwise);

}  // namespace kel::thread_start
