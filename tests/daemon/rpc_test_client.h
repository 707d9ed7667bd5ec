// A frame-writing client for the daemon's RPC socket (4-byte big-endian
// length + 1, method byte, JSON) and a server built on a temporary home
// running its accept loop on a thread. Header only, for this folder's tests.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/rpc_server.h"
#include "support/temp_home.h"

namespace kel::test {

struct RpcFrame {
  int method = -1;
  std::string payload;
};

class RpcClient {
 public:
  explicit RpcClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RpcClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  void send(std::uint8_t method, std::string_view payload) {
    auto n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
    frame += payload;
    ASSERT_EQ(::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  }
  std::optional<RpcFrame> read() {
    char h[5];
    if (!readExact(h, 5)) return std::nullopt;
    std::uint32_t n = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                      (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint32_t(std::uint8_t(h[3]));
    RpcFrame f;
    f.method = std::uint8_t(h[4]);
    f.payload.resize(n - 1);
    if (n > 1 && !readExact(f.payload.data(), n - 1)) return std::nullopt;
    return f;
  }

 private:
  bool readExact(char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += std::size_t(r);
    }
    return true;
  }
  int fd_ = -1;
  bool ok_ = false;
};

class ServedHome {
 public:
  explicit ServedHome(const std::string& home) {
    auto s = rpc_server::RpcServer::initProven(home, 16, rpc_server::Budgets{}, std::string(64, 'a'));
    if (!s) {
      ADD_FAILURE() << errorName(s.error());
      return;
    }
    server_ = std::move(*s);
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    stop_r_ = p[0];
    stop_w_ = p[1];
    thread_ = std::thread([this] { (void)server_->listenUntilStopped(stop_r_, rpc_server::BindPolicy::reclaim_socket); });
    EXPECT_TRUE(waitUntil([&] { return ::access(server_->socketPath().c_str(), F_OK) == 0; }));
  }
  ~ServedHome() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_w_, "x", 1);
    thread_.join();
    server_.reset();
    ::close(stop_r_);
    ::close(stop_w_);
  }
  std::string sock() const { return server_->socketPath(); }
  // One request on its own connection; the reply's payload.
  std::string call(std::uint8_t method, std::string_view payload) const {
    RpcClient c(sock());
    c.send(method, payload);
    auto f = c.read();
    EXPECT_TRUE(f.has_value()) << "method " << int(method) << " " << payload;
    if (f) {
      EXPECT_EQ(f->method, method);
    }
    return f ? f->payload : std::string();
  }

 private:
  std::unique_ptr<rpc_server::RpcServer> server_;
  std::thread thread_;
  int stop_r_ = -1, stop_w_ = -1;
};

}  // namespace kel::test
