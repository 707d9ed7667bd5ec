// One output line being assembled by the observability writers (event lines,
// progress lines, recovery lines).
//
// Bytes go into a fixed buffer on the caller's stack; only a line that
// outgrows it spills into the heap. The finished line is handed to the
// operating system with writeAll, in one write whenever the kernel takes it
// whole, so that lines appended to a shared file by several writers never
// interleave. Single-threaded: one LineBuffer per line being written.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace kel {

class LineBuffer {
 public:
  explicit LineBuffer(std::span<char> storage) : storage_(storage) {}
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  void put(std::string_view s) {
    if (spill_.empty() && used_ + s.size() <= storage_.size()) {
      if (!s.empty()) std::memcpy(storage_.data() + used_, s.data(), s.size());
      used_ += s.size();
      return;
    }
    if (spill_.empty()) spill_.assign(storage_.data(), used_);
    spill_.append(s);
  }
  void put(char c) { put(std::string_view(&c, 1)); }

  void putUnsigned(std::uint64_t v) {
    char buf[20];
    std::size_t n = 0;
    do {
      buf[sizeof buf - 1 - n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    put(std::string_view(buf + sizeof buf - n, n));
  }
  void putSigned(std::int64_t v) {
    if (v < 0) {
      put('-');
      putUnsigned(0 - static_cast<std::uint64_t>(v));
    } else {
      putUnsigned(static_cast<std::uint64_t>(v));
    }
  }

  std::string_view view() const {
    return spill_.empty() ? std::string_view(storage_.data(), used_) : std::string_view(spill_);
  }
  void clear() {
    used_ = 0;
    spill_.clear();
  }

 private:
  std::span<char> storage_;
  std::size_t used_ = 0;
  std::string spill_;
};

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
// Failures are ignored: the rest of the line is abandoned.
inline void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace kel
