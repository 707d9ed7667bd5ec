// Printing throughput: runs of text printed through `printSlice` into a
// terminal with a 10,000,000-byte scrollback, for ASCII, CJK and emoji lines
// at 80x24 and 200x50, beside the same text printed one codepoint at a time
// through `print` (the peer), measured in the same run. Throughput counts the
// UTF-8 bytes of the text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "terminal/model/terminal.h"

namespace {

using kel::terminal::Terminal;

constexpr std::size_t kScrollbackBytes = 10'000'000;
constexpr std::size_t kCorpusBytes = 2'000'000;

// The numeric values travel as the first benchmark argument and are cast back in `BM_PrintSlice`,
// so the order here must match the 0, 1, 2 and the label in `sizes`.
enum class Kind { ascii, cjk, emoji };

struct Corpus {
  std::vector<std::vector<std::uint32_t>> lines;
  std::size_t utf8_bytes = 0;
};

std::size_t utf8Len(std::uint32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// Lines of 10 to 120 % of the width, so some of them wrap.
const Corpus& corpus(Kind kind, std::uint16_t cols) {
  // Cached per kind and width, so repeated calls of the benchmark function measure the same text
  // without generating it again. Each Corpus sits behind its own unique_ptr, so a reference handed
  // out earlier stays valid when the vector grows. There is no lock, so calls must not overlap.
  static std::vector<std::pair<std::pair<Kind, std::uint16_t>, std::unique_ptr<Corpus>>> made;
  for (auto& [key, c] : made)
    if (key.first == kind && key.second == cols) return *c;
  auto c = std::make_unique<Corpus>();
  std::mt19937 rng(42);
  static const char kWords[] = "the quick brown fox jumps over a lazy dog -rw-r--r-- 1 root 4096 src/";
  while (c->utf8_bytes < kCorpusBytes) {
    // At 80 columns this is 8 plus 0 to 95, so 8 to 103 cells; the longer lines pass the right
    // edge.
    std::size_t cells = cols / 10 + rng() % (cols + cols / 5);
    std::vector<std::uint32_t> line;
    for (std::size_t used = 0; used < cells;) {
      std::uint32_t cp = 0;
      switch (kind) {
        // The minus one keeps the terminating NUL out of the draw.
        case Kind::ascii: cp = static_cast<unsigned char>(kWords[rng() % (sizeof kWords - 1)]); break;
        case Kind::cjk: cp = 0x4E00 + rng() % 0x5000; break;
        case Kind::emoji: cp = 0x1F600 + rng() % 0x50; break;
      }
      line.push_back(cp);
      // CJK and emoji count as two cells, so an odd target is passed by one: 9 cells take five
      // wide characters.
      used += kind == Kind::ascii ? 1 : 2;
      c->utf8_bytes += utf8Len(cp);
    }
    c->utf8_bytes += 2;  // CR LF
    c->lines.push_back(std::move(line));
  }
  // The move leaves `c` null, so the result is read back through the vector.
  made.emplace_back(std::make_pair(kind, cols), std::move(c));
  return *made.back().second;
}

std::unique_ptr<Terminal> makeTerminal(std::uint16_t cols, std::uint16_t rows) {
  Terminal::Options o;
  o.cols = cols;
  o.rows = rows;
  o.max_scrollback_bytes = kScrollbackBytes;
  auto t = Terminal::init(o);
  return t ? std::move(*t) : nullptr;
}

void feedSlices(Terminal& t, const Corpus& c) {
  for (const auto& line : c.lines) {
    (void)t.printSlice(line);
    t.carriageReturn();
    (void)t.linefeed();
  }
}

void feedOneByOne(Terminal& t, const Corpus& c) {
  for (const auto& line : c.lines) {
    for (std::uint32_t cp : line) (void)t.print(cp);
    t.carriageReturn();
    (void)t.linefeed();
  }
}

void BM_PrintSlice(benchmark::State& state) {
  const auto kind = static_cast<Kind>(state.range(0));
  const auto cols = static_cast<std::uint16_t>(state.range(1));
  const auto rows = static_cast<std::uint16_t>(state.range(2));
  const Corpus& c = corpus(kind, cols);
  auto t = makeTerminal(cols, rows);
  feedSlices(*t, c);  // fill the scrollback first: the steady state recycles pages
  std::size_t runs = 0;
  for (auto _ : state) {
    feedSlices(*t, c);
    ++runs;
  }
  // Only passes inside the timed loop count; the filling pass before it is not in `runs`.
  state.SetBytesProcessed(static_cast<std::int64_t>(runs * c.utf8_bytes));

  // The peer gets the same filling pass before its clock starts, so both terminals are measured
  // with text already behind them.
  auto peer = makeTerminal(cols, rows);
  feedOneByOne(*peer, c);
  constexpr int kPeerRuns = 3;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPeerRuns; ++i) feedOneByOne(*peer, c);
  double peer_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double peer_mb_s = static_cast<double>(kPeerRuns * c.utf8_bytes) / peer_s / 1e6;
  // Slices are timed again with the peer's clock and pass count, so the ratio does not mix in the
  // library's own timing. Three passes of 2,000,000 bytes in 0.06 s would give 100 MB/s.
  t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPeerRuns; ++i) feedSlices(*t, c);
  double slice_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double slice_mb_s = static_cast<double>(kPeerRuns * c.utf8_bytes) / slice_s / 1e6;
  state.counters["slice_MB_per_s"] = slice_mb_s;
  state.counters["peer_print_MB_per_s"] = peer_mb_s;
  state.counters["ratio_slice_to_print"] = slice_mb_s / peer_mb_s;
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1, 2}) {
    b->Args({kind, 80, 24});
    b->Args({kind, 200, 50});
  }
  b->ArgNames({"kind(0=ascii,1=cjk,2=emoji)", "cols", "rows"});
}
BENCHMARK(BM_PrintSlice)->Apply(sizes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
