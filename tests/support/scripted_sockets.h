// A stand-in for one of kel's own processes, for the end-to-end tests that
// need one this build never is: a session host whose screen read or screen
// check is an older one, a daemon whose SSH owner service predates the
// method a verb asks for, a daemon that answers as an older build or never,
// a session host that never answers. A child process listens on one or more Unix
// sockets and answers each frame, in the framing of the socket's protocol,
// with the next scripted turn for the frame's tag (or method): the last turn
// answers every later frame, and an empty turn (or none) answers nothing and
// keeps the connection, even once the peer has shut its writing side. Frames
// are counted per socket and tag, so a test can tell that a verb asked once
// and never again.
//
// The child binds every socket itself (a start that replaces an older daemon
// signals the process listening on its socket, which must not be the test),
// holds nothing of the test's (every other descriptor is closed in it), and
// dies with the test (PR_SET_PDEATHSIG) or when the test's end of its control
// socket closes. A connection whose peer is another account is closed before
// a byte of it is read. Given an account, the child takes its uid and gid
// before it binds, as the processes of that account's kel would run. It
// only blocks in poll, and polls nothing it cannot take: a full connection
// table stops taking connections until one ends.
//
// Test process only; the answers are made before the fork, and the child
// makes only system calls.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/own_peer.h"

namespace kel::test {

class ScriptedSockets {
 public:
  enum class Framing : std::uint8_t {
    // The session host's (and its screen endpoint's): u8 tag, u32
    // little-endian payload length, 3 bytes not looked at, the payload.
    host = 0,
    // The daemon's RPC frame: u32 big-endian length N, u8 method, N - 1
    // bytes.
    rpc = 1,
  };
  using Turns = std::vector<std::string>;
  struct Socket {
    std::string path;
    Framing framing = Framing::host;
    std::array<Turns, 256> answers{};  // by tag or method: whole frames
  };
  struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
  };
  static constexpr std::size_t kSocketsMax = 4;

