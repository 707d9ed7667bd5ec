// A small client of <home>/ssh-owner.sock for the owner service tests: it
// writes raw frames (big-endian N = JSON length + 1, the method byte, the
// JSON) and reads replies or end of file within a deadline.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/io_ctx.h"
#include "support/own_peer.h"

namespace kel::ssh::test {

class WireClient {
 public:
  // Not ok() when the listener is another account's (with Peer::own), as
  // kel's clients refuse it; Peer::any plays another account against the
  // service, so that only the service's own check stands.
  explicit WireClient(const std::string& socket_path, kel::test::Peer peer = kel::test::Peer::own) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (peer == kel::test::Peer::own && !kel::test::peerIsThisAccount(fd_))) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~WireClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  static std::string frame(std::uint8_t method, std::string_view json) {
    const std::uint32_t n = static_cast<std::uint32_t>(json.size() + 1);
    std::string f;
    f.push_back(static_cast<char>(n >> 24));
    f.push_back(static_cast<char>(n >> 16));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n));
    f.push_back(static_cast<char>(method));
    f += json;
    return f;
  }
  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Up to `n` bytes; fewer when end of file or the deadline comes first.
  std::string readBytes(std::size_t n, int ms = 10000) {
    std::string out;
    auto end = io_ctx::MonotonicMs::now().plus(ms);
    while (out.size() < n) {
      auto left = io_ctx::MonotonicMs::now().msUntil(end);
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[65536];
      ssize_t got = ::read(fd_, buf, std::min(sizeof buf, n - out.size()));
      if (got <= 0) {
        eof_ = true;
        break;
      }
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }
  struct Reply {
    std::uint8_t method = 0;
    std::string json;
  };
  std::optional<Reply> readReply(int ms = 10000) {
    std::string h = readBytes(5, ms);
    if (h.size() != 5) return std::nullopt;
    const std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                            (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
    std::string body = readBytes(n - 1, ms);
    if (body.size() != n - 1) return std::nullopt;
    return Reply{static_cast<std::uint8_t>(h[4]), body};
  }
  std::optional<Reply> call(std::uint8_t method, std::string_view json, int ms = 10000) {
    if (!writeAll(frame(method, json))) return std::nullopt;
    return readReply(ms);
  }
  // True when the peer closed before sending anything within `ms`.
  bool closedWithoutReply(int ms = 10000) {
    std::string got = readBytes(1, ms);
    return got.empty() && eof_;
  }

 private:
  int fd_ = -1;
  bool eof_ = false;
};

}  // namespace kel::ssh::test
