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
//
// Figures of the release build on the 8-core development machine while other
// builds kept its load near 27:
//   list: kel 41.9 ms (49,038 bytes), tmux ls 10.8 ms; ratio 3.89
//   kill: kel 4,768 ms, 50 tmux kill-session 576 ms; ratio 8.28
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_hosts.h"
#include "bench_support.h"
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

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  bench::Scratch scratch("kel-bench-shell-methods");
  if (!scratch.ok()) return 1;
  const std::string home = scratch.dir + "/home";
  bench::quietHostEnvironment();
  auto cfg = cfg::initCfg(home);
  if (!cfg) return 1;

  struct sigaction reaper{};
  reaper.sa_handler = reapHosts;
  reaper.sa_flags = SA_RESTART;
  ::sigemptyset(&reaper.sa_mask);
  ::sigaction(SIGCHLD, &reaper, nullptr);

  std::vector<std::string> backings;
  for (int i = 1; i <= kHosts; ++i) backings.push_back("s" + std::to_string(i) + ".g" + std::to_string(i));
  // As the daemon's own hosts do, an ended host is journaled: the proof a kill waits for.
  auto hosts = bench::startHosts(*cfg, backings, [](host_record::Record& d) {
    d.embedder_hooks.child_reaped = [](const embedder::ChildReapedContext& c) {
      watch::ShellDied died;
      died.name = std::string(c.session_name);
      (void)watch::appendLifecycleToJournalWithDurability(c.cfg.socket_dir, watch::LifecycleEvent{died});
    };
  });
  if (hosts.size() != backings.size()) return 1;
  for (const auto& h : hosts) {
    if (h.host > 0 && g_host_count < kHosts) {
      g_hosts[g_host_count] = h.host;
      g_host_count = g_host_count + 1;
    }
  }
  // A host that ended before its pid was noted is reaped here.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }

  if (!bench::writeMaterializedSlots(home, backings)) return 1;
  bench::ServedDaemon daemon(home);
  if (!daemon.ok()) return 1;

  std::vector<double> list_ms;
  std::size_t size = 0;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    auto reply = daemon.call(1, "{}");
    list_ms.push_back(msSince(t0));
    size = reply ? reply->size() : 0;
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
  for (int i = 1; i <= kKilled; ++i) names += (i > 1 ? ",\"" : "\"") + backings[static_cast<std::size_t>(i - 1)] + "\"";
  names += "]";
  const auto t_kill = Clock::now();
  auto killed = daemon.call(3, "{\"names\":" + names + ",\"operation_id\":\"" + std::string(32, 'a') + "\"}");
  const double kill_ms = msSince(t_kill);
  const auto t_tmux_kill = Clock::now();
  for (int i = 1; i <= kKilled; ++i)
    bench::runQuiet({"tmux", "-L", scratch.tmux_socket, "kill-session", "-t", "s" + std::to_string(i)});
  const double tmux_kill_ms = msSince(t_tmux_kill);

  const double kel = median(list_ms), tmux = median(tmux_ms);
  std::printf("shell_list of %d hosts (%zu bytes), median of %d: kel %.2f ms, tmux ls %.2f ms, ratio %.2f\n", kHosts,
              size, kRounds, kel, tmux, kel / tmux);
  std::printf("kill batch of %d (%s): kel %.0f ms, %d tmux kill-session %.0f ms, ratio %.2f\n", kKilled,
              killed ? "answered" : "no answer", kill_ms, kKilled, tmux_kill_ms, kill_ms / tmux_kill_ms);
  bench::killShells(hosts);
  ::usleep(500'000);
  return 0;
}
