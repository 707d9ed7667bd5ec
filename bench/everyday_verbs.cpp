// The verbs a person or a script calls many times a day, each beside its
// tmux equivalent in the same run, on a home whose daemon holds N idle
// shells (50 by default; --shells N) and a tmux server holding N sessions:
//
//   which     `kel which <pid>` of the newest shell's pid, against
//             `tmux display-message -p -t <session> '#{pane_pid}'`;
//   send      `kel send <backing> --enter -- true`, against
//             `tmux send-keys -t <session> true Enter`;
//   screen    `kel history <backing> --screen --json` of an 80x24 screen,
//             against `tmux capture-pane -p -t <session>`;
//   list      shell_list (method 1) on its own connection from this process,
//             against `tmux ls` (a whole process: what a caller pays).
//
// Every road is a fresh process except kel's list, as the callers run them.
// The pairs are interleaved (--rounds R, 30 by default); medians and p90 are
// printed with the ratio kel / tmux and the load average before and after.
// --hold S keeps the served home for S seconds before the rounds (its
// KEL_HOME is printed), for a profiler to run the verbs against.
// The kel binary is the one built beside this benchmark (../kel), or --kel
// PATH; tmux is looked up on PATH.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_pty.h"

namespace {

using namespace kel::bench;

struct Samples {
  std::vector<double> kel, tmux;
};

double timedMs(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool* ok = nullptr) {
  const auto t0 = Clock::now();
  auto r = runCounting(argv, env);
  if (ok) *ok = r.status == 0;
  return secondsSince(t0) * 1000;
}

// The pid a shell_list reply names for `backing` in "shell_pids"; 0 if none.
pid_t shellPidOf(const std::string& listing, const std::string& backing) {
  const auto map = listing.find("\"shell_pids\":{");
  if (map == std::string::npos) return 0;
  const std::string key = "\"" + backing + "\":";
  const auto at = listing.find(key, map);
  if (at == std::string::npos) return 0;
  return static_cast<pid_t>(std::atol(listing.c_str() + at + key.size()));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string kel = (std::filesystem::path(argv[0]).parent_path().parent_path() / "kel").string();
  int shells = 50, rounds = 30, hold = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--kel" && i + 1 < argc) kel = argv[++i];
    else if (a == "--shells" && i + 1 < argc) shells = std::max(1, std::atoi(argv[++i]));
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--hold" && i + 1 < argc) hold = std::max(0, std::atoi(argv[++i]));
  }
  if (::access(kel.c_str(), X_OK) != 0) {
    fmt::print(stderr, "no kel binary at {} (give one with --kel PATH)\n", kel);
    return 1;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "kel-verbs-XXXXXX").string();
  if (!::mkdtemp(dir.data())) return 1;
  const std::string home_dir = dir + "/home";
  ::mkdir(home_dir.c_str(), 0700);
  int result = 0;
  {
    KelHome home(kel, home_dir);
    TmuxServer tmux("kel-verbs-" + std::to_string(::getpid()));
    if (!home.ensureDaemon()) {
      fmt::print(stderr, "kel daemon --ensure failed\n");
      return 1;
    }
    std::vector<KelHome::Shell> made;
    for (int i = 0; i < shells; ++i) {
      auto s = home.newShell({"/bin/sh"});
      if (!s || !tmux.newSession("v" + std::to_string(i), 80, 24, "/bin/sh")) {
        fmt::print(stderr, "could not start shell {}\n", i);
        return 1;
      }
      made.push_back(*s);
    }
    const KelHome::Shell& first = made.front();
    const std::string last_session = "v" + std::to_string(shells - 1);
    auto listing = home.call(1, "{}");
    const pid_t pid = listing ? shellPidOf(*listing, made.back().backing) : 0;
    if (pid == 0) {
      fmt::print(stderr, "shell_list names no pid for {}\n", made.back().backing);
      return 1;
    }
    const auto env = home.env({"TERM=xterm-256color"});
    if (hold > 0) {
      // For a profiler: the home stays served while it looks.
      fmt::print("holding {} s: KEL_HOME={} backing {} pid {} tmux -L {}\n", hold, home_dir, first.backing, pid,
                 tmux.socket());
      std::this_thread::sleep_for(std::chrono::seconds(hold));
    }
    fmt::print("kel {} ; {} shells ; {} rounds ; load average {}\n", kel, shells, rounds, loadAverage());

    std::map<std::string, Samples> s;
    bool all_ok = true;
    for (int r = 0; r < rounds; ++r) {
      bool ok = true;
      s["which"].kel.push_back(timedMs({kel, "which", std::to_string(pid)}, env, &ok));
      all_ok &= ok;
      s["which"].tmux.push_back(timedMs(tmux.cmd({"display-message", "-p", "-t", last_session, "#{pane_pid}"}), {}));
      s["send"].kel.push_back(timedMs({kel, "send", first.backing, "--enter", "--", "true"}, env, &ok));
      all_ok &= ok;
      s["send"].tmux.push_back(timedMs(tmux.cmd({"send-keys", "-t", "v0", "true", "Enter"}), {}));
      s["screen"].kel.push_back(timedMs({kel, "history", first.backing, "--screen", "--json"}, env, &ok));
      all_ok &= ok;
      s["screen"].tmux.push_back(timedMs(tmux.cmd({"capture-pane", "-p", "-t", "v0"}), {}));
      const auto t0 = Clock::now();
      all_ok &= home.call(1, "{}").has_value();
      s["list"].kel.push_back(secondsSince(t0) * 1000);
      s["list"].tmux.push_back(timedMs(tmux.cmd({"ls"}), {}));
    }
    if (!all_ok) {
      fmt::print("  (a kel road failed at least once; its figures include the failures)\n");
      result = 1;
    }
    const std::pair<const char*, const char*> names[] = {
        {"which", "kel which <pid>             vs tmux display-message -p '#{pane_pid}'"},
        {"send", "kel send --enter            vs tmux send-keys Enter"},
        {"screen", "kel history --screen --json vs tmux capture-pane -p (80x24)"},
        {"list", "shell_list in process        vs tmux ls"},
    };
    for (const auto& [key, label] : names) {
      const Samples& m = s[key];
      const double k50 = percentile(m.kel, 0.5), t50 = percentile(m.tmux, 0.5);
      fmt::print("{}\n  kel p50 {:.2f} ms p90 {:.2f} ms ; tmux p50 {:.2f} ms p90 {:.2f} ms ; ratio kel/tmux {:.2f}\n",
                 label, k50, percentile(m.kel, 0.9), t50, percentile(m.tmux, 0.9), k50 / t50);
    }
    fmt::print("load average after {}\n", loadAverage());
  }
  std::filesystem::remove_all(dir);
  return result;
}
