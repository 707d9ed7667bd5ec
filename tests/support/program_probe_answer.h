// A live session host as the program-status sender probe meets it: the
// answer it gives (the request's nonce echoed, the table instance and the
// surface key, and the last output time when the request is the extended
// (activity) one), the frame that carries it, and a socket that answers as a
// test says. Free of GoogleTest, so the fuzz targets use it too.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "program/program_status_control.h"
#include "program/program_status_probe.h"
#include "support/own_peer.h"

namespace kel::test {

inline std::string programProbeAnswer(std::string_view request, std::string_view key, std::string_view instance,
                                      std::int64_t activity = 1234) {
  namespace psc = program_status_control;
  const bool extended = request.size() == 57;
  std::string a;
  psc::appendLe(a, 60 + key.size() + (extended ? 8 : 0), 4);
  psc::appendLe(a, 1, 2);
  psc::appendLe(a, 24, 2);
  psc::appendLe(a, 8, 2);
  a.append(request.substr(8, 16));
  a.append(instance);
  psc::appendLe(a, key.size(), 2);
  a.append(key);
  if (extended) psc::appendLe(a, static_cast<std::uint64_t>(activity), 8);
  return a;
}

// The probe socket's frame: the tag, a 32-bit little-endian payload length,
// three bytes of padding, the payload.
inline std::string programProbeFrame(std::uint8_t tag, std::string_view payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(tag);
  for (int i = 0; i < 4; ++i) f[1 + i] = static_cast<char>(payload.size() >> (8 * i));
  return f + std::string(payload);
}

// A session host's socket at `path` answering probes as `reply` says, each
// connection on a thread of its own so a held answer holds no other: one
// request frame is read (within a second) and `reply` of its payload is sent
// (empty: the connection is closed unanswered). A connection of another
// account is closed unread.
class ProgramProbeHost {
 public:
  using Reply = std::function<std::string(std::string_view request)>;

  ProgramProbeHost(const std::string& path, Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() < sizeof a.sun_path) {
      std::memcpy(a.sun_path, path.data(), path.size());
      bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 8) == 0;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~ProgramProbeHost() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    std::lock_guard g(mutex_);
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  ProgramProbeHost(const ProgramProbeHost&) = delete;
  ProgramProbeHost& operator=(const ProgramProbeHost&) = delete;

  bool bound() const { return bound_; }
  // The requests read whole so far.
  std::atomic<int> requests{0};

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      if (closedAsStranger(c)) continue;
      std::lock_guard g(mutex_);
      connections_.emplace_back([this, c] {
        answer(c);
        ::close(c);
      });
    }
  }
  void answer(int c) {
    timeval tv{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char head[8];
    if (::recv(c, head, 8, MSG_WAITALL) != 8) return;
    std::uint32_t len = 0;
    std::memcpy(&len, head + 1, 4);
    if (len > program_status_probe::kPayloadMax) return;
    std::string payload(len, '\0');
    if (len > 0 && ::recv(c, payload.data(), len, MSG_WAITALL) != static_cast<ssize_t>(len)) return;
    ++requests;
    const std::string out = reply_(payload);
    if (!out.empty()) (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
  }

  Reply reply_;
  int fd_ = -1;
  bool bound_ = false;
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace kel::test
