// The embedded session's layout costs beside tmux's nearest figure, in one
// run: rendering the arrangement of 200 windows of 20 tabs each (goal at
// most 5 ms), and the idle CPU of the lifecycle thread's 50 ms tick (goal
// below 1 % of a core), next to `tmux list-windows -a -F` over a server
// holding 200 windows of 20 panes, the nearest peer figure for a layout read.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_support.h"
#include "manager/session_manager.h"

namespace {

using kel::session_manager::SessionManager;

constexpr int kWindows = 200;
constexpr int kTabs = 20;

struct Fixture {
  std::string home;
  std::unique_ptr<kel::orchestrator::SessionOrchestrator> orch;
  std::unique_ptr<SessionManager> sm;
  explicit Fixture(const std::string& dir) : home(dir) {
    ::setenv(kel::env_vars::name(kel::env_vars::Var::KEL_HOME).data(), dir.c_str(), 1);
    kel::orchestrator::InitOptions opts;
    opts.self_identity.kind = kel::orchestrator::SelfIdentitySource::Kind::none;
    orch = std::move(*kel::orchestrator::SessionOrchestrator::init("localhost", opts));
    sm = std::make_unique<SessionManager>(*orch, "w-1", "kel-", std::string("/srv/project"));
    auto& tree = sm->tree;
    int n = 0;
    for (int w = 0; w < kWindows; ++w) {
      const auto id = tree.addWindow(std::nullopt);
      for (int t = 0; t < kTabs; ++t) (void)tree.addTab(id, "s" + std::to_string(++n) + ".g1");
      tree.windows.back().tabs.front().title = std::string("window ") + std::to_string(w);
    }
  }
};

kel::bench::Scratch& scratch() {
  static kel::bench::Scratch s("kel-bench-arrangement");
  return s;
}

void BM_RenderArrangement(benchmark::State& state) {
  Fixture f(scratch().dir);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::lock_guard lock(f.sm->mutex);
    auto doc = f.sm->serializeLocalArrangementLocked();
    bytes = doc.size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderArrangement)->Unit(benchmark::kMillisecond);

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One iteration: two seconds of an idle session's lifecycle thread; the
// counter is the share of one core it used.
void BM_LifecycleIdleTick(benchmark::State& state) {
  Fixture f(scratch().dir);
  f.sm->watch_status = kel::shell_watch::WatchStatus::connected;
  f.sm->lifecycle_restore_supported = true;
  // Every shown backing answered: the tick finds nothing owed.
  for (const auto& w : f.sm->tree.windows) {
    for (const auto& t : w.tabs) {
      std::vector<std::string_view> names;
      t.tree->collectShellNames(names);
      for (auto n : names) f.sm->lifecycle_answered[std::string(n)] = 1;
    }
  }
  double share = 0;
  for (auto _ : state) {
    if (!f.sm->startLifecycleThread()) {
      state.SkipWithError("lifecycle thread");
      return;
    }
    const double cpu0 = processCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu = processCpuSeconds() - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.sm->stopLifecycleThread();
    share = cpu / wall;
  }
  state.counters["core_share_pct"] = share * 100;
}
BENCHMARK(BM_LifecycleIdleTick)->Iterations(1)->Unit(benchmark::kMillisecond);

// The peer's server: one session of 200 windows of 20 panes each, built by
// one command file sourced once (a client started per pane took over ten
// minutes on a loaded machine), then counted.
bool tmuxReady() {
  static int ready = -1;
  if (ready >= 0) return ready == 1;
  auto& s = scratch();
  ready = 0;
  const std::string tmux = kel::bench::findOnPath("tmux");
  if (!s.ok() || tmux.empty()) return false;
  const std::string& L = s.tmux_socket;
  const std::string commands = s.dir + "/layout.tmux";
  {
    std::ofstream f(commands);
    for (int w = 0; w < kWindows; ++w) {
      const std::string target = "peer:" + std::to_string(w);
      if (w > 0) f << "new-window -d -t " << target << " cat\n";
      for (int p = 1; p < kTabs; ++p) f << "split-window -d -t " << target << " cat\nselect-layout -t " << target << " tiled\n";
    }
    if (!f) return false;
  }
  if (kel::bench::runQuiet({tmux, "-L", L, "-f", "/dev/null", "new-session", "-d", "-s", "peer", "-x", "400", "-y",
                            "200", "cat"}) != 0 ||
      kel::bench::runQuiet({tmux, "-L", L, "source-file", commands}) != 0) {
    return false;
  }
  std::string panes;
  if (!kel::bench::runBare({tmux, "-L", L, "list-panes", "-a", "-F", "x"}, &panes)) return false;
  const auto count = static_cast<int>(std::count(panes.begin(), panes.end(), '\n'));
  if (count != kWindows * kTabs) {
    std::fprintf(stderr, "tmux peer: %d panes, not %d\n", count, kWindows * kTabs);
    return false;
  }
  ready = 1;
  return true;
}

void BM_TmuxListWindows(benchmark::State& state) {
  if (!tmuxReady()) {
    state.SkipWithError("tmux server with 200 windows of 20 panes not available");
    return;
  }
  const std::string tmux = kel::bench::findOnPath("tmux");
  for (auto _ : state) {
    kel::bench::spawnAndReap({tmux, "-L", scratch().tmux_socket, "list-windows", "-a", "-F",
                              "#{window_index} #{window_layout} #{window_panes}"});
  }
}
BENCHMARK(BM_TmuxListWindows)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  kel::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.meanNs("BM_RenderArrangement");
  const double peer = reporter.meanNs("BM_TmuxListWindows");
  std::printf("arrangement render %.3f ms (goal <= 5 ms); tmux list-windows -a -F %.3f ms; ratio %.4f\n", ours / 1e6,
              peer / 1e6, peer > 0 ? ours / peer : 0.0);
  benchmark::Shutdown();
  return 0;
}
