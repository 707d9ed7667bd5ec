// What program resume reports cost the output road: `cat` of a file (100 MB
// by default, --mb N) in an attached shell while a helper in the same shell
// writes 1,000 signed OSC 7577 set reports a second (this binary as
// --reporter, signing with the shell's OSC7577_TOKEN), through `kel attach`
// under a pseudo-terminal of the harness; side by side in the same run, the
// same stream through `tmux attach` (which ignores OSC 7577) and kel without
// reports. Also counts the commits of the shell's "program-resume" store
// during the pass (each one renames a new file over it).
//
// Goals: kel with reports within 10% of kel without, at least 2x tmux, and
// at most 4 store commits a second. A root shell gets no token, so started
// as root the whole bench (kel, its shells and tmux alike) becomes the
// unprivileged account kel-test that scripts/setup makes, and stops when
// there is none. Options: --mb N, --rounds N, --kel PATH.
//
// 19 Dec 2026, release build, as kel-test, 100 MB, three rounds, medians, on
// a loaded shared machine: kel with reports 36.0 MB/s (4.00 commits/s), kel
// without 39.2, tmux with reports 19.2; with/without 0.92, with/tmux 1.88
// (kel without reports was 2.04x tmux in the same run).
//
// The commit rate. The store's writer takes staged work at most once per
// 250 ms by the monotonic clock (an strace of the host's renames during the
// flood: one every 246-255 ms, 20 in 5 s). The count of commits in a pass's
// window (about 3 s) is a whole number, so that figure reads up to a third
// of a commit a second high (12 in 2.9 s is 4.14 a second): the 4.16 and
// 4.17 of the last session. "spaced/s" is the writer's own rate (one less
// than the commits seen, over the time from the first to the last). A gap
// between two renames can be far below 250 ms (5 ms was seen) when one
// commit's two fsyncs took most of the spacing on the busy disk; the writer
// still took the work 250 ms apart.
// 29 Dec 2026, release, 100 MB, three rounds, medians, load 27-31:
//   kel reports 19.7 / 20.4 MB/s, spaced 3.99 / 3.98 commits/s (window
//   4.02 / 4.07), kel 31.7 / 27.5, tmux reports 14.2 / 12.7: with/without
//   0.62 / 0.74, with/tmux 1.39 / 1.60. The previous build (without this
//   session's program-status and attention changes, which this road does
//   not reach) in the same hour: 0.77, 1.89, spaced 4.00. One 300 MB round:
//   0.84, 1.72, spaced 4.04. At this load the with/without ratio stays
//   below the goal for both builds.
//   The same reporter signing with a wrong token (the same bytes through
//   the same ptys, every report refused at its MAC) cost nothing: 34.8 /
//   31.3 MB/s against 34.3 / 28.7 without reports, where accepted reports
//   gave 23.5 / 23.7 against 30.6 / 30.5 in the same hour. So the cost is
//   in accepting a report (owner inspection, the table, the watcher, the
//   staged encode), not in the terminal road; it is not the store's
//   fsyncs either (the same with fsync made a no-op: 0.75). With dwarf call
//   graphs (the release build has no frame pointers, and a flat profile
//   put it at 3%), the owner inspection is a fifth of the host's main
//   thread: its process-directory opens and status reads for the owner and
//   each ancestor, once per accepted report, after each chunk. That time
//   is on the road's critical path: the pty hands the host at most 4 KiB a
//   read and refills only once it is read, so the host's work per chunk
//   lengthens every cycle. The inspection now takes the owner's parent from
//   the status line it has just read (one open fewer a report); after it,
//   0.84 and 0.74 (the second beside a test suite), with/tmux 2.03 / 2.08.
//   The other reads are the inspection's own steps.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench_pty.h"
#include "base/env_vars.h"
#include "base/io_ctx.h"
#include "program/program_resume.h"

