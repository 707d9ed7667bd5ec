// A Unix socket at a path of the test's choosing that listens as another
// account (uid and gid 65534, "nobody"), and counts the bytes its clients
// write. The child binds as root, drops to that account and only then
// listens, so SO_PEERCRED names the stranger. Needs root; available() is
// false otherwise.
#pragma once

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kel::test {

class StrangerSocket {
 public:
  static constexpr uid_t kUid = 65534;

  explicit StrangerSocket(const std::string& path) {
    if (::geteuid() != 0 || path.size() >= sizeof(sockaddr_un{}.sun_path)) return;
    int ready[2], counted[2];
    if (::pipe(ready) != 0) return;
    if (::pipe(counted) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    child_ = ::fork();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(counted[0]);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::memcpy(a.sun_path, path.data(), path.size());
      ::unlink(path.c_str());
      if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setresgid(kUid, kUid, kUid) != 0 || ::setresuid(kUid, kUid, kUid) != 0 || ::listen(fd, 8) != 0) {
        ::_exit(1);
      }
      (void)!::write(ready[1], "r", 1);
      // Reports the running total after each connection ends, until the
      // test closes its end of `counted`. Every wait has a deadline.
      std::size_t total = 0;
      for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {counted[1], 0, 0}};
        if (::poll(p, 2, 60'000) <= 0) break;
        if (p[1].revents & (POLLERR | POLLHUP)) break;
        if (!(p[0].revents & POLLIN)) continue;
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) continue;
        pollfd q{c, POLLIN, 0};
        char buf[4096];
        while (::poll(&q, 1, 500) > 0) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          total += static_cast<std::size_t>(n);
        }
        ::close(c);
        std::string line = std::to_string(total) + "\n";
        (void)!::write(counted[1], line.data(), line.size());
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(counted[1]);
    char r = 0;
    ok_ = child_ > 0 && ::read(ready[0], &r, 1) == 1;
    ::close(ready[0]);
    counted_ = counted[0];
  }
  ~StrangerSocket() {
    if (counted_ >= 0) ::close(counted_);
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
  }
  StrangerSocket(const StrangerSocket&) = delete;
  StrangerSocket& operator=(const StrangerSocket&) = delete;

  bool available() const { return ok_; }
  // Bytes received over every connection so far: waits up to 5 s for the
  // first connection's report, then takes whatever else has come; -1 when
  // no connection was reported.
  long bytesSoFar() {
    std::string seen;
    long last = -1;
    for (int wait_ms = 5000;; wait_ms = 200) {
      pollfd p{counted_, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) return last;
      char buf[256];
      ssize_t n = ::read(counted_, buf, sizeof buf);
      if (n <= 0) return last;
      seen.append(buf, static_cast<std::size_t>(n));
      for (auto nl = seen.find('\n'); nl != std::string::npos; nl = seen.find('\n')) {
        last = std::stol(seen.substr(0, nl));
        seen.erase(0, nl + 1);
      }
    }
  }

 private:
  pid_t child_ = -1;
  int counted_ = -1;
  bool ok_ = false;
};

}  // namespace kel::test
