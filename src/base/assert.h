// KEL_ASSERT: a broken invariant of our own ends the process with its file and
// line. Bad bytes from outside never reach an assert; they become an Error.
#pragma once

namespace kel {
[[noreturn]] void assertFailed(const char* expr, const char* file, int line, const char* func);
}

#define KEL_ASSERT(cond)                                                              \
  do {                                                                                \
    if (!(cond)) [[unlikely]] ::kel::assertFailed(#cond, __FILE__, __LINE__, __func__); \
  } while (0)

#define KEL_UNREACHABLE() ::kel::assertFailed("unreachable", __FILE__, __LINE__, __func__)
