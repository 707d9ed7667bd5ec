/*
 * Hands out numbered read slots under one mutex, so any thread may acquire. A full table fails at
 * once with ReaderLimit rather than waiting.
 */
#include "session_host/shell_snapshot.h"

#include "base/assert.h"

namespace kel::shell_snapshot {

Result<std::size_t> Reader::acquire() {
  std::lock_guard lock(mutex_);
  for (std::size_t k = 0; k < kReaders; ++k) {
    if (!slots_[k]) {
      slots_[k] = true;
      return k;
    }
  }
  return fail(Error::ReaderLimit);
}

void Reader::release(std::size_t slot) {
  std::lock_guard lock(mutex_);
  KEL_ASSERT(slot < kReaders && slots_[slot]);
  slots_[slot] = false;
}

}  // namespace kel::shell_snapshot
