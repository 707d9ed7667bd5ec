// The daemon's lifecycle from the command line beside tmux's server: a cold
// `kel daemon --ensure` on an empty home (start and wait until it answers),
// a warm one that finds the daemon serving, and `kel daemon --stop`; tmux
// starts a server with `new-session -d` and ends it with `kill-server` in the
// same run. Prints each figure and the ratios kel / tmux.
//
// The kel binary is the one built beside this benchmark (../kel), or the path
// in KEL_BENCH_BINARY; tmux is looked up on PATH.
//
// Every ensure hashes the whole running image (SHA-256 of a 7 MB release
// executable), so the hash with the processor's SHA extensions is most of a
// warm ensure's CPU time (about 12 ms of CPU per run by perf stat). The CLI
// link repair syncs its directory only when it changed something: an
// unconditional sync waited up to 50 ms for the file system's journal on a
// busy machine. Figures (release preset, 15 cores at load average about 46
// from other builds):
//   tmux new-session -d + kill-server  34.2 ms   tmux kill-server   7.1 ms
//   kel daemon --ensure, cold         152.6 ms   ratio 4.46 (goal < 300 ms)
//   kel daemon --ensure, warm          21.9 ms   ratio 0.64 (goal < 30 ms)
//   kel daemon --stop                  59.6 ms   ratio 8.40 against kill-server
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "base/env_vars.h"

namespace {

using kel::bench::spawnAndReap;

std::string g_kel;
std::string g_tmux;

// Runs argv to completion with, when given, KEL_HOME set to `home`. True
// when it exited 0.
bool runOnce(const std::vector<std::string>& argv, const std::string& home = {}) {
  std::vector<std::string> env;
  std::string kel_home = std::string(kel::env_vars::name(kel::env_vars::Var::KEL_HOME));
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with(kel_home + "=")) env.emplace_back(*e);
  }
  if (!home.empty()) env.push_back(kel_home + "=" + home);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  return spawnAndReap(argv, envp.data());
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

}  // namespace

BENCHMARK(BM_KelEnsureCold)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_KelEnsureWarm)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_KelStop)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_TmuxStartStop)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_TmuxKillServer)->Unit(benchmark::kMillisecond)->Iterations(20);

int main(int argc, char** argv) {
  g_kel = kel::bench::kelBinary();
  g_tmux = kel::bench::findOnPath("tmux");
  benchmark::Initialize(&argc, argv);
  kel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const char* name) { return reporter.meanNs(name) / 1e6; };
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
