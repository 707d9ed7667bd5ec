// The screen read of `kel history --screen`: the bounded re-decode of a
// served viewport and its document, in process, for schema 2 JSON on an
// 80x24 screen (goal: at most 5 ms) and styled schema 3 on a 400x200 screen
// (goal: under 100 ms); side by side with `tmux capture-pane -p` (and `-e`,
// its styled form) of a detached tmux pane of the same size showing the same
// bytes. The tmux figure includes starting the tmux client, which is also
// what a caller of capture-pane pays. Times and ratios are printed last.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bench_support.h"
#include "history/history_screen_decode.h"
#include "session_host/snapshot_server.h"
#include "terminal/protocols/stream_terminal.h"

namespace {

using namespace kel;

std::string g_dir;
std::string g_tmux_socket;

// A busy, colourful screen: words in changing colours and attributes, wide
// characters, every row full.
std::string screenBytes(std::uint16_t cols, std::uint16_t rows) {
  static const char* kSgr[] = {"\x1b[0m", "\x1b[1;31m", "\x1b[32m", "\x1b[2m", "\x1b[38;5;208m",
                               "\x1b[4;34m", "\x1b[38;2;10;200;90m", "\x1b[7m"};
  static const char* kWords[] = {"build", "\xe4\xb8\xad\xe6\x96\x87", "README.md", "ok", "src/main.cpp:42",
                                 "warning", "caf\xc3\xa9", "12345"};
  std::string s;
  unsigned k = 0;
  for (std::uint16_t r = 0; r < rows; ++r) {
    std::size_t width = 0;
    s += "\x1b[" + std::to_string(r + 1) + ";1H";
    while (width + 16 < cols) {
      // A new style every fourth word: a styled 400x200 document then stays
      // within the screen read's 1 MiB output budget.
      if (k % 4 == 0) s += kSgr[(k / 4) % 8];
      const std::string w = kWords[(k * 5) % 8];
      s += w + " ";
      width += (w.size() == 6 && w[0] == '\xe4' ? 4 : w.size()) + 1;
      ++k;
    }
  }
  return s + "\x1b[0m\x1b[1;1H";
}

struct Served {
  std::string backing = "s1.g1";
  std::string vt;
  snapshot::Viewport v;
};

std::unique_ptr<Served> serve(std::uint16_t cols, std::uint16_t rows) {
  terminal::Terminal::Options o;
  o.cols = cols;
  o.rows = rows;
  auto term = terminal::Terminal::init(o);
  if (!term) return nullptr;
  terminal::stream::Options so;
  so.allocator = &datastruct::heapAllocator();
  terminal::stream_terminal::TerminalStream stream(so, **term);
  stream.nextSlice(screenBytes(cols, rows));
  auto s = std::make_unique<Served>();
  s->vt.resize(snapshot::kMaxPayload);
  auto n = snapshot_server::renderViewport(**term, s->vt);
  if (!n) return nullptr;
  s->vt.resize(*n);
  s->v.run = 1;
  s->v.revision = 1;
  s->v.vt = s->vt;
  s->v.cols = cols;
  s->v.rows = rows;
  s->v.cursor_x = (*term)->screen().cursor.x;
  s->v.cursor_y = (*term)->screen().cursor.y;
  s->v.cursor_visible = true;
  s->v.screen_hash = snapshot::ScreenHash::of(s->backing, s->v);
  return s;
}

void BM_Kel(benchmark::State& state, std::uint16_t cols, std::uint16_t rows, history_screen::Output out) {
  auto served = serve(cols, rows);
  if (!served) {
    state.SkipWithError("no screen");
    return;
  }
  auto& heap = datastruct::heapAllocator();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto doc = history_screen_decode::renderBefore(heap, served->backing, served->v, {1048576, out},
                                                   history_screen::monotonicMs() + 5000);
    if (!doc) {
      state.SkipWithError(std::string(errorName(doc.error())).c_str());
      return;
    }
    bytes = doc->size();
    history_screen::freeDocument(heap, *doc);
  }
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}

// A detached pane of the size showing the screen's bytes; true once tmux
// has drawn them.
bool tmuxPane(const std::string& name, std::uint16_t cols, std::uint16_t rows) {
  const std::string path = g_dir + "/" + name + ".vt";
  std::ofstream(path, std::ios::binary) << screenBytes(cols, rows);
  const std::string cmd = "stty -onlcr; cat '" + path + "'; exec sleep 100000";
  if (bench::runQuiet({"tmux", "-L", g_tmux_socket, "-f", "/dev/null", "new-session", "-d", "-s", name, "-x",
                       std::to_string(cols), "-y", std::to_string(rows), cmd}) != 0)
    return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string probe = "tmux -L " + g_tmux_socket + " capture-pane -p -t " + name;
    if (FILE* f = ::popen(probe.c_str(), "r")) {
      std::string out;
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
      ::pclose(f);
      if (out.find("build") != std::string::npos && std::count(out.begin(), out.end(), '\n') >= rows - 1 &&
          out.rfind("12345") > out.size() / 2)
        return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void BM_Tmux(benchmark::State& state, std::uint16_t cols, std::uint16_t rows, bool styled) {
  const std::string name = "p" + std::to_string(cols) + "x" + std::to_string(rows);
  static std::map<std::string, bool> ready;
  if (!ready.contains(name)) ready[name] = tmuxPane(name, cols, rows);
  if (!ready[name]) {
    state.SkipWithError("tmux failed");
    return;
  }
  std::vector<std::string> argv{"tmux", "-L", g_tmux_socket, "capture-pane", "-p", "-t", name};
  if (styled) argv.push_back("-e");
  for (auto _ : state) {
    if (bench::runQuiet(argv) != 0) {
      state.SkipWithError("capture-pane failed");
      return;
    }
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred) ms_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void ratios() {
    std::printf("\n%-26s %10s %10s %8s %s\n", "screen read", "kel ms", "tmux ms", "tmux/kel", "goal");
    row("80x24 --screen --json", "BM_Kel/80x24/json_v2", "BM_Tmux/80x24/plain", "<= 5 ms");
    row("400x200 --styles", "BM_Kel/400x200/styled_v3", "BM_Tmux/400x200/styled", "< 100 ms");
  }

 private:
  void row(const char* label, const std::string& ours, const std::string& peer, const char* goal) {
    const double a = find(ours), b = find(peer);
    std::printf("%-26s %10.3f %10.3f %8.2f %s\n", label, a, b, a > 0 ? b / a : 0.0, goal);
  }
  double find(const std::string& prefix) const {
    for (const auto& [name, t] : ms_)
      if (name.rfind(prefix, 0) == 0) return t;
    return 0;
  }
  std::map<std::string, double> ms_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Scratch scratch("kel-bench-screen");
  if (!scratch.ok()) return 1;
  g_dir = scratch.dir;
  g_tmux_socket = scratch.tmux_socket;
  using history_screen::Output;
  benchmark::RegisterBenchmark("BM_Kel/80x24/json_v2", BM_Kel, 80, 24, Output::json_v2)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Tmux/80x24/plain", BM_Tmux, 80, 24, false)
      ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
  benchmark::RegisterBenchmark("BM_Kel/400x200/styled_v3", BM_Kel, 400, 200, Output::styled_v3)
      ->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_Tmux/400x200/styled", BM_Tmux, 400, 200, true)
      ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratios();
  benchmark::Shutdown();
  return 0;
}