namespace {

using namespace kel::bench;
using std::chrono::milliseconds;

// The helper inside the shell: signed set reports of its own pid, 1,000 a
// second, to its terminal, until it is killed.
[[noreturn]] void reporter() {
  const auto text = kel::env_vars::get(kel::env_vars::Var::OSC7577_TOKEN);
  const auto token = text ? kel::program_resume::Token::parse(*text) : std::nullopt;
  const kel::program_resume::Token t = token.value_or(*kel::program_resume::Token::parse(std::string(43, 'x')));
  std::array<char, 512> out{};
  const std::string pid = std::to_string(::getpid());
  for (auto next = Clock::now();; next += milliseconds(1)) {
    const std::string payload =
        "pid=" + pid + ":time=" + std::to_string(kel::io_ctx::systemClock().wallSeconds()) + ":argv=c2xlZXA=,MzAw:cwd=L3RtcA==";
    if (auto osc = t.signOsc(payload, out)) {
      if (::write(STDOUT_FILENO, osc->data(), osc->size()) < 0) ::_exit(0);
    }
    std::this_thread::sleep_until(next);
  }
}

struct Road {
  std::string name;
  std::unique_ptr<PtyProgram> term;
  std::string store;  // the shell's store file, for kel
  std::string goodbye;
};

bool ready(PtyProgram& p) {
  p.type("echo RE\"\"ADY\r");
  return p.drainUntil("READY", milliseconds(20000));
}

struct Pass {
  double seconds = 0;
  unsigned commits = 0;
  // When each commit was first seen, seconds from the pass's start.
  std::vector<double> seen;
  bool ok = false;
};

// The writer's own rate: the commits seen, one per spacing, over the time
// from the first to the last. The count in the pass's window is a whole
// number of commits in a window of about three seconds, so it reads up to
// a third of a commit a second above the rate (12 in 2.9 s is 4.14 a
// second from a writer that commits every 250 ms).
std::optional<double> spacedRate(const Pass& p) {
  if (p.seen.size() < 3) return std::nullopt;
  const double span = p.seen.back() - p.seen.front();
  if (span <= 0) return std::nullopt;
  return static_cast<double>(p.seen.size() - 1) / span;
}

// The shortest time between two commits seen (the file's inode is polled
// between reads, so a commit is seen up to one read late).
std::optional<double> shortestGap(const Pass& p) {
  std::optional<double> gap;
  for (std::size_t i = 1; i < p.seen.size(); ++i) {
    const double g = p.seen[i] - p.seen[i - 1];
    if (!gap || g < *gap) gap = g;
  }
  return gap;
}

std::optional<std::uint64_t> inodeOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_ino;
}

// The file through the road's shell until the end line shows; the store's
// distinct files seen meanwhile are its commits.
Pass catThrough(Road& r, const std::string& file) {
  Pass p;
  r.term->drainFor(milliseconds(200));
  r.term->type("cat " + file + "; echo KEL\"\"DONE\r");
  const auto t0 = Clock::now();
  auto last_inode = inodeOf(r.store);
  std::string carry;
  const auto limit = Clock::now() + milliseconds(600000);
  while (Clock::now() < limit && !p.ok) {
    const long n = r.term->readOnce(milliseconds(50));
    if (n < 0) break;
    if (auto ino = inodeOf(r.store); ino != last_inode) {
      if (ino) {
        ++p.commits;
        p.seen.push_back(secondsSince(t0));
      }
      last_inode = ino;
    }
    if (n == 0) continue;
    const std::string joined = carry + std::string(r.term->last);
    p.ok = joined.find("KELDONE") != std::string::npos;
    carry = joined.substr(joined.size() - std::min<std::size_t>(joined.size(), 6));
  }
  p.seconds = secondsSince(t0);
  return p;
}

