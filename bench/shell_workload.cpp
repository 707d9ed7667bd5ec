// Ending a 200-process shell tree (a shell and 199 background sleeps, none
// ignoring SIGHUP; the goal is under 100 ms): the receipt-wrapped census
// termination below a subreaper, side by side with `tmux kill-session` on a
// pane running the same tree plus polling until every pid is gone. Prints
// both medians and the ratio.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "shell_workload/shell_workload.h"

namespace {

namespace sw = kel::shell_workload;
constexpr int kRuns = 7;
// The shell and its 199 sleeps make the 200 processes, and the closing wait keeps the shell alive
// as their parent. tmuxOnce puts this text between single quotes, so it must contain none itself.
const char* kTree = "for i in $(seq 199); do sleep 300 & done; wait";

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Lists direct children only. A pid that no longer exists yields an empty list, because the stream
// fails to open.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/children", pid, pid));
  std::vector<pid_t> out;
  pid_t p;
  while (in >> p) out.push_back(p);
  return out;
}

// Polls about once a millisecond, so a measured end can be late by roughly that much.
bool waitFor(const auto& cond, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (cond()) return true;
    ::usleep(1000);
  }
  return false;
}

// Signal 0 delivers nothing and only tests that the pid exists. A zombie still counts as present,
// so the tmux figure runs until the processes are reaped as well.
bool allGone(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) {
    if (::kill(p, 0) == 0) return false;
  }
  return true;
}

// One kel run in a forked subreaper; the milliseconds, or a negative figure.
double kelOnce(const std::string& home) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  pid_t helper = ::fork();
  if (helper == 0) {
    ::close(report[0]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // Forked after the helper became a subreaper, so sleeps orphaned by the shell's death are
    // reparented to the helper and can be reaped there.
    pid_t leader = ::fork();
    if (leader == 0) {
      ::execl("/bin/sh", "sh", "-c", kTree, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Negative values name the failed step: -2 the tree never reached 199 children, -3 the
    // termination did not complete, -4 the helper sent no figure.
    double ms = -2;
    if (waitFor([&] { return childrenOf(leader).size() == 199; }, 10000)) {
      sw::Environment host;
      host.validatePtyGroup = [] { return kel::Result<void>{}; };
      host.discardPtyOutput = [] {};
      host.leaderExited = [] { return kel::Result<bool>{true}; };
      host.allowSocketUnlink = [](bool) {};
      host.noteEvent = [](std::string_view) {};
      sw::Workload w(kel::io_ctx::systemClock());
      auto t0 = Clock::now();
      auto r = w.terminateWithReceipt(leader, host, home + "/dod", "s1.g1");
      ms = r.outcome == sw::Outcome::completed ? msSince(t0) : -3;
    }
    ::kill(leader, SIGKILL);
    // Runs until no child is left, adopted sleeps included. The time is already taken, so this
    // reaping is not part of it.
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    (void)!::write(report[1], &ms, sizeof ms);
    ::_exit(0);
  }
  ::close(report[1]);
  // Stays -4 if the helper dies early: the parent has closed its own write end, so the read then
  // returns end of file instead of blocking.
  double ms = -4;
  (void)!::read(report[0], &ms, sizeof ms);
  ::close(report[0]);
  ::waitpid(helper, nullptr, 0);
  return ms;
}

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out;
}

double tmuxOnce(const std::string& sock) {
  const std::string tmux = "tmux -L " + sock + " -f /dev/null";
  if (std::system((tmux + " new-session -d -s b -x 80 -y 24 '" + kTree + "'").c_str()) != 0)
    return -1;
  pid_t pane = std::atoi(capture(tmux + " display -p -t b '#{pane_pid}'").c_str());
  if (pane <= 0 || !waitFor([&] { return childrenOf(pane).size() == 199; }, 10000)) return -2;
  // Collected before the kill, since the pane's child list disappears with the pane.
  std::vector<pid_t> pids = childrenOf(pane);
  pids.push_back(pane);
  auto t0 = Clock::now();
  if (std::system((tmux + " kill-session -t b").c_str()) != 0) return -3;
  if (!waitFor([&] { return allGone(pids); }, 10000)) return -4;
  // Taken before kill-server, so the server's shutdown is not counted.
  double ms = msSince(t0);
  (void)!std::system((tmux + " kill-server 2>/dev/null").c_str());
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // With seven runs this is index 3, the fourth smallest. An empty vector is not allowed.
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto home = std::filesystem::temp_directory_path() / fmt::format("kel-bench-workload-{}", ::getpid());
  std::filesystem::create_directories(home);
  const std::string sock = fmt::format("kel-bench-workload-{}", ::getpid());
  std::vector<double> kel, tmux;
  for (int i = 0; i < kRuns; ++i) {
    kel.push_back(kelOnce(home.string()));
    tmux.push_back(tmuxOnce(sock));
    if (kel.back() < 0 || tmux.back() < 0) {
      fmt::print(stderr, "run {} failed: kel {} tmux {}\n", i, kel.back(), tmux.back());
      std::filesystem::remove_all(home);
      return 1;
    }
  }
  std::filesystem::remove_all(home);
  double k = median(kel), t = median(tmux);
  fmt::print("end a 200-process tree (median of {}): kel census {:.1f} ms (goal < 100), "
             "tmux kill-session + poll {:.1f} ms, ratio kel/tmux {:.2f}\n",
             kRuns, k, t, k / t);
  return 0;
}
