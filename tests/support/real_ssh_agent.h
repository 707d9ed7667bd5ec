// A real OpenSSH agent for tests: `ssh-agent -D -a <path>` as a child of the
// test, keys made with ssh-keygen and loaded with ssh-add, ended (SIGTERM,
// then waited for) when the object dies. Also a short private directory under
// /tmp, for tests whose socket paths must stay within a Unix socket address.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace kel::test {

// Sends SIGTERM to a child of this process (a server a fixture started) once
// this process is gone, when a deadline's SIGKILL, a crash or an exit skipped
// the fixture's destructor, so the server never outlives the test run. A
// forked watcher holding only a pidfd of the child and the read end of a
// pipe whose write end stays in this process waits for that end to close.
// While the fixture lives the child is its to end: the destructor ends the
// watcher first, then the fixture ends and reaps the child.
class EndsWithThisProcess {
 public:
  explicit EndsWithThisProcess(pid_t child) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    int p[2];
    if (pidfd < 0 || ::pipe2(p, O_CLOEXEC) != 0) {
      if (pidfd >= 0) ::close(pidfd);
      return;
    }
    watcher_ = ::fork();
    if (watcher_ == 0) {
      // Only the pipe and the pidfd stay open: an inherited descriptor of
      // the test (a socket, a pty, another watcher's pipe) would keep its
      // peer from seeing the end it waits for.
      const int r = ::fcntl(p[0], F_DUPFD, 10), f = ::fcntl(pidfd, F_DUPFD, 10);
      if (r < 0 || f < 0 || ::dup2(r, 0) < 0 || ::dup2(f, 1) < 0) ::_exit(1);
      ::syscall(SYS_close_range, 2u, ~0u, 0u);
      char c;
      while (::read(0, &c, 1) < 0 && errno == EINTR) {
      }
      ::syscall(SYS_pidfd_send_signal, 1, SIGTERM, nullptr, 0u);
      ::_exit(0);
    }
    ::close(p[0]);
    ::close(pidfd);
    if (watcher_ < 0) {
      ::close(p[1]);
      return;
    }
    write_end_ = p[1];
  }
  ~EndsWithThisProcess() {
    if (watcher_ > 0) {
      ::kill(watcher_, SIGKILL);
      ::waitpid(watcher_, nullptr, 0);
    }
    if (write_end_ >= 0) ::close(write_end_);
  }
  EndsWithThisProcess(const EndsWithThisProcess&) = delete;
  EndsWithThisProcess& operator=(const EndsWithThisProcess&) = delete;

 private:
  pid_t watcher_ = -1;
  int write_end_ = -1;
};

class ShortDir {
 public:
  ShortDir() {
    char tmpl[] = "/tmp/kg-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~ShortDir() { [[maybe_unused]] int r = std::system(("rm -rf '" + path_ + "'").c_str()); }
  ShortDir(const ShortDir&) = delete;
  ShortDir& operator=(const ShortDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class RealSshAgent {
 public:
  explicit RealSshAgent(std::string path) : path_(std::move(path)) {
    ::unlink(path_.c_str());
    pid_ = ::fork();
    if (pid_ == 0) {
      ::freopen("/dev/null", "w", stdout);
      ::freopen("/dev/null", "w", stderr);
      ::execl("/usr/bin/ssh-agent", "ssh-agent", "-D", "-a", path_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid_ > 0) guard_ = std::make_unique<EndsWithThisProcess>(pid_);
    // The socket file appears at bind, before the agent listens: ready is a
    // connection the agent accepted, or a probe right after could be refused.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(ready_ = accepts()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RealSshAgent() {
    guard_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    ::unlink(path_.c_str());
  }
  RealSshAgent(const RealSshAgent&) = delete;
  RealSshAgent& operator=(const RealSshAgent&) = delete;
  const std::string& path() const { return path_; }
  // The agent bound its socket.
  bool ready() const { return ready_; }
  bool accepts() const {
    sockaddr_un addr{};
    if (path_.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }

  // Makes an ECDSA key at `key` (no passphrase) and loads it.
  bool addNewKey(const std::string& key) const {
    const std::string gen = "/usr/bin/ssh-keygen -q -t ecdsa -N '' -f '" + key + "' </dev/null >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return false;
    return run("/usr/bin/ssh-add -q '" + key + "'");
  }
  // Loads an existing private key.
  bool addKey(const std::string& key) const { return run("/usr/bin/ssh-add -q '" + key + "'"); }
  bool removeAll() const { return run("/usr/bin/ssh-add -q -D"); }

 private:
  bool run(const std::string& cmd) const {
    const std::string full = "SSH_AUTH_SOCK='" + path_ + "' " + cmd + " </dev/null >/dev/null 2>&1";
    return std::system(full.c_str()) == 0;
  }
  std::string path_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::unique_ptr<EndsWithThisProcess> guard_;
};

}  // namespace kel::test
