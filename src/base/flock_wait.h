// How long a caller keeps retrying a non-blocking file lock: without limit
// (one blocking flock), or until a time stamp on a named clock, trying the
// lock without blocking and sleeping a cadence between attempts. Plain
// values; any thread.
#pragma once

#include <time.h>

#include <cstdint>

#include "base/error.h"

namespace kel::flock_wait {

struct Policy {
  enum class Kind : std::uint8_t { blocking, bounded };
  Kind kind = Kind::blocking;
  std::int64_t stamp_ns = 0;  // bounded: the clock's reading to stop at
  clockid_t clock = CLOCK_MONOTONIC;

  static Policy blocking() { return {}; }
  // Bounded at the monotonic clock now plus ms.
  static Policy within(std::int64_t ms);
  // blocking always passes; bounded passes while the clock reads earlier
  // than the stamp, Timeout from then on.
  Result<void> check() const;
};

struct Wait {
  Policy policy;
  // bounded: one flock with LOCK_NB added (a held lock is WouldBlock);
  // blocking: one blocking flock.
  Result<void> tryLock(int fd, int operation) const;
  // Timeout once the stamp is reached, else sleeps cadence_ms so the caller
  // can try again.
  Result<void> retry(std::uint64_t cadence_ms) const;
};

}  // namespace kel::flock_wait
