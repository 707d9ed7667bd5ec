// kel's own readers of one shell while connections of the account flood its
// host's socket (tests/support/host_flood.h: 48 of each kind, each dialing
// again at once when the host drops it): none; silent; asking Info and
// staying open; both; cut frames; then past the host's bound of 256 on
// connections that have not attached (silent 256 and 1024, one byte then a
// stall, answered then idle, never reading, 1024 each), and 1024 silent
// ones beside a paused reader (a `kel history --all` of another shell whose
// output nobody reads, so it holds its place between two pages). For each
// flood, and for no flood just before it (its peer, so a machine whose load
// drifts over the run compares each row with its own moment): the time of
// `kel history <shell> --all` (a shell that printed 3,000 lines), of an
// attach (Init on the host's socket to the first screen) and of a line
// typed on a terminal attached before the flood to its echo, the median of
// RUNS each (default 100) after one unmeasured round (the first read of a
// phase finds cold caches), how many of those runs failed, the ratio of
// each median to its peer's, and the host's share of a core in each phase
// (a flood that redials turns the table over at the speed the host
// accepts). With --flood-cpu N the flood's processes run on core N alone,
// so the readers' figures count the host's work for the flood and not the
// flood client's own: pin the benchmark to two other cores.
//
// Last run (4 Jan 2027, release build, the benchmark on two cores and the
// flood on a third of a shared 15-core machine, load about 7; 300 runs per
// phase; milliseconds, the peer's in brackets, then the ratio):
//   flood                 history --all      attach            typed        host cpu  dialed/s
//   none x48              1.55 (1.55) 1.00   0.35 (0.32) 1.09  0.13 (0.11) 1.21   27%
//   silent x48            1.74 (1.44) 1.20   0.49 (0.37) 1.31  0.16 (0.13) 1.26   35%
//   info_staying x48      1.83 (1.79) 1.02   0.56 (0.49) 1.14  0.16 (0.14) 1.07   39%
//   both x48              1.97 (1.91) 1.03   0.68 (0.57) 1.18  0.17 (0.14) 1.23   46%
//   cut_frames x48        1.92 (1.85) 1.04   0.74 (0.64) 1.17  0.16 (0.13) 1.18   46%
//   silent x256           2.28 (1.94) 1.17   0.84 (0.76) 1.11  0.19 (0.12) 1.67   61%       433
//   silent x1024          3.32 (1.94) 1.71   1.51 (0.78) 1.95  0.19 (0.12) 1.52   89%     92308
//   one_byte x1024        5.54 (1.99) 2.79   2.18 (0.84) 2.58  0.38 (0.12) 3.16   97%     69710
//   info_staying x1024    4.69 (2.05) 2.28   2.10 (0.92) 2.29  0.17 (0.12) 1.46   95%     81725
//   never_reading x1024   4.83 (2.40) 2.02   2.14 (1.04) 2.05  0.20 (0.13) 1.52   96%     81832
//   silent x1024 +paused  5.92 (2.27) 2.61   1.78 (1.01) 1.76  0.25 (0.12) 2.15   63%     59138
// None failed; the paused reader kept its place and read all 9,001 lines
// once drained. Past the bound the host is busy the whole of its core: a
// flood that redials whenever dropped and keeps the backlog full is turned
// over as fast as the host accepts, so what the rows past it measure is
// the host's cost per connection (its share of the core over the
// connections a second, 10-14 us now) times the backlog (128) ahead of a
// reader's connect. The host before, in the same benchmark: 16-25 us a
// connection (39,000-60,000 a second at 95-98%), history --all ratios
// 2.05-3.10, attach 2.47-6.10, typed 1.46-2.72.
//
// Usage: kel_bench_readers_under_flood [--kel PATH] [--runs N] [--flood-cpu N]
#include <fmt/format.h>
#include <sys/stat.h>

#include <sched.h>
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

// Each typed line is told apart from every earlier one.
int typed_serial = 0;

