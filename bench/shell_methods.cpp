// The daemon's shell methods over real session hosts, side by side with tmux.
//
//   list:  shell_list (method 1) on a served home holding 200 real session
//          hosts, each a materialized slot, next to `tmux ls` on a tmux server
//          holding 200 sessions; median of 20 rounds each. tmux's figure
//          includes starting its client process, which kel's client pays as
//          well when run from the command line;
//   kill:  one shell_kill_batch of 50 of those shells, next to 50
//          `tmux kill-session` commands.
// Both peers are measured in the same run; the ratio is printed.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/env_vars.h"
#include "bench_support.h"
#include "daemon/daemon_state.h"
#include "daemon/rpc_server.h"
#include "doctor/host_services.h"
#include "session_host/cfg.h"
#include "session_host/daemon_loop.h"
#include "session_host/ipc.h"
#include "session_host/loop.h"
#include "state/epoch.h"
#include "state/session_state.h"
#include "state/watch.h"

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 200;
constexpr int kKilled = 50;
constexpr int kRounds = 20;

// The hosts are this process's children; each is reaped as it ends so that
// the daemon's liveness checks see it gone rather than a zombie. Only these
// pids are waited for: tmux's own children stay with their runner.
pid_t g_hosts[kHosts];
volatile sig_atomic_t g_host_count = 0;

void reapHosts(int) {
  const int saved = errno;
  for (sig_atomic_t i = 0; i < g_host_count; ++i) {
    if (g_hosts[i] > 0 && ::waitpid(g_hosts[i], nullptr, WNOHANG) == g_hosts[i]) g_hosts[i] = 0;
  }
  errno = saved;
}

pid_t parentOf(pid_t pid) {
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

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One request on its own connection; the reply's size, or -1.
long call(const std::string& sock, std::uint8_t method, const std::string& payload) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  auto n = static_cast<std::uint32_t>(payload.size() + 1);
  std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n), char(method)};
  frame += payload;
  (void)!::write(fd, frame.data(), frame.size());
  char h[5];
  std::size_t got = 0;
  while (got < 5) {
    ssize_t r = ::read(fd, h + got, 5 - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  long total = 0;
  if (got == 5) {
    std::uint32_t len = (std::uint32_t(std::uint8_t(h[0])) << 24) | (std::uint32_t(std::uint8_t(h[1])) << 16) |
                        (std::uint32_t(std::uint8_t(h[2])) << 8) | std::uint8_t(h[3]);
    std::string body(len - 1, '\0');
    std::size_t off = 0;
    while (off < body.size()) {
      ssize_t r = ::read(fd, body.data() + off, body.size() - off);
      if (r <= 0) break;
      off += static_cast<std::size_t>(r);
    }
    total = static_cast<long>(off);
  }
  ::close(fd);
  return total;
}

}  // namespace

