#include "base/thread_start.h"

#include <cerrno>

#include "base/errno_error.h"

namespace kel::thread_start {

Result<pthread_t> start(std::size_t stack_bytes, std::size_t guard_bytes, void* (*body)(void*), void* arg,
                        std::initializer_list<errno_error::Override> rows, Error otherwise) {
  pthread_attr_t attr;
  int rc = ::pthread_attr_init(&attr);
  if (rc != 0) return fail(errno_error::fromErrno(rc, rows, otherwise));
  rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = ::pthread_attr_setguardsize(&attr, guard_bytes);
  pthread_t thread{};
  if (rc == 0) rc = ::pthread_create(&thread, &attr, body, arg);
  ::pthread_attr_destroy(&attr);
  if (rc == 0) return thread;
  return fail(errno_error::fromErrno(rc, rows, otherwise));
}

Result<pthread_t> start(std::size_t stack_bytes, std::size_t guard_bytes, void* (*body)(void*), void* arg) {
  return start(stack_bytes, guard_bytes, body, arg,
               {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::OutOfMemory}, {EINVAL, Error::InvalidArgument}},
               Error::Unexpected);
}

}  // namespace kel::thread_start
