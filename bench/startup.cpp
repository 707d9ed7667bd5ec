// Start-up cost of the kel executable beside tmux: `kel version`, a parse
// error (`kel --frob`) and `tmux -V`, each spawned and reaped in a loop in the
// same run. Prints each figure and the ratios kel / tmux.
//
// The kel binary is the one built beside this benchmark (../kel), or the path
// in KEL_BENCH_BINARY; tmux is looked up on PATH.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

std::string g_kel;
std::string g_tmux;

void spawnAndWait(benchmark::State& state, const std::vector<std::string>& argv) {
  for (auto _ : state) {
    if (!kel::bench::spawnAndReap(argv) && argv[1] == "version") {
      state.SkipWithError("kel version failed");
      break;
    }
  }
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

}  // namespace

BENCHMARK(BM_KelVersion)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_KelParseError)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_TmuxVersion)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

int main(int argc, char** argv) {
  g_kel = kel::bench::kelBinary();
  g_tmux = kel::bench::findOnPath("tmux");
  benchmark::Initialize(&argc, argv);
  kel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto get = [&](const char* name) { return reporter.meanNs(name); };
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
