// kel's own readers of one shell while connections of the account flood its
// host's socket (tests/support/host_flood.h: 48 of each kind, each dialing
// again at once when the host drops it): none; silent; asking Info and
// staying open; both; cut frames; then past the host's bound of 256 on
// connections that have not attached (silent 256 and 1024, one byte then a
// stall, answered then idle, never reading, 1024 each), and 1024 silent
// ones beside a paused reader (a `kel history --all` of another shell whose
// output nobody reads, so it holds its place between two pages). Measured
// in the same run, for each flood:
// the time of `kel history <shell> --all` (a shell that printed 3,000 lines),
// of an attach (Init on the host's socket to the first screen) and of a line
// typed on a terminal attached before the flood to its echo, the median of
// RUNS each (default 100), how many of those runs failed, the ratio of each
// median to the one without a flood, and the host's share of a core while
// the flood stood (a flood that redials turns the table over at the speed
// the host accepts).
//
// Last run (4 Jan 2027, release build, the flood in a process of its own,
// all pinned to one core of a shared 15-core machine beside a busy loop,
// load about 20; 30 runs each):
//   flood                history --all ratio  attach ratio  typed ratio  host cpu
//   none x48                    1.5 ms  1.00  0.3 ms  1.00  0.1 ms  1.00  10%
//   silent x48                  1.6 ms  1.07  0.4 ms  1.22  0.1 ms  1.20  27%
//   info_staying x48            1.6 ms  1.10  0.4 ms  1.46  0.2 ms  1.60   9%
//   both x48                    1.8 ms  1.23  0.5 ms  1.68  0.2 ms  1.85  20%
//   cut_frames x48              2.4 ms  1.65  0.4 ms  1.36  0.2 ms  1.45  14%
//   silent x256                 2.1 ms  1.41  1.1 ms  3.44  0.3 ms  2.51  21%
//   silent x1024                1.9 ms  1.31  0.7 ms  2.25  1.2 ms 10.93  26%
//   one_byte x1024              5.8 ms  3.92  3.4 ms 11.21  1.6 ms 14.15  29%
//   info_staying x1024          2.4 ms  1.61  1.0 ms  3.24  0.5 ms  4.34  36%
//   never_reading x1024         7.0 ms  4.73  1.0 ms  3.28  1.3 ms 11.78  34%
//   silent x1024 +paused        9.2 ms  6.24  0.7 ms  2.28  0.8 ms  7.13  17%
// A second run: rows past the bound 2.4-8.5 ms for history --all, 0.7-1.3
// ms for an attach, 0.3-2.8 ms typed, the host 20-37% of the core.
// None failed; the paused reader kept its place and read all 9,001 lines
// once drained. Before (the same runs against the host that made every
// place wait the 100 ms floor) the rows past the bound took 20-92 ms for
// history --all and 15-84 ms for an attach (ratios 13-63 and 49-284), the
// typed line 0.3-3.3 ms, the host 5-8% of the core: a newcomer waited in
// the backlog behind the flood until the longest silent place was 100 ms
// silent. Now a place of a process that already lost one gives way at
// once, and the host spends about a third of the core turning the flood
// over.
//
// Usage: kel_bench_readers_under_flood [--kel PATH] [--runs N]
#include <fmt/format.h>
#include <sys/stat.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "bench_pty.h"
#include "bench_support.h"
#include "base/net_compat.h"
#include "session_host/ipc.h"
#include "support/host_flood.h"

namespace kel::bench {
namespace {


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
      auto h = ipc::decodeHeader(std::span<const char, ipc::kHeaderSize>(raw.data(), ipc::kHeaderSize),
                                 ipc::BufferKind::discard);
      if (!h || raw.size() < ipc::kHeaderSize + h->len) break;
      if (h->tag == static_cast<std::uint8_t>(ipc::Tag::Output)) out += raw.substr(ipc::kHeaderSize, h->len);
      raw.erase(0, ipc::kHeaderSize + h->len);
    }
    if (out.find(needle) != std::string::npos) return true;
  }
  return false;
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double all_ms = -1, attach_ms = -1, typed_ms = -1, host_cpu = -1;
  int all_failed = 0, attach_failed = 0, typed_failed = 0;
};

