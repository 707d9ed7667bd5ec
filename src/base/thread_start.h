// Starting a thread with a stack of its own size: a thread whose work may
// recurse or format deeply (a tick, a wake loop, a watch) runs on a stack
// its owner chose, with a guard page below it, never on the process
// default. Any thread may start one; the caller joins it, or holds a
// `Thread`, which joins it when it goes.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>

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

// The stack and guard of kel's own threads, unless a caller names others.
inline constexpr std::size_t kStackBytes = 16u << 20;
inline constexpr std::size_t kGuardBytes = 4096;

// One thread running a callable on a stack of its own, owned like a
// std::thread except that the handle joins a thread still running when it
// goes or is replaced, so a thread never outlives what its callable uses
// unless it was detached on purpose. The callable lives on the heap until
// the thread has run it. A refused start is SystemResources (EAGAIN),
// OutOfMemory (ENOMEM) or Unexpected, the names the thread's callers give,
// and the callable is destroyed without running.
class Thread {
 public:
  Thread() = default;
  Thread(Thread&& other) noexcept : id_(other.id_), running_(std::exchange(other.running_, false)) {}
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      join();
      id_ = other.id_;
      running_ = std::exchange(other.running_, false);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { join(); }

  template <class F>
  static Result<Thread> start(F&& body, std::size_t stack_bytes = kStackBytes, std::size_t guard_bytes = kGuardBytes) {
    return startBody(std::make_unique<BodyOf<std::decay_t<F>>>(std::forward<F>(body)), stack_bytes, guard_bytes);
  }

  bool joinable() const { return running_; }
  // Waits for the thread; nothing when none runs.
  void join();
  // Lets the thread run on by itself; the handle holds nothing after.
  void detach();

 private:
  struct Body {
    virtual ~Body() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct BodyOf final : Body {
    explicit BodyOf(F&& f) : fn(std::move(f)) {}
    explicit BodyOf(const F& f) : fn(f) {}
    void run() override { fn(); }
    F fn;
  };
  static Result<Thread> startBody(std::unique_ptr<Body> body, std::size_t stack_bytes, std::size_t guard_bytes);
  static void* entry(void* arg);

  pthread_t id_{};
  bool running_ = false;
};

}  // namespace kel::thread_start
