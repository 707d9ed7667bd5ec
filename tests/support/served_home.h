// A home served the way the daemon serves it, for the end-to-end tests and
// the benchmarks: real session hosts on the real event loop with the host
// services the daemon gives its own hosts, and the home's state store
// claimed with its RPC server accepting on a thread of this process.
// Header only and free of GoogleTest, so benchmarks include it as well; a
// user links the daemon, doctor and session-host libraries.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "host_services/host_services.h"
#include "session_host/cfg.h"
#include "session_host/host_loop.h"
#include "session_host/host_record.h"
#include "support/bare_server_services.h"
#include "support/own_peer.h"
#include "support/read_exact.h"
#include "support/wait_until.h"

namespace kel::test {

// What a caller may add to a session host before it starts: to the host
// services before they are installed, and to the host itself afterwards
// (its embedder hooks, for example).
struct HostAdjust {
  std::function<void(host_loop::Services&)> services;
  std::function<void(host_record::Record&)> host;
};

// Starts (or finds running) the session host of `backing` under `cfg`'s
// home, running `command`, quiet, with the daemon's host services; gives the
// host's socket path.
inline Result<std::string> startSessionHost(const cfg::Cfg& cfg, const std::string& backing,
                                     std::vector<std::string> command, const HostAdjust& adjust = {}) {
  host_record::Record d(cfg, backing);
  d.command = std::move(command);
  d.quiet = true;
  auto services = host_services::baseServices();
  if (adjust.services) adjust.services(services);
  host_loop::installHooks(d, std::move(services));
  if (adjust.host) adjust.host(d);
  KEL_TRY_VOID(d.ensureSession());
  return d.socket_path;
}

// A host set up as the daemon sets up its shells' hosts, with the services
// `Install` adds (relay admission, program capture, ...).
template <void (*Install)(host_loop::Services&)>
void daemonHost(host_record::Record& d) {
  auto services = host_services::baseServices();
  Install(services);
  host_loop::installHooks(d, std::move(services));
}

// A home's state store claimed and its RPC server accepting on a thread of
// this process until the object goes. Ready once a request is answered.
class ServedDaemon {
 public:
  explicit ServedDaemon(const std::string& home) {
    auto store = daemon_state::claim(home);
    if (!store) {
      std::fprintf(stderr, "store: %s\n", errorName(store.error()).data());
      return;
    }
    store_ = *store;
    auto server = rpc_server::RpcServer::initProven(home, 16, {}, std::string(64, 'a'), test::bareServerServices());
    if (!server) {
      std::fprintf(stderr, "server: %s\n", errorName(server.error()).data());
      return;
    }
    server_ = std::move(*server);
    server_->setStateStore(store_);
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { (void)server_->listenUntilStopped(stop_[0], rpc_server::BindPolicy::reclaim_socket); });
    sock_ = server_->socketPath();
    if (!waitUntil([this] { return call(7, "{}").has_value(); }, std::chrono::seconds(5))) {
      std::fprintf(stderr, "server: no answer within 5 s\n");
    }
  }
  ~ServedDaemon() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
      ::close(stop_[0]);
      ::close(stop_[1]);
    }
    server_.reset();
    if (store_) daemon_state::release(store_);
  }
  ServedDaemon(const ServedDaemon&) = delete;
  ServedDaemon& operator=(const ServedDaemon&) = delete;

  bool ok() const { return thread_.joinable(); }
  const std::string& sock() const { return sock_; }

  // One request as the first frame of its own connection: the reply's
  // payload, or none.
  std::optional<std::string> call(std::uint8_t method, std::string_view payload) const {
    int fd = dial(sock_);
    if (fd < 0) return std::nullopt;
    auto reply = exchange(fd, method, payload);
    ::close(fd);
    return reply;
  }

  // A connected socket to `path`, or -1; -1 too when its listener is
  // another account's, whose answers are not this home's.
  static int dial(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || !peerIsThisAccount(fd)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One RPC frame written and one read on a connected socket.
  static std::optional<std::string> exchange(int fd, std::uint8_t method, std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size() + 1);
    std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
    frame += payload;
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
      return std::nullopt;
    }
    char h[5];
    if (!readExact(fd, h, 5)) return std::nullopt;
    const std::uint32_t len = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                              (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint8_t(h[3]);
    if (len == 0) return std::nullopt;
    std::string body(len - 1, '\0');
    if (!readExact(fd, body.data(), body.size())) return std::nullopt;
    return body;
  }

  // Exactly `n` bytes, or false at end of stream or on an error.
  static bool readExact(int fd, char* p, std::size_t n) { return test::readExact(fd, p, n); }

 private:
  daemon_state::Store* store_ = nullptr;
  std::unique_ptr<rpc_server::RpcServer> server_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::string sock_;
};

}  // namespace kel::test
