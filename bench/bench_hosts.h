// What the benchmarks that drive real session hosts or a daemon's RPC server
// share: the quiet environment of a fresh host, starting a number of real
// session hosts under one home, the home's state store and RPC server on a
// thread of this process, and one request on its own connection.
#pragma once

#include <fcntl.h>
#include <signal.h>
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

#include "base/env_vars.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "doctor/host_services.h"
#include "session_host/cfg.h"
#include "session_host/daemon_loop.h"
#include "session_host/ipc.h"
#include "session_host/loop.h"
#include "state/epoch.h"
#include "state/session_state.h"

namespace kel::bench {

// No persistence and the plain prompt of a fresh shell; PS1 and ENV are the
// shell's own variables, not the program's.
inline void quietHostEnvironment() {
  ::setenv(env_vars::name(env_vars::Var::KEL_PERSIST_INTERVAL_MS).data(), "0", 1);
  ::unsetenv(env_vars::name(env_vars::Var::DOD_SESSION_PREFIX).data());
  for (const char* shell_var : {"PS1", "ENV"}) ::unsetenv(shell_var);
}

// The parent of a process, from /proc; 0 when unknown.
inline pid_t parentOf(pid_t pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[512] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(buf, ')');
  if (!close || close + 4 > buf + n) return 0;
  char state = 0;
  int ppid = 0;
  return std::sscanf(close + 2, "%c %d", &state, &ppid) == 2 ? ppid : 0;
}

struct StartedHost {
  std::string backing;
  pid_t shell = 0;  // the shell under the host's pseudo-terminal
  pid_t host = 0;   // the session host, the shell's parent
};

// Starts one real session host running /bin/sh for each backing id, under
// `cfg`'s home; `adjust` may add hooks before each start. Stops at the first
// host that cannot start (reported on stderr) and returns what did start.
inline std::vector<StartedHost> startHosts(const cfg::Cfg& cfg, const std::vector<std::string>& backings,
                                           const std::function<void(loop::Daemon&)>& adjust = {}) {
  std::vector<StartedHost> out;
  for (const auto& id : backings) {
    loop::Daemon d(cfg, id);
    d.command = {"/bin/sh"};
    d.quiet = true;
    daemon_loop::installHooks(d, host_services::daemonLoopServices());
    if (adjust) adjust(d);
    if (auto made = d.ensureSession(); !made) {
      std::fprintf(stderr, "host %s: %s\n", id.c_str(), errorName(made.error()).data());
      break;
    }
    StartedHost h{id, 0, 0};
    if (auto probe = ipc::probeSessionBy(d.socket_path, ipc::Deadline::after(5'000'000'000ull))) {
      h.shell = probe->info.pid;
      h.host = parentOf(h.shell);
      ::close(probe->fd);
    }
    out.push_back(std::move(h));
  }
  return out;
}

// Ends the shells (their hosts follow them).
inline void killShells(const std::vector<StartedHost>& hosts) {
  for (const auto& h : hosts) {
    if (h.shell > 0) ::kill(-h.shell, SIGKILL);
  }
}

// Writes <home>/keld-state.json holding one materialized slot per backing id
// ("s<N>.g<G>" gives handle "s<N>"), stamped with the home's epoch.
inline bool writeMaterializedSlots(const std::string& home, const std::vector<std::string>& backings) {
  auto stamp = epoch::readStamp(home);
  session_state::SessionState state;
  for (const auto& id : backings) {
    session_state::ShellSlot slot;
    slot.handle = id.substr(0, id.find('.'));
    slot.backing_id = id;
    slot.materialized = true;
    if (stamp) slot.creation_epoch = *stamp;
    state.shell_slots.push_back(slot);
  }
  state.next_shell_durable_id = state.next_shell_backing_generation = backings.size() + 1;
  auto doc = session_state::serializeDaemonDoc(state);
  if (!doc) return false;
  std::FILE* f = std::fopen((home + "/keld-state.json").c_str(), "we");
  if (!f) return false;
  const bool written = std::fwrite(doc->data(), 1, doc->size(), f) == doc->size();
  return std::fclose(f) == 0 && written;
}

// A home's state store claimed and its RPC server accepting on a thread of
// this process until the object goes.
class ServedDaemon {
 public:
  explicit ServedDaemon(const std::string& home) {
    auto store = daemon_state::claim(home);
    if (!store) {
      std::fprintf(stderr, "store: %s\n", errorName(store.error()).data());
      return;
    }
    store_ = *store;
    auto server = rpc_server::RpcServer::initProven(home, 16, {}, std::string(64, 'a'));
    if (!server) {
      std::fprintf(stderr, "server: %s\n", errorName(server.error()).data());
      return;
    }
    server_ = std::move(*server);
    if (::pipe2(stop_, O_CLOEXEC) != 0) return;
    thread_ = std::thread([this] { (void)server_->listenUntilStopped(stop_[0], rpc_server::BindPolicy::reclaim_socket); });
    sock_ = server_->socketPath();
    for (int i = 0; i < 500 && !call(7, "{}"); ++i) ::usleep(10'000);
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

  // A connected socket to `path`, or -1.
  static int dial(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One frame written and one read on a connected socket.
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

 private:
  static bool readExact(int fd, char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::read(fd, p + got, n - got);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  daemon_state::Store* store_ = nullptr;
  std::unique_ptr<rpc_server::RpcServer> server_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::string sock_;
};

}  // namespace kel::bench