// The session host's CPU time so far, in seconds; -1 when unreadable.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream rest(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // Fields 3 to 13, then utime and stime.
  for (int i = 3; i <= 13 && rest >> field; ++i) {
  }
  if (!(rest >> utime >> stime)) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A terminal attached to the host before the flood: the time from a line
// typed to its echo, and the host's share of a core while the flood stands.
Figures measure(const KelHome& home, const KelHome::Shell& shell, int terminal, pid_t host, int runs) {
  Figures f;
  std::vector<double> all, attach, typed;
  const double cpu_at = cpuSeconds(host);
  const auto wall_at = Clock::now();
  for (int i = 0; i < runs; ++i) {
    const std::string line = fmt::format("typed-{}-{}", terminal, i);
    auto t0 = Clock::now();
    if (ipc::send(terminal, ipc::Tag::Input, line + "\n") && outputShows(terminal, line))
      typed.push_back(secondsSince(t0) * 1000);
    else
      ++f.typed_failed;
    t0 = Clock::now();
    auto r = runCounting({home.kel(), "history", shell.backing, "--all"}, home.env(), {}, true);
    if (r.status == 0 && r.out.find("line-2999\n") != std::string::npos && r.out.find("line-0\n") != std::string::npos)
      all.push_back(secondsSince(t0) * 1000);
    else
      ++f.all_failed;
    t0 = Clock::now();
    bool shown = false;
    if (int fd = connectToOwnPeer(shell.socket); fd >= 0) {
      auto size = ipc::encodeResize(ipc::Resize{24, 80, 0, 0});
      shown = ipc::send(fd, ipc::Tag::Init, std::string_view(size.data(), size.size())) && outputShows(fd, "line-2999");
      ::close(fd);
    }
    if (shown) attach.push_back(secondsSince(t0) * 1000);
    else ++f.attach_failed;
  }
  f.all_ms = median(all);
  f.attach_ms = median(attach);
  f.typed_ms = median(typed);
  const double cpu = cpuSeconds(host);
  if (cpu_at >= 0 && cpu >= 0) f.host_cpu = (cpu - cpu_at) / secondsSince(wall_at);
  return f;
}

}  // namespace
}  // namespace kel::bench