// Root's shells get no token, so their reports would never be checked:
// started as root, the bench runs as kel-test instead. False when it cannot.
bool leaveRoot() {
  if (::geteuid() != 0) return true;
  const passwd* pw = ::getpwnam("kel-test");
  if (!pw) {
    fmt::print("running as root and there is no account kel-test (scripts/setup makes it): root's shells get no "
               "token, so the reports would never be checked\n");
    return false;
  }
  if (::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0) {
    fmt::print("could not become kel-test\n");
    return false;
  }
  fmt::print("started as root: running as kel-test (uid {})\n", pw->pw_uid);
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--reporter") reporter();
  std::size_t mb = 100;
  int rounds = 3;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::string kel = (std::filesystem::path(self).parent_path().parent_path() / "kel").string();
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--mb") mb = std::stoul(argv[++i]);
    else if (a == "--rounds") rounds = std::stoi(argv[++i]);
    else if (a == "--kel") kel = argv[++i];
  }
  if (!leaveRoot()) return 1;
  char tmpl[] = "/tmp/kel-bench-resume-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  // The account has no home of its own; nothing of root's is read either.
  ::setenv(kel::env_vars::name(kel::env_vars::Var::HOME).data(), dir.c_str(), 1);
  const std::string home_dir = dir + "/home";
  std::filesystem::create_directories(home_dir);
  ::chmod(home_dir.c_str(), 0700);
  const std::string file = dir + "/stream";
  {
    std::string line;
    for (int i = 0; i < 79; ++i) line += static_cast<char>('!' + i % 90);
    line += '\n';
    std::ofstream out(file, std::ios::binary);
    for (std::size_t written = 0; written < mb * 1000 * 1000; written += line.size()) out << line;
  }
  {
  KelHome home(kel, home_dir);
  if (!home.ensureDaemon()) {
    fmt::print("kel daemon --ensure failed\n");
    return 1;
  }
  // The helper is this binary: every road's shell must be able to run it.
  if (::access(self.c_str(), X_OK) != 0) fmt::print("{} is not executable here\n", self);
  TmuxServer tmux("kel-bench-resume-" + std::to_string(::getpid()));
  const std::vector<std::string> bash{"/bin/bash", "--norc", "--noprofile"};
  const std::vector<std::string> term_env{"TERM=xterm-256color", "PS1=$ "};
  int tmux_sessions = 0;
  auto kelRoad = [&](bool reports) -> std::optional<Road> {
    auto shell = home.newShell(bash);
    if (!shell) return std::nullopt;
    Road r{reports ? "kel reports" : "kel", std::make_unique<PtyProgram>(
                                                std::vector<std::string>{kel, "attach", shell->handle},
                                                home.env(term_env), 80, 24),
           home_dir + "/dod/state/" + shell->backing + "/program-resume", "\x1c"};
    if (!r.term->ok() || !ready(*r.term)) return std::nullopt;
    return r;
  };
  auto tmuxRoad = [&]() -> std::optional<Road> {
    const std::string name = "w" + std::to_string(tmux_sessions++);
    if (!tmux.newSession(name, 80, 24, "env PS1='$ ' bash --norc --noprofile")) return std::nullopt;
    Road r{"tmux reports", std::make_unique<PtyProgram>(tmux.attach(name), term_env, 80, 24), {}, "\x02" "d"};
    if (!r.term->ok() || !ready(*r.term)) return std::nullopt;
    return r;
  };
  std::map<std::string, std::vector<double>> secs;
  std::map<std::string, std::vector<double>> commit_rate, spaced_rate, shortest_gap;
  const std::vector<std::string> order{"kel reports", "kel", "tmux reports"};
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> names = order;
    if (round % 2) std::reverse(names.begin(), names.end());
    for (const std::string& name : names) {
      auto road = name == "tmux reports" ? tmuxRoad() : kelRoad(name == "kel reports");
      if (!road) {
        fmt::print("  {} failed to start\n", name);
        continue;
      }
      const bool reports = name != "kel";
      if (reports) {
        road->term->type("'" + self + "' --reporter & R=$!; echo STA\"\"RTED\r");
        road->term->drainUntil("STARTED", milliseconds(10000));
        road->term->drainFor(milliseconds(500));
      }
      const Pass p = catThrough(*road, file);
      if (reports) road->term->type("kill $R\r");
      road->term->stop(road->goodbye);
      if (!p.ok) {
        fmt::print("  {} did not finish\n", name);
        continue;
      }
      secs[name].push_back(p.seconds);
      if (!road->store.empty()) {
        commit_rate[name].push_back(p.commits / p.seconds);
        if (auto r = spacedRate(p)) spaced_rate[name].push_back(*r);
        if (auto g = shortestGap(p)) shortest_gap[name].push_back(*g * 1000);
      }
    }
  }
  fmt::print("{:<14} {:>9} {:>9} {:>12} {:>12} {:>10}   ({} rounds, {} MB, medians)\n", "road", "wall s", "MB/s",
             "commits/s", "spaced/s", "min gap ms", rounds, mb);
  auto cell = [](const std::vector<double>& v, const char* form) {
    return v.empty() ? std::string("-") : fmt::format(fmt::runtime(form), median(v));
  };
  for (const std::string& name : order) {
    if (secs[name].empty()) continue;
    const double s = median(secs[name]);
    fmt::print("{:<14} {:>9.2f} {:>9.1f} {:>12} {:>12} {:>10}\n", name, s, static_cast<double>(mb) / s,
               cell(commit_rate[name], "{:.2f}"), cell(spaced_rate[name], "{:.2f}"),
               cell(shortest_gap[name], "{:.0f}"));
  }
  fmt::print("commits/s: commits in the pass's window over its length; spaced/s: one less over the time from the "
             "first to the last (goal <= 4)\n");
  if (!secs["kel reports"].empty() && !secs["kel"].empty() && !secs["tmux reports"].empty()) {
    const double with = median(secs["kel reports"]), without = median(secs["kel"]), tm = median(secs["tmux reports"]);
    fmt::print("kel with reports / without: {:.2f} (goal >= 0.90); kel with reports / tmux: {:.2f} (goal >= 2)\n",
               without / with, tm / with);
  }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
