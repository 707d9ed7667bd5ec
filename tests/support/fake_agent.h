// An upstream SSH agent for tests on a real Unix socket and its own thread,
// and a private directory of the sshd-forwarded shape to put it in. Header
// only; the agent answers every probe with the agent protocol's failure
// message, closes at once, or relays what it reads to another socket; a
// connection of another account is closed unread.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/own_peer.h"

namespace kel::test {

inline int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << path;
  EXPECT_EQ(::listen(fd, 16), 0);
  return fd;
}

// A connection to `path`, or -1; -1 too when its listener is another account's.
inline int connectTo(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !peerIsThisAccount(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An upstream agent on its own thread. `answer` replies to a probe with
// the agent protocol's failure message; `relay_to` instead forwards what it
// reads to another socket (a chain that may lead back to the shell).
class FakeAgent {
 public:
  enum class Kind { answer, close_at_once, relay_to };
  FakeAgent(std::string path, Kind kind, std::string relay_to = {})
      : path_(std::move(path)), kind_(kind), relay_to_(std::move(relay_to)), fd_(listenAt(path_)) {
    thread_ = std::thread([this] { run(); });
  }
  ~FakeAgent() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (closedAsStranger(c)) continue;
      boundIo(c);
      if (kind_ == Kind::answer) {
        char probe[52];
        std::size_t got = 0;
        while (got < sizeof probe) {
          ssize_t n = ::read(c, probe + got, sizeof probe - got);
          if (n <= 0) break;
          got += static_cast<std::size_t>(n);
        }
        const char failure[5] = {0, 0, 0, 1, 5};
        [[maybe_unused]] auto w = ::write(c, failure, sizeof failure);
      } else if (kind_ == Kind::relay_to) {
        int up = connectTo(relay_to_);
        char buf[512];
        ssize_t n = ::read(c, buf, sizeof buf);
        if (up >= 0 && n > 0) [[maybe_unused]] auto w = ::write(up, buf, static_cast<std::size_t>(n));
        // Hold both ends until the prober is done.
        ::read(c, buf, sizeof buf);
        if (up >= 0) ::close(up);
      }
      ::close(c);
    }
  }

  std::string path_;
  Kind kind_;
  std::string relay_to_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A directory of the forwarded shape "/tmp/ssh-<ten letters or digits>".
class ForwardDir {
 public:
  explicit ForwardDir(mode_t mode = 0700) {
    static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 rng(std::random_device{}());
    do {
      path_ = "/tmp/ssh-";
      for (int i = 0; i < 10; ++i) path_ += kAlnum[rng() % (sizeof kAlnum - 1)];
    } while (::mkdir(path_.c_str(), 0700) != 0);
    ::chmod(path_.c_str(), mode);
  }
  ~ForwardDir() {
    ::unlink(socket().c_str());
    ::rmdir(path_.c_str());
  }
  std::string socket() const { return path_ + "/agent.4242"; }

 private:
  std::string path_;
};

}  // namespace kel::test
