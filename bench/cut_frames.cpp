// A real session host under connections of the account that each send the
// start of a frame and never finish it: two processes open PEERS of them
// (default 20,000 in all), each a label header that declares 100 bytes and
// sends 4. Measured in the same run, without that load and under it: the
// time of an Info request, of an attach (Init to the first screen) and of
// `kel history <shell> --screen`, each the median of five, with the ratio
// of the two; and the host's CPU share over two seconds before the load,
// while it runs and after the peers went. Also printed: how many of the
// peers' connections the host had closed when the load was measured.
//
// Last run (2 Jan 2027, release build, a 15-core machine at load 362):
// opened in 2.5 s, 9,861 and 9,797 of each process's 10,000 closed by the
// host once all were open (the rest at their five-second deadline);
//   Info               0.1 ms quiet, 0.5 ms loaded (ratio 3.48)
//   attach             0.3 ms, 0.5 ms (1.76)
//   history --screen   5.5 ms, 6.6 ms (1.20)
//   host CPU 0.0 % before, 0.0 % under the load, 0.0 % after.
// The host before connections that never attach were bounded and timed
// kept every one as a client (80-90 % of a core, Info unanswered for 20 s).
//
// Usage: kel_bench_cut_frames [--kel PATH] [--peers N]
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <memory>

#include "bench_pty.h"
#include "bench_support.h"
#include "base/net_compat.h"
#include "session_host/ipc.h"

namespace kel::bench {
namespace {


// The share of one core the host used over two seconds, in percent.
double cpuShare(pid_t host) {
  const double t0 = cpuSeconds(host);
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return 100.0 * (cpuSeconds(host) - t0) / secondsSince(start);
}

struct Times {
  double info_ms = -1, attach_ms = -1, screen_ms = -1;
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reads frames from `fd` until an Output frame holds `needle`, within 30 s.
bool outputShows(int fd, std::string_view needle) {
  std::string raw, out;
  const auto start = Clock::now();
  while (secondsSince(start) < 30) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    raw.append(buf, static_cast<std::size_t>(n));
    while (raw.size() >= ipc::kHeaderSize) {
      std::uint32_t len = 0;
      std::memcpy(&len, raw.data() + 1, 4);
      if (raw.size() < ipc::kHeaderSize + len) break;
      if (raw[0] == static_cast<char>(ipc::Tag::Output)) out += raw.substr(ipc::kHeaderSize, len);
      raw.erase(0, ipc::kHeaderSize + len);
    }
    if (out.find(needle) != std::string::npos) return true;
  }
  return false;
}

Times measureRequests(const KelHome& home, const KelHome::Shell& shell) {
  std::vector<double> info, attach, screen;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    if (auto probe = ipc::probeSessionBy(shell.socket, ipc::Deadline::after(30'000'000'000ull))) {
      ::close(probe->fd);
      info.push_back(secondsSince(t0) * 1000);
    }
    t0 = Clock::now();
    if (int fd = connectToOwnPeer(shell.socket); fd >= 0) {
      auto r = ipc::encodeResize(ipc::Resize{24, 80, 0, 0});
      if (ipc::send(fd, ipc::Tag::Init, std::string_view(r.data(), r.size())) && outputShows(fd, "READY"))
        attach.push_back(secondsSince(t0) * 1000);
      ::close(fd);
    }
    t0 = Clock::now();
    if (runCounting({home.kel(), "history", shell.backing, "--screen"}, home.env()).status == 0)
      screen.push_back(secondsSince(t0) * 1000);
  }
  return Times{median(info), median(attach), median(screen)};
}

// A process that opens `count` cut frames and holds them until killed; it
// writes to `report` how many it opened and, once it opened them all, how
// many of those the host had closed.
pid_t startFlood(const std::string& socket, int count, int report) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const std::string cut = std::string{char(15), char(100), 0, 0, 0, 0, 0, 0} + "abcd";
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connectToOwnPeer(socket);
    if (fd < 0) continue;
    if (::send(fd, cut.data(), cut.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(cut.size())) {
      ::close(fd);
      continue;
    }
    fds.push_back(fd);
  }
  int closed = 0;
  for (int fd : fds) {
    char b;
    const ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
    closed += n == 0 || (n < 0 && errno != EAGAIN);
  }
  const std::string line = fmt::format("{} {}\n", fds.size(), closed);
  [[maybe_unused]] auto w = ::write(report, line.data(), line.size());
  for (;;) ::pause();
}

}  // namespace
}  // namespace kel::bench

int main(int argc, char** argv) {
  using namespace kel::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int peers = 20000;
  const std::string kel = kelFromCommandLine(argc, argv, {{"--peers", &peers, 2}});
  if (kel.empty()) return 1;
  auto served = ServedScratch::start(kel, "kel-cut-frames");
  if (!served) return 1;
  KelHome& home = *served->home;
  fmt::print("kel {} ; {} cut frames from two processes ; load average {}\n", kel, peers, loadAverage());
  auto shell = home.newShell({"/bin/sh", "-c", "i=0; while [ $i -lt 500 ]; do echo line-$i; i=$((i+1)); done; "
                                                "echo READY; exec cat"});
  if (!shell) return 1;
  auto probe = kel::ipc::probeSessionBy(shell->socket, kel::ipc::Deadline::after(10'000'000'000ull));
  if (!probe) return 1;
  ::close(probe->fd);
  const pid_t host = parentPid(probe->info.pid);
  if (host <= 1) return 1;

  const Times quiet = measureRequests(home, *shell);
  const double cpu_before = cpuShare(host);
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return 1;
  const pid_t a = startFlood(shell->socket, peers / 2, pipe_fds[1]);
  const pid_t b = startFlood(shell->socket, peers - peers / 2, pipe_fds[1]);
  ::close(pipe_fds[1]);
  // Both processes have opened all theirs.
  std::string reports;
  char buf[256];
  const auto start = Clock::now();
  while (std::count(reports.begin(), reports.end(), '\n') < 2 && secondsSince(start) < 600) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n <= 0) break;
    reports.append(buf, static_cast<std::size_t>(n));
  }
  const double opened_s = secondsSince(start);
  const Times loaded = measureRequests(home, *shell);
  const double cpu_during = cpuShare(host);
  for (pid_t p : {a, b}) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  const double cpu_after = cpuShare(host);
  std::replace(reports.begin(), reports.end(), '\n', ';');
  fmt::print("opened in {:.1f} s ; per process opened, closed by the host when all were open: {}\n", opened_s, reports);
  fmt::print("{:<22} {:>12} {:>12} {:>8}\n", "request (median of 5)", "quiet ms", "loaded ms", "ratio");
  const auto row = [](const char* what, double q, double l) {
    fmt::print("{:<22} {:>12.1f} {:>12.1f} {:>8.2f}\n", what, q, l, q > 0 ? l / q : 0.0);
  };
  row("Info", quiet.info_ms, loaded.info_ms);
  row("attach", quiet.attach_ms, loaded.attach_ms);
  row("history --screen", quiet.screen_ms, loaded.screen_ms);
  fmt::print("host CPU %: before {:.1f} ; under the load {:.1f} ; after the peers went {:.1f}\n", cpu_before, cpu_during,
             cpu_after);
  return 0;
}
