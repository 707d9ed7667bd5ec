// kel's own readers of one shell while connections of the account flood its
// host's socket (tests/support/host_flood.h: 48 of each kind, each dialing
// again at once when the host drops it): none; silent; asking Info and
// staying open; both; cut frames; then past the host's bound of 256 on
// connections that have not attached (silent 256 and 1024, one byte then a
// stall, answered then idle, never reading, 1024 each), and 1024 silent
// ones beside a paused reader (a `kel history --all` of another shell whose
// output nobody reads, so it holds its place between two pages). Measured
// in the same run, for each flood:
// the time of `kel history <shell> --all` (a shell that printed 3,000 lines)
// and of an attach (Init on the host's socket to the first screen), the
// median of RUNS each (default 100), how many of those runs failed, and the
// ratio of each median to the one without a flood.
//
// Last run (3 Jan 2027, release build, pinned to one core of a shared
// 15-core machine beside a busy loop, load 24; 100 runs each):
//   flood                 history --all  failed  ratio   attach  failed  ratio
//   none x48                     8.5 ms       0   1.00   0.3 ms       0   1.00
//   silent x48                  11.6 ms       0   1.37   0.4 ms       0   1.23
//   info_staying x48            11.6 ms       0   1.37   0.4 ms       0   1.44
//   both x48                     8.7 ms       0   1.02   0.5 ms       0   1.61
//   cut_frames x48               5.5 ms       0   0.65   0.4 ms       0   1.24
//   silent x256                 11.1 ms       0   1.31   0.6 ms       0   2.13
//   silent x1024                 8.3 ms       0   0.98   0.6 ms       0   2.11
//   one_byte x1024               9.9 ms       0   1.16   0.7 ms       0   2.29
//   info_staying x1024           9.3 ms       1   1.10   1.0 ms       0   3.28
//   never_reading x1024          8.6 ms       0   1.02   1.0 ms       0   3.28
//   silent x1024 +paused        12.8 ms       1   1.51   0.6 ms       0   2.17
// Those figures are of a floor of 25 ms before a silent place gives way;
// at the 100 ms the host now keeps (25 ms lost a history read between two
// requests in a sanitized stress run), the rows past the bound wait about
// the floor in the backlog: on three cores, history --all 85-107 ms and an
// attach 26-74 ms, none failed.
// The paused reader kept its place and read all 9,001 lines once drained.
// Before, past the bound the host stopped taking connections and these
// readers waited in the backlog for the flood's five-second grace.
//
// Usage: kel_bench_readers_under_flood [--kel PATH] [--runs N]
#include <fmt/format.h>
#include <sys/stat.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>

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
  double all_ms = -1, attach_ms = -1;
  int all_failed = 0, attach_failed = 0;
};

Figures measure(const KelHome& home, const KelHome::Shell& shell, int runs) {
  Figures f;
  std::vector<double> all, attach;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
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
      figures.push_back(measure(home, *shell, runs));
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
  fmt::print("{:<22} {:>14} {:>7} {:>7} {:>12} {:>7} {:>7}\n", "flood", "history --all", "failed", "ratio", "attach",
             "failed", "ratio");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Figures& f = figures[i];
    const std::string name = std::string(kel::test::floodName(rows[i].kind)) + " x" + std::to_string(rows[i].per_kind) +
                             (rows[i].paused ? " +paused" : "");
    fmt::print("{:<22} {:>11.1f} ms {:>7} {:>7.2f} {:>9.1f} ms {:>7} {:>7.2f}\n", name, f.all_ms, f.all_failed,
               none.all_ms > 0 ? f.all_ms / none.all_ms : 0.0, f.attach_ms, f.attach_failed,
               none.attach_ms > 0 ? f.attach_ms / none.attach_ms : 0.0);
  }
  return 0;
}