// Gives the flood's process the core `cpu` alone (nothing when negative).
void pinFlood(const kel::test::HostFlood& flood, int cpu) {
  if (cpu < 0 || flood.pid() <= 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (::sched_setaffinity(flood.pid(), sizeof set, &set) != 0) fmt::print(stderr, "flood not pinned to core {}\n", cpu);
}

// A terminal attached to the host before the flood: the time from a line
// typed to its echo, and the host's share of a core while the flood stands.
Figures measure(const KelHome& home, const KelHome::Shell& shell, int terminal, pid_t host, int runs) {
  Figures f;
  std::vector<double> all, attach, typed;
  double cpu_at = -1;
  auto wall_at = Clock::now();
  // Round 0 warms the phase and is not counted.
  for (int i = -1; i < runs; ++i) {
    if (i == 0) {
      all.clear(), attach.clear(), typed.clear();
      f = Figures{};
      cpu_at = cpuSeconds(host);
      wall_at = Clock::now();
    }
    const std::string line = fmt::format("typed-{}-{}-{}", terminal, ++typed_serial, i);
    auto t0 = Clock::now();
    if (ipc::send(terminal, ipc::Tag::Input, line + "\n") && outputShows(terminal, line))
      typed.push_back(secondsSince(t0) * 1000);
    else
      ++f.typed_failed;
    t0 = Clock::now();
    auto r = runCounting({home.kel(), "history", shell.backing, "--all"}, home.env(), {}, true);
    // Whole when it ends well with the last printed line: the typed lines
    // echoed meanwhile grow the history, so over many runs its first lines
    // may leave the scrollback.
    if (r.status == 0 && r.out.find("line-2999\n") != std::string::npos)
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
  int flood_cpu = -1;
  const std::string kel = kelFromCommandLine(argc, argv, {{"--runs", &runs, 1}, {"--flood-cpu", &flood_cpu, -1}});
  if (kel.empty()) return 1;
  auto served = ServedScratch::start(kel, "kel-readers-under-flood");
  if (!served) return 1;
  KelHome& home = *served->home;
  fmt::print("kel {} ; {} runs per phase ; flood on {} ; load average {}\n", kel, runs,
             flood_cpu < 0 ? std::string("the benchmark's cores") : fmt::format("core {}", flood_cpu), loadAverage());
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
  std::vector<Figures> figures, peers;
  // Connections the flood dialed a second while measured: how fast the host
  // turned its table over.
  std::vector<double> turned;
  for (const Row& row : rows) {
    // Its peer: no flood, no paused reader, just before it.
    peers.push_back(measure(home, *shell, terminal, host, runs));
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
      pinFlood(flood, flood_cpu);
      pinFlood(beside, flood_cpu);
      // Measured once the flood has dialed each of its connections.
      const auto dialing = Clock::now();
      while (flood.dialed() < static_cast<std::uint64_t>(row.kind == FloodKind::none ? 0 : row.per_kind) &&
             secondsSince(dialing) < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const std::uint64_t dialed_at = flood.dialed();
      const auto measured_at = Clock::now();
      figures.push_back(measure(home, *shell, terminal, host, runs));
      turned.push_back(static_cast<double>(flood.dialed() - dialed_at) / secondsSince(measured_at));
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
  // Each figure beside its peer's and the ratio of the two.
  fmt::print("{:<22} {:>27} {:>27} {:>27} {:>11} {:>9}\n", "flood", "history --all (peer) ratio", "attach (peer) ratio",
             "typed (peer) ratio", "host cpu", "dialed/s");
  const auto cell = [](double ms, double peer, int failed) {
    std::string c = fmt::format("{:.2f} ({:.2f}) {:.2f}", ms, peer, peer > 0 ? ms / peer : 0.0);
    if (failed > 0) c += fmt::format(" {}!", failed);
    return c;
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Figures& f = figures[i];
    const Figures& p = peers[i];
    const std::string name = std::string(kel::test::floodName(rows[i].kind)) + " x" + std::to_string(rows[i].per_kind) +
                             (rows[i].paused ? " +paused" : "");
    fmt::print("{:<22} {:>27} {:>27} {:>27} {:>4.0f}% ({:.0f}%) {:>9.0f}\n", name, cell(f.all_ms, p.all_ms, f.all_failed),
               cell(f.attach_ms, p.attach_ms, f.attach_failed), cell(f.typed_ms, p.typed_ms, f.typed_failed),
               f.host_cpu * 100, p.host_cpu * 100, turned[i]);
  }
  fmt::print("milliseconds; the peer is the same measure with no flood just before; N! = N runs failed\n");
  return 0;
}
