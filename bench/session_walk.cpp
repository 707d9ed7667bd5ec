// The walk of <home>/dod over real session hosts, side by side with tmux.
//
//   walk:  200 real session hosts (each a forked host with /bin/sh under a
//          pseudo-terminal), walked into session rows (Info and sidecars of
//          every host), next to `tmux list-sessions -F '#{session_name}
//          #{pane_pid} #{pane_current_path}'` on a tmux server holding 200
//          sessions (goal: faster than tmux). tmux's figure includes starting
//          its client process, which a listing by hand pays as well;
//   hung:  the same walk with five more sockets that accept connections and
//          never answer (goal: at most 5.5 s in all, each hung socket costing
//          one probe budget).
// Both peers are measured in the same run; the ratio is printed at the end.
//
// Figures of the release build on the 8-core development machine while other
// builds kept its load near 27: 200 hosts started in 2.9 s; walk kel 121 ms,
// tmux list-sessions 8.3 ms, ratio 14.5; with 5 hung sockets 5,118 ms.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench_hosts.h"
#include "bench_support.h"
#include "state/session_liveness.h"

namespace {

using namespace kel;
using Clock = std::chrono::steady_clock;

constexpr int kHosts = 200;
constexpr int kRounds = 20;

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A socket that accepts (its backlog does) and never reads or answers.
int hungSocket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main() {
  bench::Scratch scratch("kel-bench-walk");
  if (!scratch.ok()) return 1;
  const std::string home = scratch.dir + "/home";
  bench::quietHostEnvironment();
  auto cfg = cfg::initCfg(home);
  if (!cfg) {
    std::fprintf(stderr, "home: %s\n", errorName(cfg.error()).data());
    return 1;
  }

  std::vector<std::string> backings;
  for (int i = 1; i <= kHosts; ++i) backings.push_back("s" + std::to_string(i) + ".g1");
  const auto t_start = Clock::now();
  const auto hosts = bench::startHosts(*cfg, backings);
  if (hosts.size() != backings.size()) return 1;
  std::printf("started %d hosts in %.0f ms\n", kHosts, msSince(t_start));

  const session_liveness::ProbeConfig config;
  std::vector<double> walk_ms;
  std::size_t rows = 0;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    auto w = session_liveness::walkSockets(home, config);
    walk_ms.push_back(msSince(t0));
    if (!w) {
      std::fprintf(stderr, "walk: %s\n", errorName(w.error()).data());
      return 1;
    }
    rows = w->sessions.size();
  }

  for (int i = 1; i <= kHosts; ++i) {
    bench::runQuiet({"tmux", "-L", scratch.tmux_socket, "new-session", "-d", "-s", "s" + std::to_string(i), "/bin/sh"});
  }
  std::vector<double> tmux_ms;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    bench::runQuiet({"tmux", "-L", scratch.tmux_socket, "list-sessions", "-F",
                     "#{session_name} #{pane_pid} #{pane_current_path}"});
    tmux_ms.push_back(msSince(t0));
  }

  std::vector<int> hung;
  for (int i = 0; i < 5; ++i) hung.push_back(hungSocket(cfg->socket_dir + "/h" + std::to_string(i) + ".g1"));
  const auto t_hung = Clock::now();
  auto w = session_liveness::walkSockets(home, config);
  const double hung_ms = msSince(t_hung);
  for (int fd : hung) {
    if (fd >= 0) ::close(fd);
  }

  const double kel = median(walk_ms);
  const double tmux = median(tmux_ms);
  std::printf("walk of %d hosts (%zu rows), median of %d: kel %.2f ms, tmux list-sessions %.2f ms, ratio %.2f\n",
              kHosts, rows, kRounds, kel, tmux, kel / tmux);
  std::printf("walk with 5 hung sockets: %.0f ms (%zu rows; goal at most 5500 ms)\n", hung_ms,
              w ? w->sessions.size() : 0);

  bench::killShells(hosts);
  // The hosts exit once their shells are gone; the home stays until they
  // have, since a host that loses its home midway cannot finish.
  const auto t_end = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < t_end) {
    auto left = session_liveness::walkSockets(home, config);
    bool any = false;
    for (const auto& row : left ? left->sessions : std::vector<session_liveness::SessionEntry>{}) any = any || !row.is_error;
    if (!any) break;
    ::usleep(50'000);
  }
  return 0;
}
