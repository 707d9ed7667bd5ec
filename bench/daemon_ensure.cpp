// The daemon's lifecycle from the command line beside tmux's server: a cold
// `kel daemon --ensure` on an empty home (start and wait until it answers),
// a warm one that finds the daemon serving, and `kel daemon --stop`; tmux
// starts a server with `new-session -d` and ends it with `kill-server` in the
// same run. Prints each figure and the ratios kel / tmux.
//
// The kel binary is the one built beside this benchmark (../kel), or the path
// in KEL_BENCH_BINARY; tmux is looked up on PATH.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/env_vars.h"

extern char** environ;

namespace {

std::string g_kel;
std::string g_tmux;

std::string findOnPath(const char* name) {
  std::string p(kel::env_vars::get(kel::env_vars::Var::PATH).value_or("/usr/bin:/bin"));
  std::size_t start = 0;
  while (start <= p.size()) {
    auto colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

// Runs argv to completion with its standard streams on /dev/null and, when
// given, KEL_HOME set to `home`. True when it exited 0.
bool runOnce(const std::vector<std::string>& argv, const std::string& home = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env;
  std::string kel_home = std::string(kel::env_vars::name(kel::env_vars::Var::KEL_HOME));
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(kel_home + "=")) env.emplace_back(*e);
  }
  if (!home.empty()) env.push_back(kel_home + "=" + home);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  bool ok = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (!ok) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string freshHome() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kel-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data()) ? tmpl : std::string();
}

void BM_KelEnsureCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::string home = freshHome();
    state.ResumeTiming();
    bool ok = runOnce({g_kel, "daemon", "--ensure"}, home);
    state.PauseTiming();
    runOnce({g_kel, "daemon", "--stop"}, home);
    std::filesystem::remove_all(home);
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("kel daemon --ensure failed");
      break;
    }
  }
}

void BM_KelEnsureWarm(benchmark::State& state) {
  std::string home = freshHome();
  if (!runOnce({g_kel, "daemon", "--ensure"}, home)) state.SkipWithError("kel daemon --ensure failed");
  for (auto _ : state) {
    if (!runOnce({g_kel, "daemon", "--ensure"}, home)) {
      state.SkipWithError("kel daemon --ensure failed");
      break;
    }
  }
  runOnce({g_kel, "daemon", "--stop"}, home);
  std::filesystem::remove_all(home);
}

void BM_KelStop(benchmark::State& state) {
  std::string home = freshHome();
  for (auto _ : state) {
    state.PauseTiming();
    bool started = runOnce({g_kel, "daemon", "--ensure"}, home);
    state.ResumeTiming();
    if (!started || !runOnce({g_kel, "daemon", "--stop"}, home)) {
      state.SkipWithError("kel daemon --ensure/--stop failed");
      break;
    }
  }
  std::filesystem::remove_all(home);
}

void BM_TmuxStartStop(benchmark::State& state) {
  if (g_tmux.empty()) {
    state.SkipWithError("tmux not found on PATH");
    return;
  }
  for (auto _ : state) {
    runOnce({g_tmux, "-L", "b", "new-session", "-d"});
    runOnce({g_tmux, "-L", "b", "kill-server"});
  }
}

void BM_TmuxKillServer(benchmark::State& state) {
  if (g_tmux.empty()) {
    state.SkipWithError("tmux not found on PATH");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    runOnce({g_tmux, "-L", "b", "new-session", "-d"});
    state.ResumeTiming();
    runOnce({g_tmux, "-L", "b", "kill-server"});
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0) {
        std::string name = r.benchmark_name();
        ns[name.substr(0, name.find('/'))] =
            r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_KelEnsureCold)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_KelEnsureWarm)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_KelStop)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_TmuxStartStop)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TmuxKillServer)->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
  if (auto p = kel::env_vars::get(kel::env_vars::Var::KEL_BENCH_BINARY)) {
    g_kel = std::string(*p);
  } else {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(".");
    dir = dir.substr(0, dir.rfind('/'));
    g_kel = dir + "/../kel";
  }
  g_tmux = findOnPath("tmux");
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const char* name) {
    auto it = reporter.ns.find(name);
    return it == reporter.ns.end() ? 0.0 : it->second / 1e6;
  };
  double tmux_start = get("BM_TmuxStartStop"), tmux_kill = get("BM_TmuxKillServer");
  auto line = [&](const char* label, double ms, double peer, const char* goal) {
    std::printf("  %-28s %9.2f ms", label, ms);
    if (peer > 0) std::printf("   ratio kel/tmux %.2f", ms / peer);
    std::printf("   (goal %s)\n", goal);
  };
  std::printf("\ndaemon lifecycle, mean wall time per run:\n");
  std::printf("  %-28s %9.2f ms\n", "tmux new-session+kill-server", tmux_start);
  std::printf("  %-28s %9.2f ms\n", "tmux kill-server", tmux_kill);
  line("kel daemon --ensure (cold)", get("BM_KelEnsureCold"), tmux_start, "under 300 ms");
  line("kel daemon --ensure (warm)", get("BM_KelEnsureWarm"), tmux_start, "under 30 ms");
  line("kel daemon --stop", get("BM_KelStop"), tmux_kill, "none");
  benchmark::Shutdown();
  return 0;
}
