// Threads started with a stack of their own: the stack and guard the thread
// really runs with, and how a refused start is named, by the plain table
// and by a caller's own rows; an owned thread's join, move and detach.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "base/thread_start.h"

namespace kel::thread_start {
namespace thread_start_test {

struct Seen {
  std::size_t stack = 0;
  std::size_t guard = 0;
};

void* record(void* arg) {
  auto* seen = static_cast<Seen*>(arg);
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) == 0) {
    ::pthread_attr_getstacksize(&attr, &seen->stack);
    ::pthread_attr_getguardsize(&attr, &seen->guard);
    ::pthread_attr_destroy(&attr);
  }
  return nullptr;
}

TEST(ThreadStart, RunsOnTheStackAndGuardAskedFor) {
  Seen seen;
  auto t = start(16u << 20, 4096, &record, &seen);
  ASSERT_TRUE(t);
  ASSERT_EQ(::pthread_join(*t, nullptr), 0);
  EXPECT_GE(seen.stack, std::size_t{16u << 20});
  EXPECT_EQ(seen.guard, 4096u);
}

TEST(ThreadStart, ARefusedStartIsNamedByTheTableOrTheCallersRows) {
  // A stack below the system's minimum is refused with EINVAL.
  Seen seen;
  auto plain = start(1, 4096, &record, &seen);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), Error::InvalidArgument);
  auto own = start(1, 4096, &record, &seen, {{EINVAL, Error::SystemResources}}, Error::Unexpected);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), Error::SystemResources);
  auto otherwise = start(1, 4096, &record, &seen, {{EAGAIN, Error::ThreadQuotaExceeded}}, Error::Unexpected);
  ASSERT_FALSE(otherwise);
  EXPECT_EQ(otherwise.error(), Error::Unexpected);
}

TEST(ThreadStart, AnOwnedThreadRunsOnItsOwnStackAndIsJoinedWhenItsHandleGoes) {
  Seen seen;
  std::atomic<bool> ran{false};
  {
    auto t = Thread::start([&] {
      record(&seen);
      ran = true;
    });
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->joinable());
    // A moved handle owns the thread; the emptied one joins nothing.
    Thread moved = std::move(*t);
    EXPECT_FALSE(t->joinable());
    EXPECT_TRUE(moved.joinable());
  }
  EXPECT_TRUE(ran.load());
  EXPECT_GE(seen.stack, kStackBytes);
  EXPECT_EQ(seen.guard, kGuardBytes);
}

TEST(ThreadStart, AnOwnedThreadCanBeReplacedDetachedOrRefused) {
  std::atomic<int> runs{0};
  auto body = [&] { runs.fetch_add(1); };
  auto first = Thread::start(body);
  ASSERT_TRUE(first);
  // Replacing a running handle joins the thread it held first.
  *first = std::move(*Thread::start(body));
  EXPECT_GE(runs.load(), 1);
  first->join();
  EXPECT_FALSE(first->joinable());
  EXPECT_EQ(runs.load(), 2);

  // A detached thread runs on by itself; its handle holds nothing.
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto free_running = Thread::start([done] { done->store(true); });
  ASSERT_TRUE(free_running);
  free_running->detach();
  EXPECT_FALSE(free_running->joinable());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done->load() && std::chrono::steady_clock::now() < deadline) ::sched_yield();
  EXPECT_TRUE(done->load());

  // A refused start never runs the callable and names the thread error.
  bool refused_ran = false;
  auto refused = Thread::start([&] { refused_ran = true; }, 1, 4096);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::Unexpected);
  EXPECT_FALSE(refused_ran);
}

}  // namespace
}  // namespace kel::thread_start
