// Terminal engine throughput on four generated 64 MiB shell-output streams
// (bench/vt_streams.h), side by side with tmux running `cat` of the same
// file in a detached 80x24 pane until `tmux wait-for` signals; then the time
// to format a full 10,000,000-byte scrollback as plain text and as VT.
//
// The streams are written into a temporary directory at start and removed at
// the end. Ratios (kel throughput / tmux throughput) are printed last.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "bench_support.h"
#include "terminal/format/formatter.h"
#include "terminal/protocols/stream_terminal.h"
#include "terminal/model/terminal.h"
#include "vt_streams.h"

namespace {

using namespace kel;
using bench::StreamKind;

constexpr std::size_t kStreamBytes = 64u << 20;
constexpr std::size_t kSlice = 4096;

std::string g_dir;
std::string g_tmux_socket;
int g_counter = 0;

std::string streamPath(StreamKind k) { return g_dir + "/" + std::string(bench::streamName(k)) + ".vt"; }

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A terminal as the session host builds it.
std::unique_ptr<terminal::Terminal> hostTerminal() {
  terminal::Terminal::Options o;
  o.cols = 80;
  o.rows = 24;
  o.max_scrollback_bytes = 10'000'000;
  o.kitty_image_storage_limit = 10'000'000;
  o.default_cursor_blink = false;
  auto t = terminal::Terminal::init(o);
  return t ? std::move(*t) : nullptr;
}

void feed(terminal::Terminal& t, std::string_view bytes) {
  terminal::stream_terminal::TerminalStream s(terminal::stream::Options{}, t);
  for (std::size_t i = 0; i < bytes.size(); i += kSlice) s.nextSlice(bytes.substr(i, kSlice));
}

using bench::runQuiet;

void BM_Engine(benchmark::State& state, StreamKind k) {
  const std::string bytes = readFile(streamPath(k));
  for (auto _ : state) {
    state.PauseTiming();
    auto t = hostTerminal();
    state.ResumeTiming();
    feed(*t, bytes);
    benchmark::DoNotOptimize(t->screen().cursor.x);
    state.PauseTiming();
    t.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void BM_Tmux(benchmark::State& state, StreamKind k) {
  const std::string path = streamPath(k);
  const auto size = std::filesystem::file_size(path);
  for (auto _ : state) {
    const std::string channel = "kel-bench-done-" + std::to_string(g_counter++);
    const std::string cmd = "cat '" + path + "'; tmux -L " + g_tmux_socket + " wait-for -S " + channel;
    if (runQuiet({"tmux", "-L", g_tmux_socket, "-f", "/dev/null", "new-session", "-d", "-x", "80", "-y",
                  "24", cmd}) != 0 ||
        runQuiet({"tmux", "-L", g_tmux_socket, "wait-for", channel}) != 0) {
      state.SkipWithError("tmux failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// A terminal whose scrollback holds its full 10,000,000 bytes.
terminal::Terminal& fullScrollback() {
  static std::unique_ptr<terminal::Terminal> t = [] {
    auto term = hostTerminal();
    const std::string lines = bench::generateStream(StreamKind::sgr, 40u << 20, 7);
    feed(*term, lines);
    return term;
  }();
  return *t;
}

void BM_FormatScrollback(benchmark::State& state, terminal::formatter::Emit emit) {
  terminal::Terminal& t = fullScrollback();
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    std::string out;
    terminal::formatter::StringWriter w(out);
    terminal::formatter::TerminalFormatter f;
    f.terminal = &t;
    f.opts = terminal::formatter::Options::preset(emit);
    f.content = terminal::formatter::ScreenFormatter::Content::wholeList();
    if (!f.format(w)) {
      state.SkipWithError("format failed");
      break;
    }
    out_bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  std::size_t rows = 0;
  for (auto* n = t.screen().pages.first(); n; n = n->next) rows += n->rows();
  state.counters["output_bytes"] = static_cast<double>(out_bytes);
  state.counters["rows"] = static_cast<double>(rows);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const auto it = r.counters.find("bytes_per_second");
      if (!r.error_occurred && it != r.counters.end()) rate_[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void ratios() {
    std::printf("\n%-8s %12s %12s %8s\n", "stream", "kel MB/s", "tmux MB/s", "ratio");
    for (StreamKind k : bench::kStreamKinds) {
      const std::string n(bench::streamName(k));
      const double ours = find("BM_Engine/" + n), peer = find("BM_Tmux/" + n);
      if (ours == 0 && peer == 0) continue;  // filtered out of this run
      std::printf("%-8s %12.1f %12.1f %8.2f\n", n.c_str(), ours / 1e6, peer / 1e6,
                  peer > 0 ? ours / peer : 0.0);
    }
  }

 private:
  double find(const std::string& prefix) const {
    for (const auto& [name, rate] : rate_)
      if (name.rfind(prefix, 0) == 0) return rate;
    return 0;
  }
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::Scratch scratch("kel-bench-vt");
  if (!scratch.ok()) return 1;
  g_dir = scratch.dir;
  g_tmux_socket = scratch.tmux_socket;
  for (StreamKind k : bench::kStreamKinds) {
    std::ofstream(streamPath(k), std::ios::binary) << bench::generateStream(k, kStreamBytes);
  }
  // A session that lives for the whole run keeps the tmux server up between
  // panes, so a signal sent before its waiter arrives is not lost with it.
  runQuiet({"tmux", "-L", g_tmux_socket, "-f", "/dev/null", "new-session", "-d", "-s", "keep", "-x", "80",
            "-y", "24", "sleep 100000"});
  for (StreamKind k : bench::kStreamKinds) {
    const std::string n(bench::streamName(k));
    benchmark::RegisterBenchmark(("BM_Engine/" + n).c_str(), BM_Engine, k)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
    benchmark::RegisterBenchmark(("BM_Tmux/" + n).c_str(), BM_Tmux, k)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
  }
  benchmark::RegisterBenchmark("BM_FormatScrollback/plain", BM_FormatScrollback,
                               terminal::formatter::Emit::plain)
      ->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("BM_FormatScrollback/vt", BM_FormatScrollback, terminal::formatter::Emit::vt)
      ->Unit(benchmark::kMillisecond)->Iterations(3);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.ratios();
  benchmark::Shutdown();
  return 0;
}
