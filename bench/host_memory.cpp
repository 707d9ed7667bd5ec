// Resident memory of a real session host that has gone idle holding the
// first LINES lines (default 100,000) of the benchmark's ascii, sgr and
// unicode streams at 80x24, side by side with a tmux server holding the same
// rows, measured in the same run. The host is started the way `kel new`
// starts a shell (the real daemon of a temporary home); its shell cats the
// stream and then sleeps. The host keeps what its scrollback budget of
// 10,000,000 bytes holds: that row count (from an engine built as the host
// builds its own, fed the same bytes) is the tmux pane's history-limit, so
// both hold the same rows. Each side is measured once its CPU time has been
// still for a few seconds (the host compresses its cold pages two seconds
// after output stops; its figure one second after the output, before that,
// is printed too). Printed per stream: rows held, the host's and the tmux
// server's VmRSS, the ratio, and the same less an empty host's and an empty
// server's (the history's own share).
//
// Last run (19 Dec 2026, release build with its libraries and C++ runtime
// linked statically, a loaded 15-core machine), VmRSS in MB, idle kel host
// vs tmux server; then the history's share (less the empty process) and its
// ratio:
//   empty             7.43 vs 3.91
//   ascii   14,031 rows  8.56 vs  8.87 (0.96); history 1.12 vs  4.96 (0.23)
//   sgr     10,154 rows  9.08 vs  9.87 (0.92); history 1.64 vs  5.96 (0.28)
//   unicode  7,838 rows 10.19 vs 50.52 (0.20); history 2.76 vs 46.61 (0.06)
// The same hosts one second after the output, before compressing, held
// about 16-17 MB each. What keeps the whole-process ratio of ascii and sgr
// near 0.9 is the empty host: much of its 7.4 MB is the kel binary's own
// resident pages.
//
// Usage: kel_bench_host_memory [--kel PATH] [--lines N]
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "bench_pty.h"
#include "bench_support.h"
#include "session_host/ipc.h"
#include "session_host/resurrect_seed.h"
#include "terminal/protocols/stream_terminal.h"
#include "vt_streams.h"

namespace kel::bench {
namespace {

// Waits until the process has used no CPU time for `still` seconds in a row
// (at most two minutes), then reads its resident memory.
long idleRssKb(pid_t pid, double still) {
  const auto start = Clock::now();
  double last = cpuSeconds(pid);
  auto since = Clock::now();
  while (secondsSince(start) < 120) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    const double now = cpuSeconds(pid);
    if (now != last) {
      last = now;
      since = Clock::now();
    } else if (secondsSince(since) >= still) {
      break;
    }
  }
  return procField(pid, "status", "VmRSS");
}

std::string firstLines(StreamKind k, std::size_t lines) {
  detail::Gen g(0x6b656c + static_cast<std::uint64_t>(k));
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) detail::line(g, k, out);
  return out;
}

// The history rows a host keeps of `bytes`: the same engine, built as the
// host builds its own, fed the same bytes.
std::size_t rowsKept(const std::string& bytes) {
  auto t = terminal::Terminal::init(resurrect_seed::standardOptions(80, 24));
  if (!t) return 0;
  terminal::stream_terminal::TerminalStream s(terminal::stream::Options{}, **t);
  for (std::size_t at = 0; at < bytes.size(); at += 4096) s.nextSlice(std::string_view(bytes).substr(at, 4096));
  const auto& pages = (*t)->screen().pages;
  return pages.totalRows() - pages.rows();
}

struct Side {
  long kel_quiet_kb = 0;  // one second after the output, before compressing
  long kel_kb = 0;
  long tmux_kb = 0;
};

// One host and one tmux server, each running `cmd` in an 80x24 pane with
// `history` rows of history allowed in tmux.
Side measure(KelHome& home, const std::string& scratch, const std::string& name, const std::string& cmd,
             std::size_t history) {
  Side out;
  if (auto shell = home.newShell({"/bin/sh", "-c", cmd})) {
    auto probe = ipc::probeSessionBy(shell->socket, ipc::Deadline::after(5'000'000'000ull));
    if (probe) {
      ::close(probe->fd);
      const pid_t host = parentPid(probe->info.pid);
      if (host > 1) {
        out.kel_quiet_kb = idleRssKb(host, 1.0);
        out.kel_kb = idleRssKb(host, 4.0);
      }
    }
  }
  TmuxServer tmux(scratch + "-" + name);
  if (tmux.run({"-f", "/dev/null", "new-session", "-d", "-s", "keep", "-x", "80", "-y", "24", "sleep 100000"}) &&
      tmux.run({"set-option", "-g", "history-limit", std::to_string(std::max<std::size_t>(history, 1))}) &&
      tmux.run({"new-window", "-d", "-t", "keep:1", cmd})) {
    if (const pid_t server = tmux.serverPid(); server > 0) out.tmux_kb = idleRssKb(server, 2.0);
  }
  return out;
}

double ratio(long a, long b) { return b > 0 ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

}  // namespace
}  // namespace kel::bench

int main(int argc, char** argv) {
  using namespace kel::bench;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string kel = (std::filesystem::path(argv[0]).parent_path().parent_path() / "kel").string();
  std::size_t lines = 100000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--kel" && i + 1 < argc) kel = argv[++i];
    else if (a == "--lines" && i + 1 < argc) lines = std::stoul(argv[++i]);
  }
  if (::access(kel.c_str(), X_OK) != 0) {
    fmt::print(stderr, "no kel binary at {} (give one with --kel PATH)\n", kel);
    return 1;
  }
  auto served = ServedScratch::start(kel, "kel-host-memory");
  if (!served) return 1;
  Scratch& scratch = served->scratch;
  KelHome& home = *served->home;
  fmt::print("kel {} ; {} lines per stream at 80x24 ; load average {}\n", kel, lines, loadAverage());
  const Side empty = measure(home, scratch.tmux_socket, "empty", "exec sleep 100000", 1);
  fmt::print("{:<8} {:>7} {:>11} {:>9} {:>9} {:>6} {:>12} {:>12} {:>6}\n", "stream", "rows", "kel quiet kB",
             "kel kB", "tmux kB", "ratio", "kel hist kB", "tmux hist kB", "ratio");
  fmt::print("{:<8} {:>7} {:>11} {:>9} {:>9} {:>6.2f}\n", "empty", 0, empty.kel_quiet_kb, empty.kel_kb,
             empty.tmux_kb, ratio(empty.kel_kb, empty.tmux_kb));
  for (StreamKind k : {StreamKind::ascii, StreamKind::sgr, StreamKind::unicode}) {
    const std::string bytes = firstLines(k, lines);
    const std::string file = scratch.dir + "/" + std::string(streamName(k)) + ".vt";
    std::ofstream(file, std::ios::binary) << bytes;
    const std::size_t rows = rowsKept(bytes);
    const Side s = measure(home, scratch.tmux_socket, std::string(streamName(k)),
                           "cat '" + file + "'; exec sleep 100000", rows);
    const long kh = s.kel_kb - empty.kel_kb, th = s.tmux_kb - empty.tmux_kb;
    fmt::print("{:<8} {:>7} {:>11} {:>9} {:>9} {:>6.2f} {:>12} {:>12} {:>6.2f}\n", streamName(k), rows,
               s.kel_quiet_kb, s.kel_kb, s.tmux_kb, ratio(s.kel_kb, s.tmux_kb), kh, th, ratio(kh, th));
  }
  return 0;
}
