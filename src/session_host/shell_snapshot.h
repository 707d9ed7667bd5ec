// The bound on concurrent snapshot reads in a client: at most four at once,
// each paired with a reply buffer of 1,048,568 bytes the caller holds, so a
// burst of reads cannot grow the client's memory without limit. Shared
// between the client's threads, guarded by its mutex.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

#include "base/error.h"

namespace kel::shell_snapshot {

inline constexpr std::size_t kReaders = 4;
inline constexpr std::size_t kReplyBytes = 1048568;

class Reader {
 public:
  // The lowest free slot, now in use; ReaderLimit when all four are.
  Result<std::size_t> acquire();
  // The slot must be one acquire gave and not yet released.
  void release(std::size_t slot);

 private:
  std::mutex mutex_;
  std::array<bool, kReaders> slots_{};
};

}  // namespace kel::shell_snapshot
