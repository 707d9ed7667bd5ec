/*
 * Compares a file's change time plus a settling margin with the wall clock in 64-bit nanoseconds;
 * exact equality counts as settled.
 */
#include "base/file_times.h"

namespace kel::file_times {

bool changeSettled(const struct timespec& ctime, std::int64_t now_ms) {
  const std::int64_t settle_ns = ctime.tv_nsec != 0 ? 100'000'000 : 3'000'000'000;
  const std::int64_t changed_ns = static_cast<std::int64_t>(ctime.tv_sec) * 1'000'000'000 + ctime.tv_nsec;
  return changed_ns + settle_ns <= now_ms * 1'000'000;
}

}  // namespace kel::file_times
