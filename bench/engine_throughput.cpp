// Terminal engine throughput on four generated 64 MiB shell-output streams
// and a 16 MiB one of dense cursor addressing (bench/vt_streams.h), side by side with tmux running `cat` of the same
// file in a detached 80x24 pane until `tmux wait-for` signals, and, when the
// build found libvterm with pkg-config, with libvterm's screen fed the same
// bytes in the same slices in process; then the time to format a full
// 10,000,000-byte scrollback as plain text and as VT.
//
// The streams are written into a temporary directory at start and removed at
// the end (`--write-streams DIR` writes them and exits). Ratios (kel
// throughput / tmux, kel / libvterm) are printed last. Against an older build:
// bench/engine_before_after.sh; resident memory: bench/engine_memory.sh.
//
// Figures of 2 Jan 2027, release, one pinned core of a shared 15-core
// machine, the build before against the one after a CUP of one- or
// two-digit numbers read in straight-line code (no branch on the digits'
// lengths), the move within the cursor's page in line and a CUP inside the
// screen without origin mode taken without the clamping call:
//   this benchmark, BM_Engine, 3 alternating runs (MB/s):
//     stream      before   after
//     ascii       673-729  733-737
//     sgr         172-184  184
//     cursor      158-161  163-165
//     unicode     181-189  185-192
//     addressing  181      215-216
//   one run of the whole benchmark after:
//     stream     kel MB/s  tmux MB/s  ratio  vterm MB/s  ratio
//     addressing  216.1      15.1     14.29     71.6     3.02
//     cursor      165.0      10.1     16.38     56.0     2.94
//   addressing (a CUP, a word of one to six letters, an erase to the end of
//   the line after one word in four) spent, before, 29% reading each CSI
//   whole, a fifth printing the words, 12% in the ground-text scan and 7%
//   in the cursor set; after, the words' printing is the largest part.
//   Tried and dropped: scanning and writing words under eight cells in a
//   fixed eight steps (the last cell read and written again) in place of
//   loops of the word's length (0.93x: the repeated stores cost more than
//   the mispredicted loop ends).
//
// Figures of 19 Dec 2026, release, one pinned core of a quiet 15-core AMD
// EPYC (Zen 4) guest (load about 1), the build before the engine's speed
// work (5b2692f, "first"), the one of that morning (54fb409) and the one
// after: AVX-512 cell kernels for runs of eight cells or more (the style
// runs of the cells a word overwrites found as bit masks, the cells written
// and an erase's references released eight at a time, chosen at run time;
// shorter words and other processors keep the portable code), a letter's
// combining marks stored in one step with two stores a codepoint in the
// block fill, the ground-text scan deciding a line's end from 96 bytes
// without a dependent loop, the line feed at the bottom of a full screen in
// a short function, a reused page's tables zeroed only where not zero, a
// one-digit SGR read before the window is classified, no popcount call per
// CSI, and SGR 38 or 48 chosen without a branch:
//   tools/vt_feed task clock, median of 7 runs alternating the three builds:
//     stream   first  morning  now MB/s  now / morning  now / first
//     ascii     417     633     726          1.15          1.74
//     sgr        76     165     173          1.04          2.27
//     cursor     53     138     164          1.19          3.08
//     unicode    68     123     148          1.21          2.17
//   this benchmark, bench/engine_before_after.sh against the first build,
//   3 alternating runs:
//     stream   first  now MB/s  now / first  libvterm MB/s  now / libvterm
//     ascii     336     728        2.17         14.6           49.9
//     sgr        82     187        2.28         38.3            4.87
//     cursor     57     160        2.83         50.8            3.15
//     unicode    79     168        2.13         28.2            5.96
//   This host runs every build about twice as fast as the one of 18 Dec
//   (the first build's sgr 76 against 37), and it is shared: under the load
//   of parallel builds the same binary reads 20-30% lower, so only ratios
//   of one run compare. Tried and dropped that round: masked AVX-512 loads
//   and stores for words of every length (0.97x sgr: each word's scan waited
//   on the previous word's masked store), AVX-512 stores in place of memset
//   for a default erase (1.03x against 1.11x), a true write prefetch of the
//   row ahead (1.00x; `__builtin_prefetch(p, 1, 3)` is a read prefetch on
//   baseline x86-64, so the earlier "write prefetch" was one already), the
//   96-byte line window without the 16-byte check first (0.98x sgr).
//   `kel version` against `tmux -V`, medians of 300 interleaved pairs:
//   0.71x (1.6x before kel linked its libraries and C++ runtime
//   statically and stopped reading the processor's features at start-up).
//
// Figures of 18 Dec 2026 (later), release, one pinned core, load 1 to 4,
// the build before the engine's speed work began (5b2692f) and the one of
// that morning (0031446) against the one after CR LF taken as one step, a
// CSI read whole handed to its handler by its final byte, the style set's
// probes on a dense slot table with the reference counts apart, rows that
// remember where their styled cells end, neighbouring cells in neighbouring
// map slots and one two-stage table for the block fill's classes:
//   tools/vt_feed task clock, median of 3 runs alternating the three builds
//   (ascii of 5):
//     stream   first  morning  now MB/s  now / morning  now / first
//     ascii     200     274     297          1.09          1.49
//     sgr        37      77      91          1.17          2.38
//     cursor     36      76      87          1.14          2.42
//     unicode    40      71      78          1.11          1.98
//   this benchmark, bench/engine_before_after.sh against the first build,
//   2 alternating runs:
//     stream   first  now MB/s  now / first  libvterm MB/s  now / libvterm
//     ascii     199     317        1.59          9.8           32.3
//     sgr        39      93        2.38         22.5            4.1
//     cursor     36      88        2.42         31.7            2.8
//     unicode    41      82        2.02         16.9            4.9
//   The absolute figures move with the core and the machine (the first build
//   gave sgr 70 and cursor 88 on the machine the goals were set on, 37 and 36
//   here), so only the ratios of one run compare. Tried and dropped in that
//   round: not zeroing the row at all (0.98x ascii: the misses move to the
//   text), zeroing only its non-empty blocks (0.73x), non-temporal stores of
//   the fresh row (0.72x); page buffers of a long history carved from
//   huge-page arenas (1.17x ascii, but an idle session host then held 2.7
//   MB of ascii history against 1.0 without them, over half of tmux's
//   figure); a fixed five-field CSI decode (0.91x), one multiply
//   for short numbers (1.00x), the chunk loop rebuilt around a CSI read whole
//   (0.97-1.01x); a fused release-and-fill erase (0.90x), per-cell masks over
//   the erased range (0.87-0.92x), an AVX2 target check with a style-change
//   mask (0.97x), fixed-count overlapping word stores (1.00x); fetching the
//   pen style's slot ahead (1.01x); classify and store in one pass (0.86-
//   0.89x), one word per queued mark (0.97x), blocks of 32 (1.00x).
// Earlier that day, release, one pinned core, load 1 to 2 (a quiet
// machine but for one fuzzer), the build before against the one after the
// row fetched ahead and the line feed's short path in the last page, the
// branch-free target check and the direct erase to the end of the line,
// the common SGR lists decoded in line, the 16-slot hash map probe, the
// block fill of mixed widths and the AVX2 UTF-8 decode:
//   tools/vt_feed task clock, median of 5 paired runs:
//     ascii   215 -> 256 MB/s (1.19x)   sgr     72 ->  76 (1.06x)
//     cursor   62 ->  73 (1.17x)        unicode 60 ->  69 (1.15x)
//   this benchmark, bench/engine_before_after.sh, 2 alternating runs:
//     stream   before  after MB/s  libvterm MB/s  after / libvterm
//     ascii     205      251          9.4             26.6
//     sgr        74       79         22.0              3.6
//     cursor     67       77         31.0              2.5
//     unicode    60       73         16.1              4.5
//   Where the time goes now: ascii, the cold row of the 10 MB ring coming
//   into use (about 30% under load, the prefetches waiting on the core's
//   miss buffers and the zeroing; gone at a load of 4), the ground-text
//   scan 14%, writeNarrow 11%, printPrintable 8%, the line feed's own
//   path 10%. sgr: reading each CSI whole and its dispatch 22%,
//   printPrintable 18%, the ground-text path 12%, the style set's add
//   13-15% (waiting on the loads of its slot and item), setAttributes 6%,
//   zeroing fresh pages 5%. cursor: without its SGRs the stream runs 1.5x
//   faster and without its erases 1.4x, and cursor moves with text alone
//   reach about 157 MB/s; per word the target check is about 75 cycles,
//   the style reference moves 198 on 85% of words, the cell writes 45, and
//   the first write after an SGR interns the pen's style for about 560 on
//   a third of them. unicode: the fill about 40% (now its own classify and
//   store instructions, about 45 a code point), appendGrapheme and its map
//   probe 23% (misses on the map's random slots), the decoder 12%, zeroing
//   fresh pages 6%. What is left needs another layout of the style work
//   (interning and reference moves) and of rows, not local changes.
//   Tried and dropped: prefetch distances 1, 2 and 8 rows (4 is best),
//   read prefetches, rep stosb (0.86x), clearing a reused page whole
//   (0.67x); a style-change mask eight cells a step (0.97x sgr), a one-pass
//   erase (0.99x), one-style targets (0.99x), parameterless CSIs first
//   (0.98x sgr); one probe pass in the style set's add, with and without
//   lazy trimming and a prefetch (0.97-1.00x); prefetching the marks'
//   grapheme slots (0.99x).
// Figures (release, 15-core machine under a load of 40 to 60 from other
// builds, so +-15% between runs; ratios are from the same runs):
//   after / before UTF-8 decoded a block at a time, narrow, wide and
//   combining code points filled in one pass with one property lookup
//   each, and printable ASCII scanned once (tools/vt_feed task clock, one
//   core, median of 7 paired runs under a load of 20 to 50, so every
//   figure is about half of what a quiet machine gives):
//     unicode  38.7 -> 56.7 MB/s (1.47x)   ascii 197 -> 209 (1.06x)
//     sgr      60.6 -> 64.1 (1.06x)        cursor 55.7 -> 55.4 (1.00x)
//   this benchmark, bench/engine_before_after.sh pinned to one core, median
//   of 3 alternating runs (real time, so the load weighs on every figure
//   and sgr and cursor, unchanged in task clock above, read 0.85x here):
//     stream   before  after MB/s  libvterm MB/s  after / libvterm
//     ascii     152      180          6.1             29.8
//     sgr        55       48         16.9              2.8
//     cursor     43       37         24.4              1.5
//     unicode    35       43         13.5              3.1
//   before that:
//   after / before the pen interned on first use, dead style ids reused,
//   CSI numbers read eight bytes at a time and ESC [ straight to the
//   parameters (tools/vt_feed task clock, median of 7 paired runs):
//     ascii   388 -> 410 MB/s (1.06x)   sgr     98 -> 114 (1.17x)
//     cursor   66 ->  95 (1.43x)        unicode 67 ->  69 (1.03x)
//   after / before CSIs read whole, one colour set without a walk of the
//   list, and style references moved and released once per run (vt_feed
//   task clock, median of 7 paired runs on one pinned core at a load of 35
//   to 50, which puts both sides well below the figures above):
//     sgr      59 ->  67 MB/s (1.14x)   cursor   55 ->  66 (1.19x)
//   and in this benchmark by CPU time (its real time swung with the load
//   by a third between rounds), median of 3 alternating runs:
//     sgr      65 ->  71 MB/s (1.08x)   cursor   56 ->  68 (1.22x)
//   this benchmark, one thread, median of 5 alternating runs (real time, so
//   the load weighs on every figure; libvterm measured in the same runs):
//     stream   before  after MB/s  libvterm MB/s  after / libvterm
//     ascii     258      348          9.8             35.5
//     sgr        44       79         25.5              3.1
//     cursor     29       66         35.8              1.8
//     unicode    28       52         18.6              2.8
//   Earlier, on an 8-core machine: ascii 429, sgr 119, cursor 79, unicode
//   73 MB/s with libvterm at 15.3, 40.5, 54.3 and 26.7.
//   `kel version` 7.5 ms vs `tmux -V` 5.4 ms (1.38x, medians of 60 pairs).
//   memory, 100,000 lines uncompressed in vt_feed vs a tmux server holding
//   the same rows: ascii 70.0 MB vs 42.3 (1.65x), sgr 85.1 vs 62.9 (1.35x),
//   unicode 126.2 vs 207.2 (0.61x).
//
// What remains, from perf profiles of vt_feed on the streams (19 Dec):
// - cursor: reading each CSI whole about a fifth (each parameter some 35
//   instructions, the latency of the multiplies that decode its digits),
//   printPrintable with the AVX-512 scan about a fifth (latency-bound at
//   about 40 cycles a word), the erase an eighth. Straight-line code for a
//   word's first 16 cells, or the word's scan fused with the erase after
//   it, are what is left to try.
// - sgr: reading each CSI whole about a quarter (the pen decode's branches
//   on the parameter shape wait for the numbers), printPrintable a fifth
//   (words under eight cells keep the portable code), the style set's add
//   15% (a quarter of it the miss on each style's first table slot).
// - ascii: writeNarrow is now the largest count, about 210 instructions a
//   line; with a 400 KB scrollback that fits L2 the stream runs only 12-15%
//   faster, so what is left is work, not the cold rows.
// - unicode: the block fill about 3,900 instructions a line, storing marks
//   about 1,600, the decoder about 1,600 (one scalar decode a character); an
//   AVX-512 decode behind run-time dispatch is the next step.
// - memory: a row costs its 80 cells of 8 bytes whatever they hold, where
//   tmux keeps plain cells at about half that; idle page compression in the
//   session host is what brings history under tmux's figure.
// Earlier profiles, for the record:
// - cursor (goal 150, 3x libvterm): about 1,800 instructions and 18
//   mispredicted branches a line (a CUP, maybe a colour, two words, an erase
//   to the end of the line, maybe SGR 0). printPrintable with writeNarrow
//   is about a fifth (per word: the target scan about 100 instructions, the
//   style-change loop 124, the stores 85), clearCells a fifth (about 160
//   instructions and 3.4 mispredicts an erase, branches on the blank and on
//   random lengths), reading the CSIs whole with the CUP in line a sixth.
//   On this processor making those paths branch-free costs as many
//   instructions as it saves mispredicts; every such try measured within
//   1%. What is left is the number of style references moved per word.
// - sgr (goal 150): reading each CSI whole is about a quarter, most of it
//   the pen decode's branches on the parameter shape (1, 3 or 5 numbers, 38
//   or 48), which resolve only once the numbers are read; printPrintable a
//   fifth; the ground-text path an eighth; the style set's add 11% (a
//   quarter of it waiting on each page's first table slot, the rest the
//   compare with the stored style); setAttributes 6%.
// - ascii (goal 500): the ground-text scan 15% (mostly mispredicting where
//   each line ends), the cell stores into the fresh row 14%, the row four
//   ahead fetched and waiting on the core's miss buffers 13%, zeroing the
//   recycled row 12%, printPrintable 10%, the scroll 11%; in vt_feed the
//   kernel's pipe copy 6%. Leaving the row unzeroed (wrong screens) is no
//   faster: what is left is the latency of the row's own lines.
// - unicode (goal toward 150): the block fill 39% (half of it the stores),
//   appendGrapheme 18% and its map probe 4%, the block decoder 15%, zeroing
//   reused rows 7%. Printing without storing graphemes (wrong screens)
//   reaches 130 MB/s, so grapheme storage costs over a third: a grapheme-
//   heavy page (about 600 KB with its chunks and map) does not fit this
//   core's 512 KB L2. The rest of the gap needs graphemes stored another
//   way (one or two marks in line), a change of the page layout.
// - memory: a row costs its 80 cells of 8 bytes whatever they hold, where
//   tmux keeps plain cells at about half that; idle page compression in the
//   session host is what brings history under tmux's figure.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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

