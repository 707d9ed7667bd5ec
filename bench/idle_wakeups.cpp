// How often an idle daemon wakes, beside an idle tmux server, in one run:
// a home whose daemon holds N idle shells (300 by default, --shells N) and a
// tmux server holding N sessions; after --settle S seconds with nothing sent
// (5 by default), every thread's context switches (voluntary and not, from
// /proc/<pid>/task/<tid>/status) are counted over --seconds T (20 by
// default). Each switch is a wake-up of that thread.
//
// Prints the daemon's wake-ups per second beside the tmux server's, and one
// line per daemon thread that woke, with the behaviour behind its wakes (the
// threads are named; the main thread is the RPC listener). The goal is at
// most 3 a second; a thread that wakes more names why.
//
// The kel binary is the one built beside this benchmark (../kel), or
// --kel PATH; tmux is looked up on PATH.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench_pty.h"
#include "bench_support.h"

namespace {

using namespace kel::bench;

std::string readSmall(const std::string& path) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct ThreadCount {
  std::string name;
  long switches = 0;
};

// Every thread of `pid`: its name and its context switches so far.
std::map<pid_t, ThreadCount> threadSwitches(pid_t pid) {
  std::map<pid_t, ThreadCount> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const pid_t tid = static_cast<pid_t>(std::atol(e.path().filename().c_str()));
    ThreadCount c;
    c.name = readSmall(e.path().string() + "/comm");
    std::ifstream f(e.path().string() + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        c.switches += std::atol(line.c_str() + line.find(':') + 1);
    }
    out[tid] = c;
  }
  return out;
}

// What wakes each of the daemon's threads when nothing happens.
std::string behaviourOf(pid_t tid, pid_t pid, const std::string& name) {
  if (tid == pid)
    return "the RPC listener: one turn a second while idle (the refusal log flushed, the daemon log kept in its "
           "bound, operator identities expired)";
  static const std::map<std::string, std::string> known = {
      {"kel maintain",
       "the daemon's once-a-second maintenance (journaled deaths folded, the watch hub kept, snapshot endpoints "
       "reaped), with the sweep and socket walk every 30 s; the blocking calls inside a pass count too"},
      {"kel fwd reap", "SSH forward cleanup: one pass a second over the pooled masters' forward records"},
      {"kel prog ctl", "program status controller: a deadline of a pending reply or checkpoint"},
      {"kel prog check", "program status sender proofs: a reply that waits for its proof"},
      {"kel prog write", "program status checkpoint writes"},
      {"kel prog watch", "program status retirement check, every 250 ms while a surface is tracked"},
      {"kel prog fresh", "program status refresh: a due refresh, baseline, blocked probe or rescan"},
  };
  if (auto it = known.find(name); it != known.end()) return it->second;
  return "an unnamed thread (wait channel " + readSmall("/proc/" + std::to_string(pid) + "/task/" +
                                                        std::to_string(tid) + "/wchan") + ")";
}

// The switches each thread alive at `after` made since `before` (all of a
// thread's own when it started in between). A thread that ended in between
// is left out: its last count is gone, and taking its earlier count away
// from the total made the total fall below zero.
std::map<pid_t, long> wakesBetween(const std::map<pid_t, ThreadCount>& before,
                                   const std::map<pid_t, ThreadCount>& after) {
  std::map<pid_t, long> out;
  for (const auto& [tid, c] : after) {
    auto was = before.find(tid);
    out[tid] = c.switches - (was == before.end() ? 0 : was->second.switches);
  }
  return out;
}

long totalOf(const std::map<pid_t, long>& wakes) {
  long t = 0;
  for (const auto& [tid, n] : wakes) t += n;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int shells = 300, settle = 5, seconds = 20;
  const std::string kel =
      kelFromCommandLine(argc, argv, {{"--shells", &shells, 0}, {"--settle", &settle, 0}, {"--seconds", &seconds, 1}});
  if (kel.empty()) return 1;
  const auto scratch = makeScratchHome("kel-wakeups");
  if (!scratch) return 1;
  int result = 0;
  {
    KelHome home(kel, scratch->home);
    TmuxServer tmux("kel-wakeups-" + std::to_string(::getpid()));
    if (!home.ensureDaemon()) {
      fmt::print(stderr, "kel daemon --ensure failed\n");
      return 1;
    }
    for (int i = 0; i < shells; ++i) {
      if (!home.newShell({"/bin/sh"}) || !tmux.newSession("w" + std::to_string(i), 80, 24, "/bin/sh")) {
        fmt::print(stderr, "could not start shell {}\n", i);
        return 1;
      }
    }
    if (shells == 0 && !tmux.newSession("w0", 80, 24, "/bin/sh")) return 1;
    const pid_t daemon = static_cast<pid_t>(std::atol(readSmall(scratch->home + "/kel.pid").c_str()));
    const pid_t server = tmux.serverPid();
    if (daemon <= 0 || server <= 0) {
      fmt::print(stderr, "no daemon or tmux server pid\n");
      return 1;
    }
    fmt::print("kel {} ; {} idle shells ; settle {} s ; counted over {} s ; load average {}\n", kel, shells, settle,
               seconds, loadAverage());
    std::this_thread::sleep_for(std::chrono::seconds(settle));
    const auto kel0 = threadSwitches(daemon);
    const auto tmux0 = threadSwitches(server);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto kel1 = threadSwitches(daemon);
    const auto tmux1 = threadSwitches(server);
    const auto kel_wakes = wakesBetween(kel0, kel1);
    const double kel_rate = static_cast<double>(totalOf(kel_wakes)) / seconds;
    const double tmux_rate = static_cast<double>(totalOf(wakesBetween(tmux0, tmux1))) / seconds;
    const auto ended = std::ranges::count_if(kel0, [&](const auto& t) { return !kel1.contains(t.first); });
    fmt::print("idle wake-ups per second\n"
               "  kel daemon {:.2f} ({} threads{}) ; tmux server {:.2f} ; ratio kel/tmux {}\n",
               kel_rate, kel1.size(),
               ended ? fmt::format(", {} ended in the window and are not counted", ended) : std::string(), tmux_rate,
               tmux_rate > 0 ? fmt::format("{:.1f}", kel_rate / tmux_rate) : std::string("(tmux woke none)"));
    for (const auto& [tid, d] : kel_wakes) {
      if (d <= 0) continue;
      const std::string& name = kel1.at(tid).name;
      fmt::print("  {:6.2f}/s  {:15}  {}\n", static_cast<double>(d) / seconds, name, behaviourOf(tid, daemon, name));
    }
    fmt::print("goal: at most 3 wake-ups a second ({})\n", kel_rate <= 3.0 ? "met" : "above: see the reasons above");
    fmt::print("load average after {}\n", loadAverage());
  }
  std::filesystem::remove_all(scratch->dir);
  return result;
}
