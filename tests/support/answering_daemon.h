// A scripted daemon socket for the tests: every RPC request frame on any
// connection is answered with one fixed reply under the request's method
// (or, when given, another one to a request that states no expected
// version, as a daemon of another version answers only that).
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/own_peer.h"
#include "support/read_exact.h"

namespace kel::test {

// A daemon socket answering every request frame with one reply, each
// connection on a thread of its own; a zero-length frame ends its
// connection. A connection of another account is closed unread.
class AnsweringDaemon {
 public:
  AnsweringDaemon(std::string path, std::string reply, std::optional<std::string> unexpecting_reply = std::nullopt)
      : path_(std::move(path)), reply_(std::move(reply)), unexpecting_reply_(std::move(unexpecting_reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path_;
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // Every answering thread is ended and joined before the daemon goes: a
  // client may still hold its connection (the orchestrator keeps one), and a
  // thread left running would read this object after it is freed.
  ~AnsweringDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : answers_) t.join();
    for (int c : conns_) ::close(c);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  int accepted() const { return accepted_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (closedAsStranger(c)) continue;
      ++accepted_;
      // Only this thread adds; the destructor reads both after joining it.
      conns_.push_back(c);
      answers_.emplace_back([this, c] { answer(c); });
    }
  }
  void answer(int c) {
    for (;;) {
      unsigned char head[5];
      if (!readExact(c, head, 5)) break;
      std::uint32_t n = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
      if (n == 0) break;
      std::string body(n - 1, '\0');
      if (n > 1 && !readExact(c, body.data(), n - 1)) break;
      const std::string& reply =
          unexpecting_reply_ && body.find("\"expected_version\"") == std::string::npos ? *unexpecting_reply_ : reply_;
      std::uint32_t m = static_cast<std::uint32_t>(reply.size()) + 1;
      unsigned char out[5] = {static_cast<unsigned char>(m >> 24), static_cast<unsigned char>(m >> 16),
                              static_cast<unsigned char>(m >> 8), static_cast<unsigned char>(m), head[4]};
      if (::write(c, out, 5) != 5 || ::write(c, reply.data(), reply.size()) < 0) break;
    }
  }
  std::string path_;
  std::string reply_;
  std::optional<std::string> unexpecting_reply_;
  int fd_ = -1;
  std::atomic<int> accepted_{0};
  std::vector<int> conns_;
  std::vector<std::thread> answers_;
  std::thread thread_;
};

}  // namespace kel::test
