// Page list benchmarks: row growth at the scrollback limit, reflow of a full
// 10,000,000-byte scrollback from 80 to 120 columns and back, resident
// memory of that scrollback with history pages compressed and not, and a
// terminal resized from 80x24 to the largest grids a client may ask for and
// back (the session host's road for a client's window size). The
// content is real shell output: `ls -lR /usr` captured at run time (a
// generated listing of the same shape when that is not available). Each
// figure is printed beside its peer measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "terminal/model/grid_limits.h"
#include "terminal/model/page_list.h"
#include "terminal/model/terminal.h"

namespace {

using kel::terminal::PageList;
using kel::terminal::page::Cell;
using kel::terminal::page::Row;
using kel::terminal::point::Point;
using kel::terminal::point::Tag;

constexpr std::size_t kScrollbackBytes = 10'000'000;

const std::string& shellOutput() {
  static const std::string text = [] {
    std::string out;
    if (FILE* f = ::popen("ls -lR /usr 2>/dev/null", "r")) {
      char buf[65536];
      std::size_t n;
      while (out.size() < 16'000'000 && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
    if (out.size() < 1'000'000) {
      out.clear();
      for (int d = 0; out.size() < 16'000'000; ++d) {
        out += "/usr/share/doc/package-" + std::to_string(d) + ":\ntotal 48\n";
        for (int i = 0; i < 20; ++i)
          out += "-rw-r--r-- 1 root root " + std::to_string(1000 + (d * 37 + i * 11) % 90000) +
                 " Mar  4  2026 changelog." + std::to_string(i) + ".gz\n";
        out += "\n";
      }
    }
    return out;
  }();
  return text;
}

// Prints text the way a terminal does (ASCII; other bytes as '?'), soft
// wrapping at the right edge.
class Printer {
 public:
  explicit Printer(PageList& l) : l_(l) {}
  void feed(const std::string& s, std::size_t limit_rows = ~std::size_t{0}) {
    for (char ch : s) {
      if (rows_fed_ >= limit_rows) return;
      if (ch == '\n') {
        newline();
        continue;
      }
      unsigned char c = static_cast<unsigned char>(ch);
      put(c >= 0x20 && c < 0x7f ? c : '?');
    }
  }
  std::size_t rowsFed() const { return rows_fed_; }

 private:
  void newline() {
    x_ = 0;
    pending_ = false;
    ++rows_fed_;
    if (y_ + 1 < l_.rows()) ++y_;
    else (void)l_.grow();
  }
  void put(std::uint32_t cp) {
    if (pending_) {
      at().rowAndCell().row->set(Row::kWrap, true);
      newline();
      at().rowAndCell().row->set(Row::kWrapContinuation, true);
    }
    auto rc = at().rowAndCell();
    *rc.cell = Cell::init(cp);
    rc.row->markWritten();
    if (x_ + 1 >= l_.cols()) pending_ = true;
    else ++x_;
  }
  PageList::Pin at() { return *l_.pin(Point{Tag::active, {x_, static_cast<std::uint32_t>(y_)}}); }

  PageList& l_;
  std::size_t y_ = 0;
  std::uint16_t x_ = 0;
  bool pending_ = false;
  std::size_t rows_fed_ = 0;
};

PageList makeList(std::uint16_t cols, std::optional<std::size_t> max_size) {
  PageList::Options o;
  o.cols = cols;
  o.rows = 24;
  o.max_size = max_size;
  return std::move(*PageList::init(o));
}

// A list whose scrollback is full of shell output up to the byte limit.
PageList fullScrollback(std::uint16_t cols) {
  PageList l = makeList(cols, kScrollbackBytes);
  Printer p(l);
  p.feed(shellOutput());
  return l;
}

std::size_t residentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void BM_GrowAtScrollbackLimit(benchmark::State& state) {
  PageList at_limit = makeList(80, kScrollbackBytes);
  while (at_limit.pageSize() + PageList::std_size <= kScrollbackBytes) (void)at_limit.grow();
  for (int i = 0; i < 2000; ++i) (void)at_limit.grow();
  std::size_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(at_limit.grow());
    ++n;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  // Peer: growing the same number of rows into a list without a limit.
  PageList unlimited = makeList(80, std::nullopt);
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(unlimited.grow());
  double peer_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  state.counters["peer_unlimited_rows_per_s"] = peer_s > 0 ? static_cast<double>(n) / peer_s : 0;
  state.counters["pages_at_limit"] = static_cast<double>(at_limit.pageCount());
}
BENCHMARK(BM_GrowAtScrollbackLimit);

void BM_ReflowFullScrollback(benchmark::State& state) {
  PageList l = fullScrollback(80);
  bool wide = false;
  for (auto _ : state) {
    PageList::Resize r;
    r.cols = wide ? 80 : 120;
    r.reflow = true;
    benchmark::DoNotOptimize(l.resize(r));
    wide = !wide;
  }
  state.counters["scrollback_rows"] = static_cast<double>(l.totalRows());
  state.counters["page_bytes"] = static_cast<double>(l.pageSize());
  // Peer: the same widths without reflow (cells cut or kept, no rewrap).
  PageList m = fullScrollback(80);
  constexpr int kPeer = 4;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kPeer; ++i) {
    PageList::Resize r;
    r.cols = i % 2 == 0 ? 120 : 80;
    r.reflow = false;
    benchmark::DoNotOptimize(m.resize(r));
  }
  double peer_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kPeer;
  state.counters["peer_no_reflow_ms_per_resize"] = peer_ms;
}
BENCHMARK(BM_ReflowFullScrollback)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_ResidentCompressedHistory(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t base = residentBytes();
    PageList l = fullScrollback(80);
    std::size_t plain = residentBytes() - base;
    // Compress every history page but the one holding the top of the screen.
    PageList::Node* active = l.activeTop().node;
    for (PageList::Node* n = l.first(); n != nullptr && n != active; n = n->next) l.compressPage(n);
    std::size_t encoded = 0, compressed_pages = 0;
    for (PageList::Node* n = l.first(); n != nullptr; n = n->next) {
      if (n->compressed) {
        encoded += n->encoded_len;
        ++compressed_pages;
      }
    }
    std::size_t packed = residentBytes() - base;
    state.counters["resident_uncompressed_bytes"] = static_cast<double>(plain);
    state.counters["resident_compressed_bytes"] = static_cast<double>(packed);
    state.counters["ratio_uncompressed_to_compressed"] =
        packed > 0 ? static_cast<double>(plain) / static_cast<double>(packed) : 0;
    state.counters["encoded_bytes"] = static_cast<double>(encoded);
    state.counters["compressed_pages"] = static_cast<double>(compressed_pages);
  }
}
BENCHMARK(BM_ResidentCompressedHistory)->Unit(benchmark::kMillisecond)->Iterations(1);

// 80x24 with a screen of text, to a window as large as a client may ask
// for (cut to the largest grid, as the host cuts it) and back to 80x24, in
// one terminal. The peer is the floor of any grid that size: allocating its
// cells, writing every one and freeing them, timed in the same run.
void BM_LargestGridAndBack(benchmark::State& state) {
  const auto grid = kel::terminal::clampGrid(static_cast<std::uint16_t>(state.range(0)),
                                             static_cast<std::uint16_t>(state.range(1)));
  kel::terminal::Terminal::Options o;
  o.max_scrollback_bytes = kScrollbackBytes;
  auto made = kel::terminal::Terminal::init(o);
  if (!made) {
    state.SkipWithError("terminal init failed");
    return;
  }
  kel::terminal::Terminal& t = **made;
  for (int y = 0; y < 23; ++y) {
    for (char c : std::string("$ ls -l /usr/share/doc | head")) (void)t.print(static_cast<std::uint8_t>(c));
    t.carriageReturn();
    (void)t.linefeed();
  }
  std::size_t n = 0;
  kel::terminal::Terminal::Resize large, small;
  large.cols = grid.cols;
  large.rows = grid.rows;
  small.cols = 80;
  small.rows = 24;
  for (auto _ : state) {
    if (!t.resize(large) || !t.resize(small)) {
      state.SkipWithError("resize failed");
      return;
    }
    ++n;
  }
  const std::size_t cells = std::size_t{grid.cols} * grid.rows;
  auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i) {
    auto* buf = new Cell[cells];
    std::memset(static_cast<void*>(buf), 0x20, cells * sizeof(Cell));
    benchmark::DoNotOptimize(buf);
    delete[] buf;
  }
  const double peer_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() /
      static_cast<double>(n == 0 ? 1 : n);
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["peer_fill_ms"] = peer_ms;
}
BENCHMARK(BM_LargestGridAndBack)
    ->Args({65535, 65535})
    ->Args({64, 65535})
    ->Args({2048, 2048})
    ->Args({400, 10000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
