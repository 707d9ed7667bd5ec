// The client end the server targets share: a connection to a Unix socket
// path (or a descriptor already connected), whole writes, and reads bounded
// by a deadline. A deadline that passes breaks the target's invariant (the
// server under test answers or closes in time), so the fuzzer keeps the
// input that made it hang.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/io_ctx.h"
#include "fuzz_support.h"

namespace fuzz_support {

inline std::int64_t monotonicMs() { return kel::io_ctx::systemClock().monotonicMs(); }

class SocketClient {
 public:
  // Connects to `path`; false from ok() when nothing listens there.
  explicit SocketClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd_ >= 0, "client socket");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    require(path.size() < sizeof a.sun_path, "socket path fits");
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Takes a connected descriptor.
  static SocketClient adopt(int fd) { return SocketClient(fd, 0); }
  SocketClient(SocketClient&& o) noexcept : fd_(o.fd_), reset_(o.reset_) { o.fd_ = -1; }
  SocketClient& operator=(SocketClient&&) = delete;
  ~SocketClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }
  // Whether a read ended in a reset rather than end of file: a server that
  // closes with bytes of the client's still unread resets the connection,
  // and what it wrote last may be lost with it.
  bool reset() const { return reset_; }
  int fd() const { return fd_; }

  // False once the server has closed its side.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void shutWrite() { (void)::shutdown(fd_, SHUT_WR); }

  // Up to n bytes: fewer only at end of file (or a reset). The deadline
  // (monotonic ms) passing first breaks the invariant named `what`.
  std::string read(std::size_t n, std::int64_t deadline_ms, const char* what) {
    std::string out;
    while (out.size() < n) {
      const std::int64_t left = deadline_ms - monotonicMs();
      require(left > 0, what);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 1000))) <= 0) continue;
      char buf[65536];
      const ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) reset_ = true;
      if (got <= 0) return out;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  // Everything until end of file, at most `cap` bytes (more breaks the
  // invariant: the server's answer is bounded).
  std::string readToEnd(std::size_t cap, std::int64_t deadline_ms, const char* what) {
    std::string out;
    for (;;) {
      std::string more = read(65536, deadline_ms, what);
      out += more;
      require(out.size() <= cap, "the server's answer is bounded");
      if (more.size() < 65536) return out;
    }
  }

 private:
  SocketClient(int fd, int) : fd_(fd) {}
  int fd_ = -1;
  bool reset_ = false;
};

}  // namespace fuzz_support
