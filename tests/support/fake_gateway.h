// A loopback HTTP gateway for the tests of the daemon's phone wakes: it
// records every request it is sent and answers each as the test says. The
// daemon's push sender posts to it as to any gateway named by
// KEL_PUSH_GATEWAY, whether the daemon runs in the test's process or as the
// real binary. Header only.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/own_peer.h"
#include "support/temp_home.h"

namespace kel::test {

// A loopback HTTP gateway that records each request whole and answers it
// with what `respond` returns for it (an empty answer holds the connection
// open until the client goes).
class FakeGateway {
 public:
  using Respond = std::function<std::string(const std::string& request)>;
  explicit FakeGateway(Respond respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeGateway() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (auto& t : held_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void setRespond(Respond respond) {
    std::lock_guard lock(mu_);
    respond_ = std::move(respond);
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  bool waitFor(std::size_t n) {
    return waitUntil([&] { return requests().size() >= n; }, std::chrono::seconds(30));
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      boundIo(c);
      std::string got;
      char buf[4096];
      for (;;) {
        auto head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          auto cl = got.find("Content-Length: ");
          std::size_t body = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
          if (got.size() >= head_end + 4 + body) break;
        }
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(got);
        reply = respond_(got);
      }
      if (reply.empty()) {
        held_.emplace_back([c] {
          char b[256];
          while (::read(c, b, sizeof b) > 0) {
          }
          ::close(c);
        });
        continue;
      }
      (void)!::write(c, reply.data(), reply.size());
      ::close(c);
    }
  }

  std::mutex mu_;
  Respond respond_;
  std::vector<std::string> requests_;
  std::vector<std::thread> held_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A 200 answer carrying `body`.
inline std::string httpOk(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The body of a recorded request.
inline std::string requestBody(const std::string& request) {
  auto at = request.find("\r\n\r\n");
  return at == std::string::npos ? "" : request.substr(at + 4);
}

}  // namespace kel::test
