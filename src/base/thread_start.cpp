/*
 * Starts POSIX threads with a chosen stack and guard size, and turns pthread error numbers into
 * the caller's errors. Thread builds on this by passing a heap-held callable through the void*
 * argument to entry, which runs it and frees it. The handle's running_ flag decides whether there
 * is still a thread to join or detach.
 */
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
  // pthread calls return their error number, so rc carries the first failure past the remaining
  // steps to the shared cleanup.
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

void* Thread::entry(void* arg) {
  std::unique_ptr<Body> body(static_cast<Body*>(arg));
  body->run();
  return nullptr;
}

Result<Thread> Thread::startBody(std::unique_ptr<Body> body, std::size_t stack_bytes, std::size_t guard_bytes) {
  // Ownership stays here until the start succeeds, so a refused start destroys the callable. The
  // new thread may free it before release() runs, which is harmless because release() only drops
  // the pointer.
  auto id = thread_start::start(stack_bytes, guard_bytes, &Thread::entry, body.get(),
                                {{EAGAIN, Error::SystemResources}, {ENOMEM, Error::OutOfMemory}}, Error::Unexpected);
  if (!id) return fail(id.error());
  (void)body.release();  // the thread frees it
  Thread thread;
  thread.id_ = *id;
  thread.running_ = true;
  return thread;
}

void Thread::join() {
  if (!running_) return;
  // Cleared first, so a later join, detach or destructor does not use the id again.
  running_ = false;
  ::pthread_join(id_, nullptr);
}

void Thread::detach() {
  if (!running_) return;
  running_ = false;
  ::pthread_detach(id_);
}

}  // namespace kel::thread_start
