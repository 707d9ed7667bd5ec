// A scripted daemon on a real Unix socket speaking the RPC frame (4-byte
// big-endian N = payload + 1, one method byte, N - 1 bytes of JSON), each
// connection on a thread of its own. By default it answers the version frame
// itself, asks the test's script for every other request (no answer closes
// the connection unanswered), and records each request with the connection
// it came on. A script given as `EveryFrame` sees and answers every frame,
// the version frame too, and may answer under another method or hang up
// after its answer. A connection of another account is closed unread.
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

#include "support/own_peer.h"
#include "support/read_exact.h"

namespace kel::test {

class FakeRpcDaemon {
 public:
  struct Request {
    int connection = 0;  // 1 for the first connection accepted
    int frame = 0;       // 0 for a connection's first frame
    std::uint8_t method = 0;
    std::string payload;
  };
  struct Answer {
    std::string payload;
    std::optional<std::uint8_t> method;  // the request's when none
    bool hang_up = false;                // close the connection once answered
  };
  using Script = std::function<std::optional<std::string>(std::uint8_t method, const std::string& payload)>;
  struct EveryFrame {
    std::function<std::optional<Answer>(const Request&)> script;
  };

  FakeRpcDaemon(std::string path, Script script, std::string version_reply = R"({"version":"0.0.0"})")
      : FakeRpcDaemon(std::move(path),
                      EveryFrame{[this, script = std::move(script),
                                  version = std::move(version_reply)](const Request& r) -> std::optional<Answer> {
                        if (r.method == 7) return Answer{version, std::nullopt, false};
                        record(r);
                        auto reply = script(r.method, r.payload);
                        if (!reply) return std::nullopt;
                        return Answer{std::move(*reply), std::nullopt, false};
                      }},
                      false) {}
  FakeRpcDaemon(std::string path, EveryFrame every) : FakeRpcDaemon(std::move(path), std::move(every), true) {}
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
  // The connections accepted so far.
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
  FakeRpcDaemon(std::string path, EveryFrame every, bool record_every)
      : path_(std::move(path)), script_(std::move(every.script)), record_every_(record_every) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    ::unlink(path_.c_str());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  void record(const Request& r) {
    std::lock_guard g(mutex_);
    requests_.push_back(r);
  }
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (closedAsStranger(c)) continue;
      const int connection = ++accepted_;
      {
        std::lock_guard g(mutex_);
        open_.push_back(c);
      }
      connections_.emplace_back([this, c, connection] { answer(c, connection); });
    }
  }
  void answer(int c, int connection) {
    for (int frame = 0;; ++frame) {
      unsigned char head[5];
      if (!readExact(c, head, 5)) break;
      std::uint32_t n = (std::uint32_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
      Request request{connection, frame, head[4], std::string(n > 0 ? n - 1 : 0, '\0')};
      if (n > 1 && !readExact(c, request.payload.data(), n - 1)) break;
      if (record_every_) record(request);
      std::optional<Answer> reply = script_(request);
      if (!reply) break;
      std::uint32_t m = static_cast<std::uint32_t>(reply->payload.size()) + 1;
      unsigned char out[5] = {static_cast<unsigned char>(m >> 24), static_cast<unsigned char>(m >> 16),
                              static_cast<unsigned char>(m >> 8), static_cast<unsigned char>(m),
                              reply->method.value_or(head[4])};
      if (::write(c, out, 5) != 5) break;
      if (!reply->payload.empty() && ::write(c, reply->payload.data(), reply->payload.size()) < 0) break;
      if (reply->hang_up) break;
    }
    std::lock_guard g(mutex_);
    std::erase(open_, c);
    ::close(c);
  }

  std::string path_;
  std::function<std::optional<Answer>(const Request&)> script_;
  bool record_every_ = false;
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
