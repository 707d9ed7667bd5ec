// A scripted daemon on a real Unix socket speaking the RPC frame (4-byte
// big-endian N = payload + 1, one method byte, N - 1 bytes of JSON): it
// answers the version frame itself, asks the test's script for every other
// request (no answer closes the connection unanswered), and records each
// request with the connection it came on.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/read_exact.h"

namespace kel::test {

class FakeRpcDaemon {
 public:
  struct Request {
    int connection = 0;
    std::uint8_t method = 0;
    std::string payload;
  };
  using Script = std::function<std::optional<std::string>(std::uint8_t method, const std::string& payload)>;

  FakeRpcDaemon(std::string path, Script script, std::string version_reply = R"({"version":"0.0.0"})")
      : path_(std::move(path)), script_(std::move(script)), version_(std::move(version_reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeRpcDaemon() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    {
      std::lock_guard g(mutex_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : connections_) t.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  FakeRpcDaemon(const FakeRpcDaemon&) = delete;
  FakeRpcDaemon& operator=(const FakeRpcDaemon&) = delete;

  bool bound() const { return bound_; }
  int accepted() const { return accepted_; }
  std::vector<Request> requests() {
    std::lock_guard g(mutex_);
    return requests_;
  }
  // The requests of one method, in order.
  std::vector<std::string> payloads(std::uint8_t method) {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r.method == method) out.push_back(r.payload);
    }
    return out;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      const int connection = ++accepted_;
      {
        std::lock_guard g(mutex_);
        open_.push_back(c);
      }
      connections_.emplace_back([this, c, connection] { answer(c, connection); });
    }
  }
  void answer(int c, int connection) {
    {
      for (;;) {
        unsigned char head[5];
        if (!readExact(c, head, 5)) break;
        std::uint32_t n = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
        std::string body(n > 0 ? n - 1 : 0, '\0');
        if (n > 1 && !readExact(c, body.data(), n - 1)) break;
        std::optional<std::string> reply;
        if (head[4] == 7) {
          reply = version_;
        } else {
          {
            std::lock_guard g(mutex_);
            requests_.push_back({connection, head[4], body});
          }
          reply = script_(head[4], body);
        }
        if (!reply) break;
        std::uint32_t m = static_cast<std::uint32_t>(reply->size()) + 1;
        unsigned char out[5] = {static_cast<unsigned char>(m >> 24), static_cast<unsigned char>(m >> 16),
                                static_cast<unsigned char>(m >> 8), static_cast<unsigned char>(m), head[4]};
        if (::write(c, out, 5) != 5) break;
        if (!reply->empty() && ::write(c, reply->data(), reply->size()) < 0) break;
      }
      std::lock_guard g(mutex_);
      std::erase(open_, c);
      ::close(c);
    }
  }

  std::string path_;
  Script script_;
  std::string version_;
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace kel::test
