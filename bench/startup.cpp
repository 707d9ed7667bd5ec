// Start-up cost of the kel executable beside tmux: `kel version`, a parse
// error (`kel --frob`) and `tmux -V`, each spawned and reaped in a loop in the
// same run. Prints each figure and the ratios kel / tmux.
//
// The kel binary is the one built beside this benchmark (../kel), or the path
// in KEL_BENCH_BINARY; tmux is looked up on PATH.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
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

// Spawns argv with all three standard streams on /dev/null and waits for it.
void spawnAndWait(benchmark::State& state, const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

void BM_KelVersion(benchmark::State& state) { spawnAndWait(state, {g_kel, "version"}); }
void BM_KelParseError(benchmark::State& state) { spawnAndWait(state, {g_kel, "--frob"}); }
void BM_TmuxVersion(benchmark::State& state) {
  if (g_tmux.empty()) {
    state.SkipWithError("tmux not found on PATH");
    return;
  }
  spawnAndWait(state, {g_tmux, "-V"});
}

// Collects the mean real time of each benchmark for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0) {
        std::string name = r.benchmark_name();
        ns[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime() * 1e9 /
                                 benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_KelVersion)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_KelParseError)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_TmuxVersion)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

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
  auto get = [&](const char* name) -> double {
    auto it = reporter.ns.find(name);
    return it == reporter.ns.end() ? 0.0 : it->second;
  };
  double tmux = get("BM_TmuxVersion");
  double version = get("BM_KelVersion");
  double parse_error = get("BM_KelParseError");
  std::printf("\nstart-up, mean wall time per run:\n");
  std::printf("  tmux -V        %10.1f us\n", tmux / 1e3);
  std::printf("  kel version    %10.1f us", version / 1e3);
  if (tmux > 0) std::printf("   ratio kel/tmux %.2f", version / tmux);
  std::printf("\n  kel --frob     %10.1f us", parse_error / 1e3);
  if (tmux > 0) std::printf("   ratio kel/tmux %.2f", parse_error / tmux);
  std::printf("\n");
  benchmark::Shutdown();
  return 0;
}
