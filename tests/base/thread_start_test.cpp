// Threads started with a stack of their own: the stack and guard the thread
// really runs with, and how a refused start is named, by the plain table
// and by a caller's own rows.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>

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

}  // namespace
}  // namespace kel::thread_start