  explicit ScriptedSockets(std::vector<Socket> sockets, std::optional<Account> account = std::nullopt)
      : sockets_(std::move(sockets)) {
    if (sockets_.empty() || sockets_.size() > kSocketsMax) return;
    std::array<sockaddr_un, kSocketsMax> addresses{};
    for (std::size_t i = 0; i < sockets_.size(); ++i) {
      if (sockets_[i].path.size() >= sizeof addresses[i].sun_path) return;
      addresses[i].sun_family = AF_UNIX;
      std::memcpy(addresses[i].sun_path, sockets_[i].path.c_str(), sockets_[i].path.size() + 1);
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::dup2(pair[1], 3) < 0) ::_exit(1);
      ::syscall(SYS_close_range, 4u, ~0u, 0u);
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      if (null > 3) ::close(null);
      if (account && (::setgroups(0, nullptr) != 0 || ::setgid(account->gid) != 0 || ::setuid(account->uid) != 0)) {
        ::_exit(1);
      }
      // Set after the change of account, which clears it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      serve(addresses, 3);
    }
    ::close(pair[1]);
    control_ = pair[0];
    if (pid_ < 0) {
      end();
      return;
    }
    char c = 0;
    if (!readWithin(&c, 1) || c != 'l') end();
  }
  ~ScriptedSockets() { end(); }
  ScriptedSockets(const ScriptedSockets&) = delete;
  ScriptedSockets& operator=(const ScriptedSockets&) = delete;

  // Whether the child listens on every socket.
  bool listening() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // How many frames of `tag` socket `index` has read, every frame written
  // to it before this call included; nullopt when the child did not say
  // within 30 s.
  std::optional<std::uint32_t> asked(std::size_t index, std::uint8_t tag) const {
    const auto counts = countsOf(index);
    if (!counts) return std::nullopt;
    return (*counts)[tag];
  }
  // How many connections of socket `index` were closed unread because their
  // peer was another account.
  std::optional<std::uint32_t> strangers(std::size_t index) const {
    const auto counts = countsOf(index);
    if (!counts) return std::nullopt;
    return (*counts)[256];
  }
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (control_ >= 0) ::close(control_);
    control_ = -1;
  }

 private:
  using Counts = std::array<std::uint32_t, 257>;

  bool readWithin(void* into, std::size_t n) const {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
      pollfd pf{control_, POLLIN, 0};
      if (::poll(&pf, 1, 30000) != 1) return false;
      const ssize_t got = ::read(control_, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  std::optional<Counts> countsOf(std::size_t index) const {
    if (pid_ <= 0 || index >= sockets_.size()) return std::nullopt;
    const char ask = static_cast<char>(index);
    // A child that was ended meanwhile (a start replaced it) says nothing.
    if (::send(control_, &ask, 1, MSG_NOSIGNAL) != 1) return std::nullopt;
    Counts counts{};
    if (!readWithin(counts.data(), sizeof counts)) return std::nullopt;
    return counts;
  }

  // ---- the child: system calls and the answers made before the fork ----

  struct Connection {
    int fd = -1;
    std::size_t socket = 0;
    unsigned char head[8] = {};
    std::size_t have = 0;
    std::uint32_t skip = 0;
  };

  static void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

  [[noreturn]] void serve(const std::array<sockaddr_un, kSocketsMax>& addresses, int control) const {
    ::alarm(600);
    const std::size_t n = sockets_.size();
    int listeners[kSocketsMax];
    for (std::size_t i = 0; i < n; ++i) {
      listeners[i] = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::unlink(addresses[i].sun_path);
      if (::bind(listeners[i], reinterpret_cast<const sockaddr*>(&addresses[i]), sizeof addresses[i]) != 0 ||
          ::chmod(addresses[i].sun_path, 0600) != 0 || ::listen(listeners[i], 64) != 0) {
        ::_exit(1);
      }
    }
    if (::write(control, "l", 1) != 1) ::_exit(1);
    constexpr std::size_t kConnections = 60;
    static Connection conns[kConnections];
    static Counts counts[kSocketsMax];
    std::size_t count = 0;
    constexpr std::size_t kHeld = 256;
    static int held[kHeld];
    for (int& h : held) h = -1;
    std::size_t next_held = 0;
    // Takes every connection waiting and every byte sent so far; true when
    // anything was taken.
    auto pump = [&]() {
      bool moved = false;
      for (std::size_t i = 0; i < n && count < kConnections; ++i) {
        for (int c; count < kConnections && (c = ::accept4(listeners[i], nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
          moved = true;
          if (closedAsStranger(c)) {
            ++counts[i][256];
            continue;
          }
          nonBlocking(c);
          conns[count++] = Connection{c, i, {}, 0, 0};
        }
      }
      for (std::size_t k = 0; k < count; ++k) {
        Connection& c = conns[k];
        unsigned char buf[4096];
        const ssize_t got = ::read(c.fd, buf, sizeof buf);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        moved = true;
        if (got <= 0) {
          // The peer is done with it: its place takes the last one's, which
          // is looked at next. A peer that only ended its side (a probe's
          // last request shuts its writing) may still wait for an answer,
          // as the process stood in for would give one: its connection is
          // held open, no longer read, until kHeld later ones are.
          if (got == 0) {
            if (held[next_held] >= 0) ::close(held[next_held]);
            held[next_held] = c.fd;
            next_held = (next_held + 1) % kHeld;
          } else {
            ::close(c.fd);
          }
          conns[k--] = conns[--count];
          continue;
        }
        const Socket& socket = sockets_[c.socket];
        const std::size_t header = socket.framing == Framing::host ? 8 : 5;
        for (ssize_t b = 0; b < got; ++b) {
          if (c.skip > 0) {
            --c.skip;
            continue;
          }
          c.head[c.have++] = buf[b];
          if (c.have < header) continue;
          c.have = 0;
          std::uint8_t tag = 0;
          if (socket.framing == Framing::host) {
            tag = c.head[0];
            c.skip = std::uint32_t{c.head[1]} | (std::uint32_t{c.head[2]} << 8) | (std::uint32_t{c.head[3]} << 16) |
                     (std::uint32_t{c.head[4]} << 24);
          } else {
            const std::uint32_t len = (std::uint32_t{c.head[0]} << 24) | (std::uint32_t{c.head[1]} << 16) |
                                      (std::uint32_t{c.head[2]} << 8) | c.head[3];
            tag = c.head[4];
            c.skip = len > 0 ? len - 1 : 0;
          }
          const std::uint32_t turn = counts[c.socket][tag]++;
          const Turns& turns = socket.answers[tag];
          if (turns.empty()) continue;
          const std::string& answer = turns[std::min<std::size_t>(turn, turns.size() - 1)];
          for (std::size_t at = 0; at < answer.size();) {
            pollfd out{c.fd, POLLOUT, 0};
            if (::poll(&out, 1, 5000) != 1) break;
            const ssize_t wrote = ::send(c.fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
            if (wrote <= 0 && errno != EAGAIN && errno != EINTR) break;
            if (wrote > 0) at += static_cast<std::size_t>(wrote);
          }
        }
      }
      return moved;
    };
    static pollfd fds[1 + kSocketsMax + kConnections];
    for (;;) {
      fds[0] = {control, POLLIN, 0};
      for (std::size_t i = 0; i < n; ++i) fds[1 + i] = {listeners[i], static_cast<short>(count < kConnections ? POLLIN : 0), 0};
      for (std::size_t k = 0; k < count; ++k) fds[1 + n + k] = {conns[k].fd, POLLIN, 0};
      if (::poll(fds, 1 + n + count, -1) < 0) continue;
      pump();
      if (fds[0].revents & (POLLHUP | POLLERR)) ::_exit(0);
      if (fds[0].revents & POLLIN) {
        char ask = 0;
        if (::read(control, &ask, 1) != 1) ::_exit(0);
        // Everything the test's peers wrote before it asked is counted.
        while (pump()) {
        }
        const auto index = static_cast<std::size_t>(static_cast<unsigned char>(ask));
        static const Counts kNone{};
        const Counts& said = index < n ? counts[index] : kNone;
        if (::write(control, said.data(), sizeof said) != static_cast<ssize_t>(sizeof said)) ::_exit(0);
      }
    }
  }

  std::vector<Socket> sockets_;
  pid_t pid_ = -1;
  int control_ = -1;
};

}  // namespace kel::test
