// A home agent route socket for tests: <home>/a/r.sock answering every
// connection's one request (a 4-byte big-endian length and JSON, both ways)
// with a fixed reply or one chosen by the request, keeping the requests it
// was sent. A connection of another account is closed unread.
#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_session_host.h"
#include "support/own_peer.h"

namespace kel::test {

class FakeRoute {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  FakeRoute(const std::string& home, std::string reply)
      : FakeRoute(home, Answer([reply = std::move(reply)](const std::string&) { return reply; })) {}
  FakeRoute(const std::string& home, Answer answer) : answer_(std::move(answer)) {
    ::mkdir((home + "/a").c_str(), 0700);
    path_ = home + "/a/r.sock";
    fd_ = FakeSessionHost::boundOnly(path_);
    ::listen(fd_, 4);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        if (closedAsStranger(c)) continue;
        boundIo(c);
        unsigned char len[4];
        if (::recv(c, len, 4, MSG_WAITALL) == 4) {
          std::string request((std::size_t(len[0]) << 24) | (std::size_t(len[1]) << 16) |
                                  (std::size_t(len[2]) << 8) | len[3],
                              '\0');
          (void)!::recv(c, request.data(), request.size(), MSG_WAITALL);
          const std::string reply = answer_(request);
          {
            std::lock_guard lock(mu_);
            requests_.push_back(std::move(request));
          }
          const auto m = static_cast<std::uint32_t>(reply.size());
          std::string frame = {char(m >> 24), char(m >> 16), char(m >> 8), char(m)};
          frame += reply;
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
    return requests_.empty() ? std::string() : requests_.back();
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Answer answer_;
  std::string path_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace kel::test