int main() {
  bench::Scratch scratch("kel-bench-shell-methods");
  if (!scratch.ok()) return 1;
  const std::string home = scratch.dir + "/home";
  ::setenv(env_vars::name(env_vars::Var::KEL_PERSIST_INTERVAL_MS).data(), "0", 1);
  ::unsetenv(env_vars::name(env_vars::Var::DOD_SESSION_PREFIX).data());
  for (const char* shell_var : {"PS1", "ENV"}) ::unsetenv(shell_var);
  auto cfg = cfg::initCfg(home);
  if (!cfg) return 1;
  auto stamp = epoch::readStamp(home);

  struct sigaction reaper{};
  reaper.sa_handler = reapHosts;
  reaper.sa_flags = SA_RESTART;
  ::sigemptyset(&reaper.sa_mask);
  ::sigaction(SIGCHLD, &reaper, nullptr);

  session_state::SessionState state;
  std::vector<pid_t> shells;
  for (int i = 1; i <= kHosts; ++i) {
    const std::string id = "s" + std::to_string(i) + ".g" + std::to_string(i);
    loop::Daemon d(*cfg, id);
    d.command = {"/bin/sh"};
    d.quiet = true;
    daemon_loop::installHooks(d, host_services::daemonLoopServices());
    // As the daemon's own hosts do, an ended host is journaled: the proof a kill waits for.
    d.embedder_hooks.child_reaped = [](const embedder::ChildReapedContext& c) {
      watch::ShellDied died;
      died.name = std::string(c.session_name);
      (void)watch::appendLifecycleToJournalWithDurability(c.cfg.socket_dir, watch::LifecycleEvent{died});
    };
    if (auto made = d.ensureSession(); !made) {
      std::fprintf(stderr, "host %d: %s\n", i, errorName(made.error()).data());
      return 1;
    }
    auto probe = ipc::probeSessionBy(d.socket_path, ipc::Deadline::after(5'000'000'000ull));
    if (probe) {
      shells.push_back(probe->info.pid);
      if (const pid_t host = parentOf(probe->info.pid); host > 0 && g_host_count < kHosts) {
        g_hosts[g_host_count] = host;
        g_host_count = g_host_count + 1;
      }
      ::close(probe->fd);
    }
    session_state::ShellSlot slot;
    slot.handle = "s" + std::to_string(i);
    slot.backing_id = id;
    slot.materialized = true;
    if (stamp) slot.creation_epoch = *stamp;
    state.shell_slots.push_back(slot);
  }
  state.next_shell_durable_id = state.next_shell_backing_generation = kHosts + 1;
  auto doc = session_state::serializeDaemonDoc(state);
  if (!doc) return 1;
  if (FILE* f = std::fopen((home + "/keld-state.json").c_str(), "we")) {
    std::fwrite(doc->data(), 1, doc->size(), f);
    std::fclose(f);
  }
  auto store = daemon_state::claim(home);
  if (!store) return 1;
  auto server = rpc_server::RpcServer::initProven(home, 16, {}, std::string(64, 'a'));
  if (!server) return 1;
  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) return 1;
  std::thread serving([&] { (void)(*server)->listenUntilStopped(stop[0], rpc_server::BindPolicy::reclaim_socket); });
  const std::string sock = (*server)->socketPath();
  for (int i = 0; i < 500 && call(sock, 7, "{}") < 0; ++i) ::usleep(10'000);

  std::vector<double> list_ms;
  long size = 0;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    size = call(sock, 1, "{}");
    list_ms.push_back(msSince(t0));
  }
  for (int i = 1; i <= kHosts; ++i)
    bench::runQuiet({"tmux", "-L", scratch.tmux_socket, "new-session", "-d", "-s", "s" + std::to_string(i), "/bin/sh"});
  std::vector<double> tmux_ms;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    bench::runQuiet({"tmux", "-L", scratch.tmux_socket, "ls"});
    tmux_ms.push_back(msSince(t0));
  }

  std::string names = "[";
  for (int i = 1; i <= kKilled; ++i) names += (i > 1 ? ",\"s" : "\"s") + std::to_string(i) + ".g" + std::to_string(i) + "\"";
  names += "]";
  const auto t_kill = Clock::now();
  call(sock, 3, "{\"names\":" + names + ",\"operation_id\":\"" + std::string(32, 'a') + "\"}");
  const double kill_ms = msSince(t_kill);
  const auto t_tmux_kill = Clock::now();
  for (int i = 1; i <= kKilled; ++i)
    bench::runQuiet({"tmux", "-L", scratch.tmux_socket, "kill-session", "-t", "s" + std::to_string(i)});
  const double tmux_kill_ms = msSince(t_tmux_kill);

  const double kel = median(list_ms), tmux = median(tmux_ms);
  std::printf("shell_list of %d hosts (%ld bytes), median of %d: kel %.2f ms, tmux ls %.2f ms, ratio %.2f\n", kHosts,
              size, kRounds, kel, tmux, kel / tmux);
  std::printf("kill batch of %d: kel %.0f ms, %d tmux kill-session %.0f ms, ratio %.2f\n", kKilled, kill_ms, kKilled,
              tmux_kill_ms, kill_ms / tmux_kill_ms);

  (void)!::write(stop[1], "x", 1);
  serving.join();
  server->reset();
  daemon_state::release(*store);
  for (pid_t s : shells) ::kill(-s, SIGKILL);
  ::usleep(500'000);
  return 0;
}
