// Exactly n bytes from a descriptor, for the tests' scripted sockets and
// fixtures. Header only and free of GoogleTest, so the benchmarks use it too.
#pragma once

#include <unistd.h>

#include <cstddef>

namespace kel::test {

// Exactly `n` bytes into `buf`, or false at end of stream or on an error.
inline bool readExact(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace kel::test