int main(int argc, char** argv) {
  using namespace kel::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int runs = 100;
  const std::string kel = kelFromCommandLine(argc, argv, {{"--runs", &runs, 1}});
  if (kel.empty()) return 1;
  auto served = ServedScratch::start(kel, "kel-readers-under-flood");
  if (!served) return 1;
  KelHome& home = *served->home;
  fmt::print("kel {} ; {} runs per flood ; load average {}\n", kel, runs, loadAverage());
  auto shell = home.newShell(
      {"/bin/sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo line-$i; i=$((i+1)); done; exec cat"});
  if (!shell) return 1;
  // The shell has printed its 3,000 lines.
  const auto printing = Clock::now();
  while (runCounting({home.kel(), "history", shell->backing, "--screen"}, home.env(), {}, true).out.find("line-2999") ==
         std::string::npos) {
    if (secondsSince(printing) > 60) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A second shell whose history is larger than a page, for the paused
  // reader.
  auto big = home.newShell({"/bin/sh", "-c",
                            "i=0; while [ $i -lt 9000 ]; do printf '%099d\\n' $i; i=$((i+1)); done; echo BIG-DONE; "
                            "exec cat"});
  if (!big) return 1;
  const auto printed = Clock::now();
  while (runCounting({home.kel(), "history", big->backing, "--screen"}, home.env(), {}, true).out.find("BIG-DONE") ==
         std::string::npos) {
    if (secondsSince(printed) > 120) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The terminal attached before any flood, and the host it talks to.
  const int terminal = connectToOwnPeer(shell->socket);
  if (terminal < 0) return 1;
  {
    auto size = kel::ipc::encodeResize(kel::ipc::Resize{24, 80, 0, 0});
    if (!kel::ipc::send(terminal, kel::ipc::Tag::Init, std::string_view(size.data(), size.size())) ||
        !outputShows(terminal, "line-2999"))
      return 1;
  }
  pid_t host = -1;
  if (int fd = connectToOwnPeer(shell->socket); fd >= 0) {
    std::string raw;
    if (kel::ipc::send(fd, kel::ipc::Tag::Info, {})) {
      char buf[4096];
      for (ssize_t n; raw.size() < kel::ipc::kHeaderSize + 64 && (n = ::read(fd, buf, sizeof buf)) > 0;)
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (raw.size() > kel::ipc::kHeaderSize) {
      if (auto info = kel::ipc::decodeInfo(std::string_view(raw).substr(kel::ipc::kHeaderSize))) {
        std::ifstream status("/proc/" + std::to_string(info->pid) + "/status");
        for (std::string l; std::getline(status, l);)
          if (l.rfind("PPid:", 0) == 0) host = static_cast<pid_t>(std::stol(l.substr(5)));
      }
    }
  }
  if (host <= 0) return 1;
  using kel::test::FloodKind;
  struct Row {
    FloodKind kind;
    int per_kind;
    bool paused;
  };
  std::vector<Row> rows;
  for (FloodKind kind : kel::test::kFloods) rows.push_back({kind, 48, false});
  rows.push_back({FloodKind::silent, 256, false});
  for (FloodKind kind : kel::test::kPlaceFloods) rows.push_back({kind, 1024, false});
  rows.push_back({FloodKind::silent, 1024, true});
  std::vector<Figures> figures;
  for (const Row& row : rows) {
    // The paused reader: its output goes to a pipe nobody reads.
    pid_t paused = -1;
    int unread[2] = {-1, -1};
    if (row.paused && ::pipe2(unread, O_CLOEXEC) == 0) {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, unread[1], 1);
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
      auto env = environWith(home.env());
      std::vector<std::string> argv{home.kel(), "history", big->backing, "--all"};
      auto args = cArgs(argv);
      auto envp = cArgs(env);
      if (::posix_spawnp(&paused, args[0], &fa, nullptr, args.data(), envp.data()) != 0) paused = -1;
      posix_spawn_file_actions_destroy(&fa);
      ::close(unread[1]);
    }
    {
      kel::test::HostFlood flood(shell->socket, row.kind, row.per_kind);
      // The paused reader's own host is flooded alike.
      kel::test::HostFlood beside(big->socket, row.paused ? row.kind : FloodKind::none, row.per_kind);
      figures.push_back(measure(home, *shell, terminal, host, runs));
    }
    if (paused > 0) {
      // Still reading, its place kept: it ends once its pipe is drained.
      const bool alive = ::waitpid(paused, nullptr, WNOHANG) == 0;
      char drain[65536];
      std::size_t lines = 0;
      for (ssize_t n; (n = ::read(unread[0], drain, sizeof drain)) > 0;) lines += std::count(drain, drain + n, '\n');
      int st = 0;
      ::waitpid(paused, &st, 0);
      fmt::print("paused reader: {} while measured, then {} lines, exit {}\n", alive ? "reading" : "ended", lines,
                 WIFEXITED(st) ? WEXITSTATUS(st) : -1);
    }
    if (unread[0] >= 0) ::close(unread[0]);
  }
  const Figures& none = figures[0];
  fmt::print("{:<22} {:>14} {:>7} {:>7} {:>12} {:>7} {:>7} {:>10} {:>7} {:>7} {:>9}\n", "flood", "history --all",
             "failed", "ratio", "attach", "failed", "ratio", "typed", "failed", "ratio", "host cpu");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Figures& f = figures[i];
    const std::string name = std::string(kel::test::floodName(rows[i].kind)) + " x" + std::to_string(rows[i].per_kind) +
                             (rows[i].paused ? " +paused" : "");
    fmt::print("{:<22} {:>11.1f} ms {:>7} {:>7.2f} {:>9.1f} ms {:>7} {:>7.2f} {:>7.1f} ms {:>7} {:>7.2f} {:>8.0f}%\n", name,
               f.all_ms, f.all_failed, none.all_ms > 0 ? f.all_ms / none.all_ms : 0.0, f.attach_ms, f.attach_failed,
               none.attach_ms > 0 ? f.attach_ms / none.attach_ms : 0.0, f.typed_ms, f.typed_failed,
               none.typed_ms > 0 ? f.typed_ms / none.typed_ms : 0.0, f.host_cpu * 100);
  }
  return 0;
}
