// Exactly n bytes from a descriptor, for the tests' scripted sockets and
// fixtures, within a deadline: a peer that stops writing ends the read
// instead of holding the test until the runner kills it. Header only and
// free of GoogleTest, so the benchmarks use it too.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>

namespace kel::test {

// Longer than any test waits on a peer that still answers.
inline constexpr std::chrono::milliseconds kReadExactBound{120000};

// Exactly `n` bytes into `buf`, or false at end of stream, on an error, or
// once `bound` has passed without them.
inline bool readExact(int fd, void* buf, std::size_t n, std::chrono::milliseconds bound = kReadExactBound) {
  auto* p = static_cast<char*>(buf);
  std::size_t got = 0;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (got < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd in{fd, POLLIN, 0};
    const int ready = ::poll(&in, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace kel::test
