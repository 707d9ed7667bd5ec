// A frame-writing client for the daemon's RPC socket (4-byte big-endian
// length + 1, method byte, JSON) and a server built on a temporary home
// running its accept loop on a thread. Header only, for this folder's tests.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/rpc_server.h"
#include "support/bare_server_services.h"
#include "support/own_peer.h"
#include "support/temp_home.h"

namespace kel::test {

struct RpcFrame {
  int method = -1;
  std::string payload;
};

// A connected stream socket with whole writes and exact reads under a 20 s
// receive timeout; the framings of the daemon and of the hub build on it.
class FrameSocket {
 public:
  explicit FrameSocket(int fd) : fd_(fd) {
    timeval tv{20, 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // A connection to the Unix socket at `path`, or -1; -1 too when its
  // listener is another account's (with Peer::own), whose answers the test
  // must not take for the daemon's.
  static int dialUnix(const std::string& path, Peer peer = Peer::own) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (peer == Peer::own && !peerIsThisAccount(fd))) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  FrameSocket(FrameSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FrameSocket(const FrameSocket&) = delete;
  ~FrameSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void sendAll(std::string_view bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  bool readExact(char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += std::size_t(r);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// Frames of the daemon's RPC socket.
class RpcClient : public FrameSocket {
 public:
  explicit RpcClient(const std::string& path) : FrameSocket(dialUnix(path)) {}
  explicit RpcClient(int fd) : FrameSocket(fd) {}
  // A header announcing `n` (payload length + 1), without its payload.
  void header(std::uint32_t n, std::uint8_t method) {
    const char h[5] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
    sendAll(std::string_view(h, 5));
  }
  void send(std::uint8_t method, std::string_view payload) {
    auto n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
    frame += payload;
    sendAll(frame);
  }
  // One request and its reply (an empty frame when none came).
  RpcFrame call(std::uint8_t method, std::string_view payload) {
    send(method, payload);
    auto f = read();
    EXPECT_TRUE(f.has_value()) << "method " << int(method);
    return f.value_or(RpcFrame{});
  }
  // Whether the peer closed: the next read finds the end of the stream.
  bool atEof() {
    char c;
    return ::recv(fd(), &c, 1, 0) == 0;
  }
  // None at end of stream (or after the receive timeout).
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
  // The payloads up to and including the first that contains `last`.
  std::vector<std::string> readUntil(std::string_view last) {
    std::vector<std::string> out;
    while (auto f = read()) {
      out.push_back(f->payload);
      if (f->payload.find(last) != std::string::npos) break;
    }
    return out;
  }
};

// A server on `home` running its accept loop on a thread until the fixture
// ends (or stop()); ready once the socket accepts connections, not merely
// once its file exists (bind comes before listen). Its destroys know no kill
// receipt unless the test hands it a table.
class ServedHome {
 public:
  explicit ServedHome(const std::string& home, std::uint32_t pool = 16, std::uint32_t wait_ms = 5000,
                      const session_liveness::WorkloadReceipts& receipts = test::noKillReceipts()) {
    rpc_server::Budgets b;
    b.pipeline_wait_ms = wait_ms;
    auto s = rpc_server::RpcServer::initProven(home, pool, b, std::string(64, 'a'), test::bareServerServices(receipts));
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
    EXPECT_TRUE(waitUntil([&] { return accepts(server_->socketPath()); }));
  }
  ~ServedHome() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    (void)!::write(stop_w_, "x", 1);
    thread_.join();
    server_.reset();
    ::close(stop_r_);
    ::close(stop_w_);
  }
  rpc_server::RpcServer& server() { return *server_; }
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
  // Whether a socket bound to `path` is listening, read from the kernel's
  // table of Unix sockets (a test connection would take a pool slot).
  static bool accepts(const std::string& path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream row(line);
      std::string num, refs, protocol, flags, type, state, inode, name;
      if (!(row >> num >> refs >> protocol >> flags >> type >> state >> inode >> name)) continue;
      // Flags 00010000 mark a socket that accepts connections.
      if (name == path && flags == "00010000") return true;
    }
    return false;
  }
  std::unique_ptr<rpc_server::RpcServer> server_;
  std::thread thread_;
  int stop_r_ = -1, stop_w_ = -1;
};

}  // namespace kel::test