#ifdef KEL_HAVE_LIBVTERM
#include <vterm.h>
#endif

namespace {

using namespace kel;
using bench::StreamKind;

constexpr std::size_t kStreamBytes = 64u << 20;
// Dense addressing is many small steps a byte; a quarter of the length
// measures it as steadily.
std::size_t streamBytes(StreamKind k) { return k == StreamKind::addressing ? kStreamBytes / 4 : kStreamBytes; }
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

#ifdef KEL_HAVE_LIBVTERM
// libvterm fed the same bytes in the same slices, with its screen layer (the
// part that keeps cells, as ours does) and a scrollback callback that drops
// the rows pushed off the top.
void BM_Libvterm(benchmark::State& state, StreamKind k) {
  const std::string bytes = readFile(streamPath(k));
  for (auto _ : state) {
    state.PauseTiming();
    VTerm* vt = vterm_new(24, 80);
    vterm_set_utf8(vt, 1);
    VTermScreen* screen = vterm_obtain_screen(vt);
    static VTermScreenCallbacks callbacks{};
    callbacks.sb_pushline = [](int, const VTermScreenCell*, void*) { return 1; };
    vterm_screen_set_callbacks(screen, &callbacks, nullptr);
    vterm_screen_reset(screen, 1);
    state.ResumeTiming();
    for (std::size_t i = 0; i < bytes.size(); i += kSlice) {
      const std::size_t n = std::min(kSlice, bytes.size() - i);
      vterm_input_write(vt, bytes.data() + i, n);
    }
    state.PauseTiming();
    vterm_free(vt);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
#endif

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
    std::printf("\n%-10s %10s %10s %7s %10s %7s\n", "stream", "kel MB/s", "tmux MB/s", "ratio",
                "vterm MB/s", "ratio");
    for (StreamKind k : bench::kStreamKinds) {
      const std::string n(bench::streamName(k));
      const double ours = find("BM_Engine/" + n), tmux = find("BM_Tmux/" + n),
                   vterm = find("BM_Libvterm/" + n);
      if (ours == 0 && tmux == 0 && vterm == 0) continue;  // filtered out of this run
      std::printf("%-10s %10.1f %10.1f %7.2f %10.1f %7.2f\n", n.c_str(), ours / 1e6, tmux / 1e6,
                  tmux > 0 ? ours / tmux : 0.0, vterm / 1e6, vterm > 0 ? ours / vterm : 0.0);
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
  // `--write-streams DIR` only writes the streams there (DIR/<name>.vt),
  // for the scripts that feed them to other programs.
  if (argc == 3 && std::string_view(argv[1]) == "--write-streams") {
    for (StreamKind k : bench::kStreamKinds) {
      std::ofstream f(std::string(argv[2]) + "/" + std::string(bench::streamName(k)) + ".vt", std::ios::binary);
      f << bench::generateStream(k, streamBytes(k));
      if (!f) return 1;
    }
    return 0;
  }
  bench::Scratch scratch("kel-bench-vt");
  if (!scratch.ok()) return 1;
  g_dir = scratch.dir;
  g_tmux_socket = scratch.tmux_socket;
  for (StreamKind k : bench::kStreamKinds) {
    std::ofstream(streamPath(k), std::ios::binary) << bench::generateStream(k, streamBytes(k));
  }
  // A session that lives for the whole run keeps the tmux server up between
  // panes, so a signal sent before its waiter arrives is not lost with it.
  runQuiet({"tmux", "-L", g_tmux_socket, "-f", "/dev/null", "new-session", "-d", "-s", "keep", "-x", "80",
            "-y", "24", "sleep 100000"});
  for (StreamKind k : bench::kStreamKinds) {
    const std::string n(bench::streamName(k));
    benchmark::RegisterBenchmark(("BM_Engine/" + n).c_str(), BM_Engine, k)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
#ifdef KEL_HAVE_LIBVTERM
    benchmark::RegisterBenchmark(("BM_Libvterm/" + n).c_str(), BM_Libvterm, k)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
#endif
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
