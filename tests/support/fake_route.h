// A home agent route socket for tests: <home>/a/r.sock answering every
// connection's one request (a 4-byte big-endian length and JSON, both ways)
// with a fixed reply, keeping the last request it was sent.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "support/fake_session_host.h"

namespace kel::test {

class FakeRoute {
 public:
  FakeRoute(const std::string& home, std::string reply) : reply_(std::move(reply)) {
    ::mkdir((home + "/a").c_str(), 0700);
    path_ = home + "/a/r.sock";
    fd_ = FakeSessionHost::boundOnly(path_);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        unsigned char len[4];
        if (::recv(c, len, 4, MSG_WAITALL) == 4) {
          std::string request((std::size_t(len[0]) << 24) | (std::size_t(len[1]) << 16) |
                                  (std::size_t(len[2]) << 8) | len[3],
                              '\0');
          (void)!::recv(c, request.data(), request.size(), MSG_WAITALL);
          {
            std::lock_guard lock(mu_);
            request_ = std::move(request);
          }
          const auto m = static_cast<std::uint32_t>(reply_.size());
          std::string frame = {char(m >> 24), char(m >> 16), char(m >> 8), char(m)};
          frame += reply_;
          (void)!::send(c, frame.data(), frame.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    });
  }
  ~FakeRoute() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FakeRoute(const FakeRoute&) = delete;
  FakeRoute& operator=(const FakeRoute&) = delete;

  // The last request, complete once its reply has been read.
  std::string request() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  std::string reply_;
  std::string path_;
  mutable std::mutex mu_;
  std::string request_;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace kel::test
