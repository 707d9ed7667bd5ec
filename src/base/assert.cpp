#include "base/assert.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace kel {

void assertFailed(const char* expr, const char* file, int line, const char* func) {
  // No allocation and no locks: this may run with the heap or a lock broken.
  char buf[512];
  int n = std::snprintf(buf, sizeof buf, "kel: assertion failed: %s at %s:%d (%s)\n", expr, file,
                        line, func);
  if (n > 0) {
    auto len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
    [[maybe_unused]] auto w = ::write(2, buf, len);
  }
  std::abort();
}

}  // namespace kel
