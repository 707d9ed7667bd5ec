// A Unix socket server for the owner client's tests: it answers each
// request frame on a connection with the next scripted reply (JSON, framed
// under the request's method), or, with no script, `{}` (the answer a
// daemon's kel.sock gives a version exchange, as far as the client reads
// it). Records the requests. A connection of another account is closed
// unread. A thread per connection; stops with the object.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/own_peer.h"

namespace kel::ssh::test {

class ScriptedSocket {
 public:
  ScriptedSocket(std::string path, std::vector<std::string> script = {})
      : path_(std::move(path)), script_(script.begin(), script.end()) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::unlink(path_.c_str());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    accept_ = std::thread([this] { loop(); });
  }
  ~ScriptedSocket() {
    stop_ = true;
    accept_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  int accepted() const { return accepted_.load(); }

 private:
  bool readFull(int fd, char* p, std::size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      int r = ::poll(&pf, 1, 50);
      if (stop_) return false;
      if (r <= 0) continue;
      ssize_t got = ::read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  void serve(int c) {
    for (;;) {
      char h[5];
      if (!readFull(c, h, 5)) return;
      const std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                              (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
      std::string body(n - 1, '\0');
      if (!readFull(c, body.data(), body.size())) return;
      std::string out = "{}";
      {
        std::lock_guard l(m_);
        requests_.push_back(body);
        if (!script_.empty()) {
          out = script_.front();
          script_.pop_front();
        }
      }
      const std::uint32_t m = static_cast<std::uint32_t>(out.size() + 1);
      std::string f;
      for (int s = 24; s >= 0; s -= 8) f.push_back(static_cast<char>(m >> s));
      f.push_back(h[4]);
      f += out;
      if (::write(c, f.data(), f.size()) != static_cast<ssize_t>(f.size())) return;
    }
  }
  void loop() {
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 || kel::test::closedAsStranger(c)) continue;
      accepted_ += 1;
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  std::string path_;
  std::deque<std::string> script_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex m_;
  std::vector<std::string> requests_;
  std::vector<std::thread> conns_;
  std::thread accept_;
};

}  // namespace kel::ssh::test
