/*
 * Turns a millisecond limit into an absolute clock stamp that retry() tests before each sleep, so
 * repeated attempts share one deadline instead of starting it afresh.
 */
#include "base/flock_wait.h"

#include "base/io_ctx.h"
#include "base/posix_compat.h"

namespace kel::flock_wait {
namespace {
std::int64_t readNs(clockid_t clock) { return io_ctx::readClockNs(clock).value_or(0); }
}  // namespace

Policy Policy::within(std::int64_t ms) {
  std::int64_t add;
  // Both steps saturate instead of wrapping: an ms of INT64_MAX ends as a stamp of INT64_MAX, in
  // effect no deadline, not one already past.
  if (__builtin_mul_overflow(ms, 1'000'000, &add)) add = ms > 0 ? INT64_MAX : INT64_MIN;
  std::int64_t stamp;
  if (__builtin_add_overflow(readNs(CLOCK_MONOTONIC), add, &stamp)) stamp = add > 0 ? INT64_MAX : INT64_MIN;
  return Policy{Kind::bounded, stamp, CLOCK_MONOTONIC};
}

Result<void> Policy::check() const {
  if (kind == Kind::blocking) return {};
  if (readNs(clock) < stamp_ns) return {};
  return fail(Error::Timeout);
}

Result<void> Wait::tryLock(int fd, int operation) const {
  if (policy.kind == Policy::Kind::bounded) operation |= posix_compat::LOCK::NB;
  return posix_compat::flock(fd, operation);
}

Result<void> Wait::retry(std::uint64_t cadence_ms) const {
  KEL_TRY_VOID(policy.check());
  io_ctx::sleepMs(cadence_ms);
  return {};
}

}  // namespace kel::flock_wait
